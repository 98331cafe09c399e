#pragma once
// The program's own window with a stand-in kit (see scripts/standins) whose
// bin/ is first on PATH: its commands run the kit's pkexec on the kit's
// real OSTree repository. The system bus is one that nobody listens at, and
// the rollback record lies in the kit, until a test starts the kit's own bus
// with the stand-in of the system's backup service.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "../ops/kit.hpp"
#include "../ops/service_kit.hpp"
#include "app_context.hpp"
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
    no_bus_.emplace(dir_);
    std::filesystem::create_directory(data_folder());
    const char* path = getenv("PATH");
    if (path) saved_path_ = path;
    setenv("PATH", (kit_->bin().string() + (path ? ":" + saved_path_ : "")).c_str(), 1);
    // Dates show in local time: the web process takes the zone from here.
    setenv("TZ", "UTC", 1);
    // The free space is a test's own business: the kit's df tells nothing
    // until a test asks it to (write_disk_space).
    write_disk_space("fail");
    context_.emplace(app_context());
    if (std::string language = page_language(); !language.empty()) context_->language = std::move(language);
    open(command_handler({.rollback_record = rollback_record(),
                          .removals = std::make_shared<RemovalRecord>(removal_record(), removal_fallback()),
                          .gate = RAVLIN_TEST_GATE,
                          .deletion_lock = testing::test_lock_name()}),
         *context_);
    wait_until_loaded();
  }

  // The page's language tag, as the shell gives it to the page; the one that
  // the tests' environment chooses when empty.
  virtual std::string page_language() const { return {}; }

  void TearDown() override {
    ShellFixture::TearDown();
    service_.reset();
    no_bus_.reset();
    if (dir_.empty()) return;
    setenv("PATH", saved_path_.c_str(), 1);
    // The page asks for the free space beside its other requests, and the
    // kit's df may still be logging its call when a short test ends: the
    // kit goes once nothing writes in it any more.
    std::error_code error;
    for (int tries = 0; tries < 100; ++tries) {
      std::filesystem::remove_all(dir_, error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::filesystem::remove_all(dir_);
  }

  const testing::Kit& kit() { return *kit_; }
  // What the program reads as /etc/deepin-upgrade-manager/state.records.
  std::filesystem::path rollback_record() const { return dir_ / "state.records"; }
  // The program's data folder, and the record of its deletions there.
  std::filesystem::path data_folder() const { return dir_ / "data"; }
  std::filesystem::path removal_record() const { return data_folder() / "removals.json"; }
  // Where the record goes when the data folder cannot take it: the runtime folder's.
  std::filesystem::path removal_fallback() const { return dir_ / "runtime" / "com.qzr.ravlin" / "removals.json"; }

  // The stand-in service on the kit's own bus, as the program's system bus
  // from here on, answering with `facts` besides the repository's refs.
  void start_service(const testing::ServiceFacts& facts) {
    testing::write_service_facts(*kit_, facts);
    service_.emplace(*kit_);
  }

  // The kit's df answers, as a file system of 64 GB ("/dev/vda3") holding the
  // kit's osroot/ and one of 1.5 GB ("/dev/vda2") holding its boot/ would, or
  // as the first one alone with boot/ bound at /boot from a folder of it (a
  // `boot_source` of "/dev/vda3"); or fails ("fail"), prints no figures
  // ("garbage") or impossible ones ("lying").
  void write_disk_space(const std::string& mode = "normal", const std::string& boot_source = "/dev/vda2") {
    std::ofstream(kit_->dir() / "df.json", std::ios::trunc)
        << R"({"mode": ")" << mode
        << R"(", "file_systems": {"/osroot": {"source": "/dev/vda3", "target": "/", "size": 64000000000},)"
           R"( "/boot": {"source": ")" << boot_source << R"(", "target": "/boot", "size": 1500000000}}})";
  }

  // Waits until what the service told of the listed backups is on the page.
  void wait_until_described() {
    wait_for("document.getElementById('backups-list').getAttribute('aria-busy') === 'false'");
  }

 private:
  std::filesystem::path dir_;
  std::optional<testing::Kit> kit_;
  std::optional<testing::NoSystemBus> no_bus_;
  std::optional<testing::ServiceBus> service_;
  std::string saved_path_;
  // The window keeps its configuration for its life.
  std::optional<shell::AppContext> context_;
};

}  // namespace ravlin::test
