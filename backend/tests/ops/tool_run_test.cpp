/*
 * Drives run_tool with real child processes and checks what comes back: a NotStarted with its
 * error code, or a Finished with the wait status and both outputs. Many cases go through
 * run_testprog, which finds testprog on the PATH that the fixture sets and turns a failed start
 * into a test failure. The cases about RunTie::outlives_us run sh instead and talk to it through
 * files in the scratch folder, from a std::async thread, so that the test's own wait has a limit.
 * Cases that change SIGPIPE's handling or descriptors 0 to 2 put them back before checking
 * results, since those belong to the whole process.
 */
#include "ops/tool_run.hpp"

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "flood_pattern.hpp"
#include "test_support.hpp"

namespace ravlin::testing {
namespace {

using namespace std::string_literals;

// testprog is found by its bare name: its folder comes first on PATH.
class ToolRunTest : public ScratchFixture {
 protected:
  void SetUp() override {
    // Has to come first: it saves the PATH that put_first_on_path then builds on. Without it the
    // new PATH would be testprog's folder alone.
    ScratchFixture::SetUp();
    put_first_on_path(testprog.parent_path());
  }
};

Finished run_testprog(const std::vector<std::string>& args) {
  ToolRun run = run_tool("testprog", args);
  // Records a failure instead of asserting, because gtest's fatal assertions need a void function.
  // The caller goes on with a default Finished.
  if (const auto* not_started = std::get_if<NotStarted>(&run)) {
    ADD_FAILURE() << "testprog did not start: " << not_started->reason.message();
    return {};
  }
  return std::get<Finished>(std::move(run));
}

TEST_F(ToolRunTest, ProgramThatCannotBeRunIsNotStarted) {
  std::ofstream(scratch() / "ravlin-not-executable") << "#!/bin/sh\n";  // mode 0644
  // Builds on the saved PATH, not the current one, so this takes testprog's folder off PATH again;
  // the case does not need it.
  put_first_on_path(scratch());
  const struct {
    const char* program;
    std::errc reason;
  } cases[] = {
      {"ravlin-no-such-program", std::errc::no_such_file_or_directory},
      {"ravlin-not-executable", std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const ToolRun run = run_tool(c.program, {});
    ASSERT_TRUE(std::holds_alternative<NotStarted>(run));
    EXPECT_EQ(std::get<NotStarted>(run).reason, std::make_error_code(c.reason));
  }
}

TEST_F(ToolRunTest, NulInProgramOrArgumentStartsNothing) {
  const std::string marker = (scratch() / "ran").string();
  // Cut at the NUL, each of these would run testprog and create the marker.
  const struct {
    const char* label;
    // A std::string, not a const char*, so that the bytes after an embedded NUL are still there
    // when run_tool gets it.
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"program", "testprog\0-x"s, {"touch", marker}},
      {"argument", "testprog", {"touch", marker + "\0-x"s}},
      {"argument after others", "testprog", {"touch", marker, "\0"s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolRun run = run_tool(c.program, c.args);
    ASSERT_TRUE(std::holds_alternative<NotStarted>(run));
    EXPECT_EQ(std::get<NotStarted>(run).reason, std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(fs::exists(marker));
  }
  // The marker does appear when the same run has no NUL.
  EXPECT_TRUE(run_testprog({"touch", marker}).success());
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ToolRunTest, ArgumentsArriveUnchangedWithoutShell) {
  const std::vector<std::string> args = {
      "echo-args", "a b", "  ", "", "\"quoted\"", "'single'", "*", "$HOME", "$(true)",
      "`true`", "a\\b", "tab\there", "line\nbreak", "semi;colon", "|", ">out", "ünï", "-a"};
  const Finished finished = run_testprog(args);
  std::string expected = "testprog"s + '\0';  // argv[0] is the bare name
  // A NUL ends each argument and cannot occur inside one, so empty arguments and line breaks stay
  // visible: two spaces followed by an empty argument come back as two spaces, NUL, NUL.
  for (const std::string& arg : args) expected += arg + '\0';
  EXPECT_EQ(finished.standard_output, expected);
  EXPECT_TRUE(finished.success());
}

TEST_F(ToolRunTest, ExitCodeIsKept) {
  // A wait status keeps the low eight bits of an exit code, so 255 is the largest that can come
  // back unchanged.
  for (int code : {0, 1, 2, 42, 255}) {
    SCOPED_TRACE(code);
    const Finished finished = run_testprog({"exit", std::to_string(code)});
    // WEXITSTATUS means something only after a normal exit, hence the assertion before it.
    ASSERT_TRUE(WIFEXITED(finished.wait_status));
    EXPECT_EQ(WEXITSTATUS(finished.wait_status), code);
    EXPECT_EQ(finished.success(), code == 0);
  }
}

TEST_F(ToolRunTest, EndBySignalIsFinishedWithoutSuccess) {
  const struct {
    const char* name;
    int number;
  } cases[] = {{"KILL", SIGKILL}, {"TERM", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished finished = run_testprog({"signal", c.name});
    ASSERT_TRUE(WIFSIGNALED(finished.wait_status)) << finished.standard_output;
    EXPECT_EQ(WTERMSIG(finished.wait_status), c.number);
    EXPECT_FALSE(finished.success());
  }
}

TEST_F(ToolRunTest, BinaryOutputComesBackByteForByte) {
  // One hex string for stdout, one for stderr: 00ff0a0d80c0 stands for the six bytes 00 ff 0a 0d
  // 80 c0. They include NUL, both line-end bytes and bytes that are not valid UTF-8, so cutting,
  // translating or decoding the output would show.
  const Finished finished = run_testprog({"print-bytes", "00ff0a0d80c0", "fe000d0a"});
  EXPECT_EQ(finished.standard_output, "\x00\xff\n\r\x80\xc0"s);
  EXPECT_EQ(finished.standard_error, "\xfe\x00\r\n"s);
}

TEST_F(ToolRunTest, FloodedOutputsAreCollectedWhole) {
  const struct {
    const char* mode;
    std::size_t stdout_size;
    std::size_t stderr_size;
  } cases[] = {
      // Blocks on a full stderr pipe unless stderr is read while stdout is idle.
      {"flood-stderr-then-stdout", small_flood, big_flood},
      {"flood-both", interleaved_flood, interleaved_flood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const Finished finished = run_testprog({c.mode});
    EXPECT_TRUE(finished.success());
    ASSERT_EQ(finished.standard_output.size(), c.stdout_size);
    ASSERT_EQ(finished.standard_error.size(), c.stderr_size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole floods, as EXPECT_EQ
    // would.
    EXPECT_TRUE(finished.standard_output == flood(c.stdout_size, stdout_seed));
    EXPECT_TRUE(finished.standard_error == flood(c.stderr_size, stderr_seed));
  }
}

TEST_F(ToolRunTest, WaitsForWhateverTheProgramLeftHoldingItsOutputs) {
  const Finished finished = run_testprog({"leave-child"});
  EXPECT_TRUE(finished.success());
  // The status is testprog's own, but the text also holds what the process it left behind wrote,
  // so the outputs are collected until that one has let go of them too.
  EXPECT_EQ(finished.standard_output, "parent\ngrandchild\n");
  EXPECT_EQ(finished.standard_error, "grandchild\n");
}

// Each run leads a session of its own: no terminal's job control or hang-up
// reaches it, and with no controlling terminal nothing can ask on one.
TEST_F(ToolRunTest, EachRunLeadsASessionOfItsOwn) {
  for (const RunTie tie : {RunTie::ended_with_us, RunTie::outlives_us}) {
    // `$$` is the shell's own pid. Its stat line begins with pid, command name, state, parent,
    // process group and session, and `rest` takes what follows; the name has no blank in it, so
    // the fields line up.
    const ToolRun run = run_tool(
        "sh", {"-c", "read -r pid comm state ppid group session rest </proc/$$/stat; echo $pid $group $session"}, tie);
    ASSERT_TRUE(std::holds_alternative<Finished>(run));
    std::istringstream ids(std::get<Finished>(run).standard_output);
    long pid = 0, group = 0, session = 0;
    ids >> pid >> group >> session;
    // Output that could not be parsed leaves all three at 0, and the two comparisons below would
    // then pass.
    EXPECT_GT(pid, 0);
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);
  }
}

// A program that must outlive us writes to no pipe of ours, whose end would
// stop it by SIGPIPE once we are gone, and its run ends when it exits,
// whatever it left behind holding its outputs.
TEST_F(ToolRunTest, AProgramThatOutlivesUsWritesToNoPipe) {
  const fs::path left = scratch() / "left.pid";
  auto run = std::async(std::launch::async, [&] {
    return run_tool("sh",
                    {"-c", "readlink /proc/$$/fd/1 /proc/$$/fd/2; echo err >&2; sleep 600 & echo $! >" + left.string()},
                    RunTie::outlives_us);
  });
  // The sleep holds the outputs for 600 s, so a run that waited for it would still be going after
  // 60 s.
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::ifstream pid_file(left);
  pid_t pid = 0;
  pid_file >> pid;
  // Done before the assertion, because a future from std::async waits in its destructor: leaving
  // the test early would otherwise last as long as the sleep. The check on pid matters when the
  // file was not written, as kill with 0 signals our own process group.
  if (pid > 0) ::kill(pid, SIGKILL);
  ASSERT_TRUE(ended) << "the run waited for what its program left behind";
  const ToolRun outcome = run.get();
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome));
  const Finished& finished = std::get<Finished>(outcome);
  EXPECT_TRUE(finished.success());
  // Linux shows a memfd's link target as its name with "(deleted)" after it, so these two lines
  // prove that both descriptors are memory files.
  EXPECT_EQ(finished.standard_output, "/memfd:ravlin-stdout (deleted)\n/memfd:ravlin-stderr (deleted)\n");
  EXPECT_EQ(finished.standard_error, "err\n");
}

// A run that outlives us tells its watch what the program has written to its
// standard error while it still runs, and once more whatever came last.
TEST_F(ToolRunTest, AWatchHearsTheStandardErrorOfAProgramThatOutlivesUsWhileItRuns) {
  const fs::path go = scratch() / "go";
  // Gives up after 600 turns of 0.1 s, about a minute, so that a failing test leaves no shell
  // looping for ever.
  const std::string script = "echo waiting >&2; i=0; while [ ! -e " + go.string() +
                             " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo done >&2";
  std::mutex mutex;
  std::vector<std::string> heard;
  auto run = std::async(std::launch::async, [&] {
    return run_tool("sh", {"-c", script}, RunTie::outlives_us, [&](std::string_view text) {
      std::lock_guard lock(mutex);
      // Copies the text, since a string_view does not own what it points to.
      heard.emplace_back(text);
    });
  });
  const auto heard_so_far = [&] {
    std::lock_guard lock(mutex);
    return heard;
  };
  EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return !heard_so_far().empty(); }))
      << "the watch heard nothing while the program ran";
  // `go` does not exist yet, so the shell is still in its loop and cannot have written "done".
  EXPECT_EQ(heard_so_far(), std::vector<std::string>{"waiting\n"});
  std::ofstream{go};
  ASSERT_EQ(run.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "the run never ended";
  EXPECT_EQ(std::get<Finished>(run.get()).standard_error, "waiting\ndone\n");
  // The watch gets the whole text so far, not just the new part: first "waiting\n", at the end
  // "waiting\ndone\n".
  EXPECT_EQ(heard_so_far().back(), "waiting\ndone\n");
}

// end_tool_runs, as a window closing while a listing waits uses it, leaves a
// program that must outlive us alone.
TEST_F(ToolRunTest, EndingTheRunsOfAThreadLeavesThoseThatOutliveUs) {
  const fs::path started = scratch() / "started", go = scratch() / "go";
  // The last test makes the exit status tell the two ends of the loop apart: 0 when `go` appeared,
  // 1 when the shell gave up waiting.
  const std::string script = "touch " + started.string() + "; i=0; while [ ! -e " + go.string() +
                             " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; [ -e " + go.string() + " ]";
  std::promise<std::thread::id> thread;
  auto run = std::async(std::launch::async, [&] {
    // Sent before run_tool, which blocks this thread until the program ends; end_tool_runs needs
    // the id while the run is going on.
    thread.set_value(std::this_thread::get_id());
    return run_tool("sh", {"-c", script}, RunTie::outlives_us);
  });
  const std::thread::id id = thread.get_future().get();
  // Ending the runs before the program is up would prove nothing, so wait for its sign first.
  ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return fs::exists(started); })) << "the program never started";
  end_tool_runs(id);
  std::ofstream{go};
  ASSERT_EQ(run.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "the run never ended";
  const ToolRun outcome = run.get();
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome));
  EXPECT_TRUE(std::get<Finished>(outcome).success()) << "it was ended: " << std::get<Finished>(outcome).wait_status;
}

TEST_F(ToolRunTest, ChildHoldsNoOtherCopyOfItsOutputPipes) {
  // A spare copy of a write end would keep the pipe open after the program had closed its own
  // output.
  EXPECT_EQ(run_testprog({"count-shared-fds"}).standard_output, "0");
}

TEST_F(ToolRunTest, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, and so does the signal mask blocked below; a
  // child that simply inherited them would report both.
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);

  // The run happens on a thread that blocks signals, as a worker thread may.
  Finished finished;
  // The mask belongs to the thread, so blocking here leaves the test's own thread as it was.
  std::thread worker([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    finished = run_testprog({"signal-state"});
  });
  // Joined before SIGPIPE is put back, so the run happens while it is ignored, and before
  // `finished` is read here.
  worker.join();
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);

  EXPECT_EQ(finished.standard_output, "pipe=default blocked=0");
}

TEST_F(ToolRunTest, RunsFromSeveralThreadsAtOnceKeepTheirOwnOutputs) {
  constexpr int threads = 4;
  constexpr int runs = 8;
  // Needs no lock: the array does not move, and a worker touches just the vector at its own index.
  std::array<std::vector<std::string>, threads> outputs;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &outputs] {
      for (int r = 0; r < runs; ++r) {
        const auto run = run_tool("testprog", {"echo-args", std::to_string(t * runs + r)});
        const auto* finished = std::get_if<Finished>(&run);
        outputs[t].push_back(finished ? finished->standard_output : "not started");
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int t = 0; t < threads; ++t) {
    for (int r = 0; r < runs; ++r) {
      // The numbers run from 0 to 31 without repeats, for example 2 * 8 + 3 = 19, so output that
      // strayed to another run would show.
      EXPECT_EQ(outputs[t][r], "testprog\0echo-args\0"s + std::to_string(t * runs + r) + '\0');
    }
  }
}

// Runs `work` with this process's descriptors 0, 1 and 2 replaced by
// `replacements` (-1: closed), and puts them back before returning, so that
// test failures are reported to the real outputs.
template <class Work>
void with_standard_descriptors(std::array<int, 3> replacements, Work work) {
  // Text still buffered would otherwise be written to the replacements.
  std::fflush(stdout);
  std::fflush(stderr);
  std::array<int, 3> saved;
  // Copies go to 10 or above, clear of the three being replaced, and close on exec so that no
  // child inherits them. A descriptor that was closed already gives -1, and is closed again at the
  // end.
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) {
    // dup2 of a descriptor onto itself changes nothing, so passing 1 for stdout keeps it as it is.
    if (replacements[fd] >= 0) {
      ::dup2(replacements[fd], fd);
    } else {
      ::close(fd);
    }
  }
  work();
  for (int fd = 0; fd < 3; ++fd) {
    if (saved[fd] >= 0) {
      ::dup2(saved[fd], fd);
      ::close(saved[fd]);
    } else {
      ::close(fd);
    }
  }
}

TEST_F(ToolRunTest, StandardInputIsTheNullDeviceNotTheCallers) {
  // The caller's stdin holds bytes that an inheriting child would count.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Four bytes fit in the pipe without a reader. With the write end closed afterwards, a child
  // that did inherit this stdin would count 4 and reach the end instead of hanging.
  ASSERT_EQ(::write(ends[1], "leak", 4), 4);
  ::close(ends[1]);
  Finished finished;
  with_standard_descriptors({ends[0], 1, 2}, [&] { finished = run_testprog({"read-stdin"}); });
  ::close(ends[0]);
  EXPECT_EQ(finished.standard_output, "0 devnull");
}

TEST_F(ToolRunTest, NothingReachesTheCallersOwnOutputs) {
  const fs::path caller_output = scratch() / "caller-output";
  const int fd = ::open(caller_output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Finished finished;
  // Both outputs go to the one file, so a leak from either would show in it.
  with_standard_descriptors({0, fd, fd}, [&] {
    finished = run_testprog({"print-bytes", "6f75740a", "6572720a"});
  });
  ::close(fd);
  EXPECT_EQ(finished.standard_output, "out\n");
  EXPECT_EQ(finished.standard_error, "err\n");
  // The file exists since the open above, so an empty text means that nothing was written, not
  // that it could not be read.
  EXPECT_EQ(read_file(caller_output), "");
}

TEST_F(ToolRunTest, CallerWithStandardDescriptorsClosedStillCollects) {
  Finished outputs;
  Finished input;
  // New descriptors take the lowest free numbers, so those that the run opens here may land on 0
  // to 2, the very numbers the child needs for its own input and outputs.
  with_standard_descriptors({-1, -1, -1}, [&] {
    outputs = run_testprog({"print-bytes", "6f7574", "657272"});
    input = run_testprog({"read-stdin"});
  });
  EXPECT_EQ(outputs.standard_output, "out");
  EXPECT_EQ(outputs.standard_error, "err");
  EXPECT_EQ(input.standard_output, "0 devnull");
}

}  // namespace
}  // namespace ravlin::testing
