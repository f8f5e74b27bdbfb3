/*
 * Builds small home and APPDATA trees on disk, runs the discovery over them and compares the
 * groups that come back: their order, entries, byte counts and warnings. The fixture turns a scan
 * into a plain vector and looks groups up in it by id. Later tests add files to a tree that was
 * already scanned and scan again, so their steps depend on order. The last two tests call the path
 * and name rules directly and need no tree.
 */
#include "core/discover/config_groups.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/cancel/cancel.hpp"
#include "core/discover/test_support.hpp"
#include "support/skip.hpp"

namespace carrivo::discover {
namespace {

namespace fs = platform::fs;

class ConfigGroupsTest : public testing::DiscoverTest {
 protected:
  // A failed scan is reported here, but the helper still has to return a value, so the caller gets
  // an empty vector and its own group lookups then fail too.
  std::vector<DiscoveredSource> found() {
    auto r = discover_configs(pack::default_scan_options());
    EXPECT_TRUE(r);
    return r ? std::move(*r) : std::vector<DiscoveredSource>{};
  }
  // The pointer leads into `all`, so that vector must outlive it. Tests that read the group keep
  // the scan in a named local; passing found() directly suits just a comparison with nullptr.
  const DiscoveredSource* group(const std::vector<DiscoveredSource>& all, std::string_view id) {
    for (const auto& g : all)
      if (g.id == id) return &g;
    return nullptr;
  }
  // Keeps the order of the entries and includes folders, so a comparison also checks that a folder
  // comes before what lies in it.
  static std::vector<std::string> paths_of(const DiscoveredSource& g) {
    std::vector<std::string> out;
    for (const auto& e : g.item.entries) out.push_back(e.p);
    return out;
  }
  // Creates the file first, then sets its length, which gives an exact size without composing a
  // body of that many bytes.
  void sized_file(std::string_view rel, std::uintmax_t size) {
    tree_.file(rel);
    std::filesystem::resize_file(tree_.path(rel), size);
  }
};

TEST_F(ConfigGroupsTest, GroupsInTableOrderWithTheirItems) {
  // The files are made in another order than the expected ids, codex first and claude last, so the
  // order checked below cannot come from their creation.
  tree_.file("home/.codex/config.toml", "a=1\n");
  tree_.file("home/.gitconfig", "[user]\n");
  tree_.file("home/.config/git/ignore", "*.o\n");
  tree_.file("home/.bashrc", "alias x=y\n");
  tree_.file("home/.ssh/id_ed25519", "key");
  tree_.file("home/.ssh/sub/known_hosts", "h");
  tree_.file("appdata/Code/User/settings.json", "{}");
  tree_.file("appdata/Zed/themes/t.json", "{}");
  tree_.file("home/.claude/settings.json", "{}");
  const auto all = found();
  std::vector<std::string> ids;
  for (const auto& g : all) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "git", "shell", "ssh", "vscode", "zed"}));
  const auto* git = group(all, "git");
  ASSERT_TRUE(git);
  EXPECT_EQ(git->label, "Git configuration");
  EXPECT_EQ(git->item.name, "configs/git");
  EXPECT_EQ(git->item.kind, "config");
  EXPECT_FALSE(git->secret);
  // The folders .config and .config/git lead to the ignore file but are no File entries, so the
  // count stays at 2.
  EXPECT_EQ(git->files, 2u);
  // "[user]\n" has 7 bytes and "*.o\n" has 4, together 11.
  EXPECT_EQ(git->bytes, 11u);
  const auto* ssh = group(all, "ssh");
  ASSERT_TRUE(ssh);
  EXPECT_TRUE(ssh->secret && ssh->item.secret);
  EXPECT_EQ(ssh->item.kind, "config");
  // The file in the subfolder counts as well: ssh has no pattern list that would leave it out.
  EXPECT_EQ(ssh->files, 2u);
  const auto* codex = group(all, "codex");
  const auto* zed = group(all, "zed");
  ASSERT_TRUE(codex && zed);
  EXPECT_TRUE(codex->secret);
  EXPECT_EQ(paths_of(*zed), (std::vector<std::string>{"themes", "themes/t.json"}));
}

TEST_F(ConfigGroupsTest, CredentialFilesStayBehindWithAWarning) {
  // Only the credentials file and a folder no pattern names: no group at all.
  tree_.file("home/.claude/.credentials.json", "secret");
  // No credential name is involved here: the file stays out because no pattern covers projects,
  // and it causes no warning below.
  tree_.file("home/.claude/projects/p/x.jsonl", "h");
  EXPECT_EQ(group(found(), "claude"), nullptr);

  tree_.file("home/.claude/settings.json", "{}");
  tree_.file("home/.claude/skills/api-token.md", "t");
  tree_.file("home/.claude/skills/ok.md", "o");
  tree_.file("appdata/Code/User/snippets/api-token.md", "t");
  const auto all = found();
  const auto* claude = group(all, "claude");
  ASSERT_TRUE(claude);
  // settings.json and skills/ok.md; the skills folder is an entry but not a file.
  EXPECT_EQ(claude->files, 2u);
  EXPECT_EQ(paths_of(*claude), (std::vector<std::string>{"settings.json", "skills", "skills/ok.md"}));
  // A warning gives the bare file name, so skills/api-token.md appears without its folder.
  EXPECT_EQ(claude->item.warnings, (std::vector<std::string>{"credentials file not backed up: .credentials.json",
                                                             "credentials file not backed up: api-token.md"}));
  // The same file name is kept here: discovery does not hold back credential names in the vscode
  // group as it does for claude.
  const auto* vscode = group(all, "vscode");
  ASSERT_TRUE(vscode);
  EXPECT_EQ(paths_of(*vscode), (std::vector<std::string>{"snippets", "snippets/api-token.md"}));
}

TEST_F(ConfigGroupsTest, FilesOverTwentyMebibytesAreDropped) {
  // Exactly 20 * 1024 * 1024 bytes still passes, as a file must be over the limit to be dropped;
  // the next step adds one byte.
  sized_file("appdata/Code/User/settings.json", kConfigFileLimit);
  auto at_limit = found();
  const auto* kept = group(at_limit, "vscode");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->bytes, kConfigFileLimit);

  sized_file("appdata/Code/User/settings.json", kConfigFileLimit + 1);
  EXPECT_EQ(group(found(), "vscode"), nullptr);  // its only file is gone, and the group with it
  // A second, small file brings the group back, which makes the warning about the dropped one
  // visible.
  tree_.file("appdata/Code/User/keybindings.json", "[]");
  const auto all = found();
  const auto* vscode = group(all, "vscode");
  ASSERT_TRUE(vscode);
  EXPECT_EQ(paths_of(*vscode), std::vector<std::string>{"keybindings.json"});
  EXPECT_EQ(vscode->item.warnings,
            std::vector<std::string>{"file too large (over 20 MiB), skipped: settings.json"});
}

TEST_F(ConfigGroupsTest, AnSshFolderCountsWhenItHoldsAFileOrALink) {
  // Folders alone, however deep, make no ssh group.
  tree_.dir("home/.ssh/empty/deeper");
  EXPECT_EQ(group(found(), "ssh"), nullptr);
  // Stands after the empty-folder check, which needs no link and so can still run under Wine.
  CARRIVO_SKIP_UNDER_WINE("wine creates no symbolic links");
  tree_.link("home/.ssh/config", "/elsewhere/config");
  const auto all = found();
  const auto* ssh = group(all, "ssh");
  ASSERT_TRUE(ssh);
  // The link makes the group present but is no File entry, so a group with 0 files is valid.
  EXPECT_EQ(ssh->files, 0u);
}

TEST_F(ConfigGroupsTest, BasesAndPatterns) {
  EXPECT_EQ(config_group_base("ssh"), tree_.path("home") / ".ssh");
  EXPECT_EQ(config_group_base("vscode"), tree_.path("appdata") / "Code" / "User");
  EXPECT_EQ(config_group_base("zed"), tree_.path("appdata") / "Zed");
  EXPECT_EQ(config_group_base("extensions"), std::nullopt);
  EXPECT_EQ(config_group_base("nope"), std::nullopt);
  EXPECT_EQ(config_group_patterns("ssh"), std::nullopt);
  EXPECT_EQ(config_group_patterns("codex"),
            (std::vector<std::string>{"config.toml", "AGENTS.md", "prompts/**", "skills/**", "agents/**"}));
  // value_or turns a missing list into size 0, a failed comparison instead of a read from an empty
  // optional.
  EXPECT_EQ(config_group_patterns("shell").value_or(std::vector<std::string>{}).size(), 14u);
  // Comes last because the vscode and zed checks above need APPDATA.
  platform::unset_env("APPDATA");
  EXPECT_EQ(config_group_base("vscode"), std::nullopt);
}

TEST_F(ConfigGroupsTest, ACancelledScanEndsDiscoveryButTheLenientFormKeepsWhatItHas) {
  tree_.file("home/.gitconfig", "[user]\n");
  auto flag = make_cancel_flag();
  pack::ScanOptions options = pack::default_scan_options();
  options.cancel = flag;
  std::vector<DiscoveredSource> partial;
  ASSERT_TRUE(discover_config_groups(options, partial));
  EXPECT_EQ(partial.size(), 1u);
  // `options` shares this flag, so both calls below start already cancelled.
  flag->store(true);
  auto cancelled = discover_configs(options);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), pack::PackError::Kind::Cancelled);
  // The cancel comes before any group is built, so the lenient form has nothing to keep, although
  // .gitconfig is still there.
  EXPECT_TRUE(discover_configs_lenient(options).empty());
}

TEST(ConfigPathAllowed, PatternsFoldersAboveThemAndCredentials) {
  struct Case {
    const char* id;
    const char* path;
    bool allowed;
  };
  // The cases pair up around each rule. A pattern matches without regard to case, while the two
  // extension list names must match exactly. A folder above a pattern is allowed (".config" for
  // git), but nothing below a plain file pattern is ("settings.json/x"). A credential name is
  // refused even inside an allowed folder, as with "skills/my-credentials.md".
  const Case cases[] = {
      {"vscode", "SNIPPETS/A.JSON", true},
      {"vscode", "snippets", true},
      {"vscode", "snippets/deep/x", true},
      {"vscode", "tasks.json", false},
      {"vscode", "settings.json/x", false},
      {"git", ".config", true},
      {"git", ".config/git", true},
      {"git", ".config/git/config", true},
      {"git", ".config/other", false},
      {"shell", ".config/fish/config.fish", true},
      {"claude", "skills/my-credentials.md", false},
      {"claude", "skills/x.md", true},
      {"codex", "auth.json", false},
      {"extensions", "vscode.txt", true},
      {"extensions", "zed.txt", true},
      {"extensions", "VSCODE.TXT", false},
      {"ssh", "anything/at/all", true},
      {"nope", "settings.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config_path_allowed(c.id, c.path), c.allowed) << c.id << " " << c.path;
}

TEST(IsSecretFileName, CredentialAndTokenNames) {
  for (std::string_view n : {"CREDENTIALS", "my.credential.txt", "api-Token.md", "auth.json", "AUTH.JSON"})
    EXPECT_TRUE(is_secret_file_name(n)) << n;
  // "auth.json" must be the whole name, so a further ending escapes the test, and the dot in
  // "tok.en" breaks up the word "token".
  for (std::string_view n : {"auth.json.bak", "settings.json", "tok.en"}) EXPECT_FALSE(is_secret_file_name(n)) << n;
}

}  // namespace
}  // namespace carrivo::discover
