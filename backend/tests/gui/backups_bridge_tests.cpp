// The backup commands through the real window and bridge, against the
// stand-in kit of scripts/standins.

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "commands.hpp"
#include "kit_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ravlin::test {
namespace {

class BackupsBridgeTest : public KitShellFixture {};

json resolved(const json& value) { return {{"resolved", true}, {"value", value}}; }
json rejected(const std::string& text) { return {{"resolved", false}, {"value", text}}; }

TEST_F(BackupsBridgeTest, ListingArrivesAsAnArrayOfStrings) {
  kit().make_repo({"deepin/snapshot/2024-01-01"});
  EXPECT_EQ(invoke("list_ravlin_restorations"), resolved({"true", "deepin/snapshot/2024-01-01"}));

  kit().write_program("ostree", R"(printf 'a\n\377b\n')");
  EXPECT_EQ(invoke("list_ravlin_restorations", {{"ignored", 1}}), resolved({"true", "a", "\uFFFDb"}));
}

TEST_F(BackupsBridgeTest, RemovalIsAnsweredNullOnlyOnceTheRefIsDeleted) {
  kit().make_repo({"deepin/snapshot/1", "deepin/snapshot/2"});

  EXPECT_EQ(invoke("remove_backup", {{"name", "deepin/snapshot/1"}}), resolved(nullptr));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"deepin/snapshot/2"});
  EXPECT_FALSE(fs::exists(kit().snapshot("deepin/snapshot/1")));

  kit().clear_logs();
  kit().refuse({1});
  EXPECT_EQ(invoke("remove_backup", {{"name", "deepin/snapshot/2"}}),
            rejected("backup not deleted: the deletion was refused or failed (exit status 126)"));
  EXPECT_EQ(kit().refs(), std::vector<std::string>{"deepin/snapshot/2"});
  EXPECT_TRUE(fs::exists(kit().snapshot("deepin/snapshot/2") / "info"));

  EXPECT_EQ(invoke("remove_backup", {{"name", "deepin/../.."}}),
            rejected("backup not deleted: the name is not accepted"));
  EXPECT_EQ(kit().pkexec_calls().size(), 1u);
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
  EXPECT_TRUE(kit().pkexec_calls().empty());
}

}  // namespace
}  // namespace ravlin::test
