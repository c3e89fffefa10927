/*
 * Runs resolveAttachmentArtifactsPath through a table of configurations and environments, one row
 * for each way the choice can fall. Each row sets the environment, fills a Config and compares the
 * outcome with one coded string, which stands for a literal path, a private directory or an error.
 * Rows that expect a private directory go on to check the directory on disk.
 */
#include "app/servergraph/attachment_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "api/store/memory/memory_store.h"
#include "base/testing.h"

namespace velmora::servergraph {
namespace {

TEST(ResolveAttachmentArtifactsPathTest, FirstRuleThatApplies) {
  base::testing::TempDir home;
  base::testing::TempDir tmp;
  auto given_store = std::make_shared<api::MemoryStore>();
  struct Case {
    std::string name;
    // An empty optional stands for the variable being unset, which differs from a set but unknown
    // value such as "staging".
    std::optional<std::string> velmora_env;
    std::string configured, db_path, driver;
    bool store_given;
    std::string want;  // "tmp" for a private directory under TMPDIR, "!" + error
  } cases[] = {
      {"configured, trimmed", "test", " /data/att\t", "/srv/v.db", "sqlite", true, "/data/att"},
      {"the runtime file locations", "test", "  ", "/srv/v.db", "sqlite", false,
       home.path() + "/.velmora-test/attachments"},
      {"beside the database", std::nullopt, "", " /srv/velmora/velmora.db ", "sqlite", false,
       "/srv/velmora/attachments"},
      {"an unknown environment falls through too", "staging", "", "/srv/v/velmora.db", "sqlite",
       false, "/srv/v/attachments"},
      {"a given store", std::nullopt, "", "", "sqlite", true, "tmp"},
      {"the memory store", std::nullopt, "", "", "memory", false, "tmp"},
      {"nothing to go by", std::nullopt, "", " ", "sqlite", false,
       "!VELMORA_ENV is not set (expected one of: production, development, test)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME and TMPDIR point at separate directories, so a result shows which rule produced it.
    base::testing::ScopedEnvVars env(
        {{"VELMORA_ENV", c.velmora_env}, {"HOME", home.path()}, {"TMPDIR", tmp.path()}});
    Config config;
    config.attachment_artifacts_path = c.configured;
    config.db_path = c.db_path;
    config.store_driver = c.driver;
    if (c.store_given) config.store = given_store;
    // Starts as true so that the check below fails unless the resolver itself resets the flag for
    // paths it did not create.
    bool created = true;
    auto got = resolveAttachmentArtifactsPath(config, &created);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      // Drops the "!" marker, leaving the exact message expected from resolving the runtime
      // locations.
      EXPECT_EQ(got.error().message(), c.want.substr(1));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(created, c.want == "tmp");
    if (c.want != "tmp") {
      EXPECT_EQ(*got, c.want);
      continue;
    }
    // A fresh directory of this user's alone, never a shared fixed name.
    std::filesystem::path dir(*got);
    EXPECT_EQ(dir.parent_path(), std::filesystem::path(tmp.path()));
    EXPECT_TRUE(dir.filename().string().starts_with("velmora-attachment-artifacts-"));
    struct stat st {};
    ASSERT_EQ(::stat(got->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An identical second call, this time without the optional flag, must give a different
    // directory.
    auto again = resolveAttachmentArtifactsPath(config);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *got);
  }
}

}  // namespace
}  // namespace velmora::servergraph
