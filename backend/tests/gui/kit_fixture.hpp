#pragma once
// The program's own window with a stand-in kit (see scripts/standins) whose
// bin/ is first on PATH: its commands run the kit's pkexec on the kit's
// real OSTree repository.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../ops/kit.hpp"
#include "commands.hpp"
#include "shell_fixture.hpp"

namespace ravlin::test {

// The program's own window on a kit whose bin/ is first on PATH.
class KitShellFixture : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (HasFatalFailure()) return;
    char pattern[] = "/tmp/ravlin-kit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    kit_.emplace(dir_);
    const char* path = getenv("PATH");
    if (path) saved_path_ = path;
    setenv("PATH", (kit_->bin().string() + (path ? ":" + saved_path_ : "")).c_str(), 1);
    open(handle_command);
    wait_until_loaded();
  }

  void TearDown() override {
    ShellFixture::TearDown();
    if (dir_.empty()) return;
    setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  const testing::Kit& kit() { return *kit_; }

 private:
  std::filesystem::path dir_;
  std::optional<testing::Kit> kit_;
  std::string saved_path_;
};

}  // namespace ravlin::test
