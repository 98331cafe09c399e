// Who holds the deletion lock, as a run that cannot take it tells the page.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "kit.hpp"
#include "ops/deletion_lock.hpp"
#include "test_support.hpp"

namespace ravlin::testing {
namespace {

// Another program, python3, that binds the lock's name (and listens, when
// `listens`) and holds it until it is killed.
class Squatter {
 public:
  // The pid file is written last, after the bind and any listen, so once it has content the name
  // is taken. The exec keeps the process id, so pid() is the id of the python3 that holds the
  // socket.
  Squatter(const fs::path& pid_file, const std::string& name, bool listens) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The leading NUL puts the name in Linux's abstract namespace: no socket file is left
      // behind, and the kernel frees the name once the holder is dead.
      const std::string script = std::string("import os, socket, sys, time\n"
                                             "s = socket.socket(socket.AF_UNIX)\n"
                                             "s.bind('\\0' + sys.argv[1])\n") +
                                 (listens ? "s.listen()\n" : "") +
                                 "open(sys.argv[2], 'w').write(str(os.getpid()))\n"
                                 "time.sleep(600)\n";
      ::execlp("python3", "python3", "-c", script.c_str(), name.c_str(), pid_file.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // Waiting for the killed child means it has ended before this returns, so the next holder can
  // bind the same name.
  ~Squatter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

using LockTest = ScratchFixture;

TEST_F(LockTest, ARunThatCannotTakeTheLockSaysWhoHoldsIt) {
  const std::string name = test_lock_name() + "/held";
  {
    // Another process of this very program: another deletion.
    const LockHolder ours(name);
    // LockHolder returns only after its child has reported holding the lock, so this attempt
    // cannot win a race.
    const DeletionLock lock(name);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock_refusal(lock), "another deletion is running");
  }
  const std::string user = ::getpwuid(::getuid())->pw_name;
  for (const bool listens : {true, false}) {
    SCOPED_TRACE(listens ? "another program that answers" : "one that does not");
    const fs::path pid_file = scratch() / (listens ? "listens.pid" : "silent.pid");
    const Squatter squatter(pid_file, name, listens);
    // The file exists, still empty, between python's open and its write, hence the size check.
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }))
        << "the other program never bound the lock's name";
    const DeletionLock lock(name);
    EXPECT_FALSE(lock.held());
    // A name held by someone else is not reported as a system error.
    EXPECT_EQ(lock.error(), 0);
    EXPECT_EQ(lock_refusal(lock),
              listens ? "the deletion lock is held by process " + std::to_string(squatter.pid()) + " of user " + user
                      : "the deletion lock is held by a program that does not say which");
  }
  // Each holder died with its scope, so the name can be taken again.
  const DeletionLock free_again(name);
  EXPECT_TRUE(free_again.held());
}

}  // namespace
}  // namespace ravlin::testing
