#pragma once
// What the ops tests share: a scratch folder, PATH put back after each test,
// and stand-in programs written as small shell scripts.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "answer.hpp"
#include "script_file.hpp"

namespace ravlin {

// Answers in test failures read as "resolve VALUE" or "reject VALUE".
inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.resolved ? "resolve " : "reject ") << answer.value.dump();
}

}  // namespace ravlin

namespace ravlin::testing {

namespace fs = std::filesystem;

inline const fs::path testprog = RAVLIN_TESTPROG;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether `done` holds within `limit`, asked every 50 ms.
template <class Condition>
bool within(std::chrono::seconds limit, Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A fresh folder for each test, and PATH as it was once the test ends.
class ScratchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    std::string pattern = (fs::temp_directory_path() / "ravlin-ops-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }

  void TearDown() override {
    restore_path();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  const fs::path& scratch() const { return scratch_; }

  // `dir` first, then PATH as it was.
  void put_first_on_path(const fs::path& dir) {
    std::string path = dir.string();
    if (saved_path_) path += ":" + *saved_path_;
    ::setenv("PATH", path.c_str(), 1);
  }

  void set_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  // PATH as it was before the test.
  void restore_path() {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> saved_path_;
  fs::path scratch_;
};

// What a stand-in program does: it records its arguments (count, then one a
// line) in NAME.args and adds one "x" to NAME.runs, both beside it, writes
// the given bytes to stdout and stderr, then exits or is killed.
struct StandIn {
  StandIn(std::string out, std::string err = "", int exit = 0, const char* signal = nullptr)
      : standard_output(std::move(out)),
        standard_error(std::move(err)),
        exit_code(exit),
        kill_signal(signal) {}

  std::string standard_output;
  std::string standard_error;
  int exit_code;
  const char* kill_signal;  // e.g. "KILL": ends by that signal instead of exiting
};

// `bytes` as a printf format that writes exactly them: every byte that is not
// a letter or a digit becomes an octal escape.
inline std::string printf_format(const std::string& bytes) {
  std::string format;
  for (unsigned char byte : bytes) {
    if (std::isalnum(byte)) {
      format.push_back(static_cast<char>(byte));
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      format += escape;
    }
  }
  return format;
}

inline void write_stand_in(const fs::path& dir, const std::string& name, const StandIn& stand_in) {
  const fs::path program = dir / name;
  std::ostringstream script;
  script << "#!/bin/sh\n"
         << "printf '%s\\n' \"$#\" \"$@\" > '" << program.string() << ".args'\n"
         << "printf x >> '" << program.string() << ".runs'\n"
         << "printf '" << printf_format(stand_in.standard_output) << "'\n"
         << "printf '" << printf_format(stand_in.standard_error) << "' >&2\n";
  if (stand_in.kill_signal != nullptr) {
    script << "kill -s " << stand_in.kill_signal << " $$\n";
  }
  script << "exit " << stand_in.exit_code << "\n";
  write_script(program, script.str());
}

}  // namespace ravlin::testing
