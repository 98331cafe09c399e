// The backup commands through the real window and bridge, against the
// stand-in kit of scripts/standins.

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "../ops/service_kit.hpp"
#include "commands.hpp"
#include "kit_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ravlin::test {
namespace {

// The tests call commands through the page with invoke and compare the whole settled promise, then
// look at the kit's refs, snapshots and logged gate steps for what really happened. A removal is
// accepted only for a name that an earlier listing returned, so the tests that delete list first.
// They clear the logs after that, which leaves the removal's own steps to be counted.
class BackupsBridgeTest : public KitShellFixture {};

json resolved(const json& value) { return {{"resolved", true}, {"value", value}}; }
json rejected(const std::string& text) { return {{"resolved", false}, {"value", text}}; }

TEST_F(BackupsBridgeTest, ListingArrivesAsAnArrayOfStrings) {
  kit().make_repo({"deepin-snapshot-2024-01-01"});
  EXPECT_EQ(invoke("list_ravlin_restorations"), resolved({"true", "deepin-snapshot-2024-01-01"}));

  kit().write_system_program("/usr/bin/ostree", R"(printf 'a\n\377b\n')");
  EXPECT_EQ(invoke("list_ravlin_restorations", {{"ignored", 1}}), resolved({"true", "a", "\uFFFDb"}));
}

TEST_F(BackupsBridgeTest, RemovalIsAnsweredNullOnlyOnceTheRefIsDeleted) {
  kit().make_repo({"deepin-snapshot-1", "deepin-snapshot-2"});
  // Only what the backend listed is deleted.
  EXPECT_EQ(invoke("remove_backup", {{"name", "deepin-snapshot-1"}}), rejected("backup not deleted: it is not in the list"));
  // The listing makes the name refused above acceptable.
  invoke("list_ravlin_restorations");
  kit().clear_logs();

  EXPECT_EQ(invoke("remove_backup", {{"name", "deepin-snapshot-1"}}), resolved(nullptr));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"deepin-snapshot-2"});
  EXPECT_FALSE(fs::exists(kit().snapshot("deepin-snapshot-1")));

  kit().clear_logs();
  kit().refuse({1});
  EXPECT_EQ(invoke("remove_backup", {{"name", "deepin-snapshot-2"}}),
            rejected("backup not deleted: the authentication was dismissed"));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"deepin-snapshot-2"});
  EXPECT_TRUE(fs::exists(kit().snapshot("deepin-snapshot-2") / "info"));

  // This name is not listed either, yet the answer differs from the unlisted one: its form is
  // judged first.
  EXPECT_EQ(invoke("remove_backup", {{"name", "deepin/../.."}}),
            rejected("backup not deleted: the name is not accepted"));
  // The one step is the dismissed call; the malformed name added none.
  EXPECT_EQ(kit().gate_steps().size(), 1u);
}

TEST_F(BackupsBridgeTest, RemovalWithoutAStringNameIsRejectedWithTheDecodingText) {
  const std::string prefix = "invalid args `name` for command `remove_backup`: ";
  const struct {
    json args;
    std::string text;
  } cases[] = {
      {json::object(), prefix + "command remove_backup missing required key name"},
      {{{"name", 5}}, prefix + "invalid type: integer `5`, expected a borrowed string"},
      {{{"name", nullptr}}, prefix + "invalid type: null, expected a borrowed string"},
      {{{"name", {{"name", "a"}}}}, prefix + "invalid type: map, expected a borrowed string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(invoke("remove_backup", c.args), rejected(c.text));
  }
  // Arguments are decoded before any privileged step starts.
  EXPECT_TRUE(kit().gate_steps().empty());
}

// A description only reads: it is answered while a deletion waits for its
// authentication, and the deletion goes on after it.
TEST_F(BackupsBridgeTest, DescriptionsDoNotWaitBehindADeletion) {
  const testing::NoSystemBus no_bus(kit().dir());
  kit().make_repo({"v23.0.1.20240318", "v23.0.2.20240602"});
  invoke("list_ravlin_restorations");
  kit().clear_logs();
  kit().hold({1});
  // The promise is parked on window, and the closing true lets evaluate return while the deletion
  // is pending. A rejection becomes a plain value, so the later await yields either "removed" or
  // the error.
  evaluate("window.removal = window.ravlin.invoke('remove_backup', { name: 'v23.0.2.20240602' })"
           ".then(() => 'removed', (error) => error); true");
  // Without this wait the description could be answered before the deletion had started, which
  // would prove nothing.
  ASSERT_TRUE(run_until([&] { return kit().held(1) != 0; })) << "the deletion never asked for its authentication";

  EXPECT_EQ(invoke("describe_backups", {{"names", {"v23.0.1.20240318", "v23.0.2.20240602"}}}),
            resolved({{"service", false}, {"active", nullptr}, {"oldest", {"v23.0.1.20240318"}}, {"details", json::object()}}));
  EXPECT_EQ(kit().gate_steps().size(), 1u) << "the deletion went on before it was let go";

  kit().release(1);
  EXPECT_EQ(call_async("return await window.removal;"), "removed");
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"v23.0.1.20240318"});
}

}  // namespace
}  // namespace ravlin::test
