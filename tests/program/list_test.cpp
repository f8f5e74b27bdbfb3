// list through the real binary: what the local state remembers, and what a stored backup holds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/program.hpp"
#include "support/skip.hpp"

namespace carrivo::testing {
namespace {

// A text as it stands inside a JSON string (Windows paths hold backslashes).
std::string json_text(const std::string& s) {
  const std::string quoted = nlohmann::json(s).dump();
  return quoted.substr(1, quoted.size() - 2);
}

TEST(ListLocal, EmptyState) {
  ProgramEnv env;
  const auto r = env.run({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      r.out.starts_with("No folders remembered yet. Run `carrivo backup <FOLDER>...`.\n"
                        "Last backup: never\n\nLeft out: nothing\n\n"))
      << r.out;
}

TEST(ListLocal, RememberedFoldersAndLeftOutKeys) {
  ProgramEnv env;
  const std::string work = platform::fs::path_to_utf8(env.root() / "work");
  const std::string gone = platform::fs::path_to_utf8(env.root() / "gone");
  write_text(env.root() / "work" / "a.txt", "a");
  // The left-out key of the missing folder is written in capitals with a "." step: it still matches.
  write_text(
      env.config_dir() / "state.json",
      fmt::format(R"({{"folders":["{0}","{1}"],"last_backup":"2026-03-01T10:00:00Z","last_restore":null,)"
                  R"("resume":[],"excluded":["FOLDER:{1}/.","config:ssh"]}})",
                  json_text(work), json_text(gone)));
  env.set("CARRIVO_FAKE_NOW", "2026-03-02T00:00:00Z");
  const auto r = env.run({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string expect = fmt::format(
      "Remembered folders (pass the key to --exclude to leave one out):\n"
      "  folder:{0}\n",
      work);
  ASSERT_TRUE(r.out.starts_with(expect)) << r.out;
  const std::string rest = fmt::format(
      "  folder:{0}  [left out]  [missing: forget it with `carrivo backup --forget <folder>`]\n"
      "Last backup: 2026-03-01T10:00:00Z\n\n"
      "Left out (remembered; `backup --include <key>` ticks one again, `--reset-excluded` clears all):\n"
      "  FOLDER:{0}/.\n"
      "  config:ssh\n\n",
      gone);
  EXPECT_NE(r.out.find(rest), std::string::npos) << r.out;
}

TEST(ListLocal, AnUnreadableStateIsAnError) {
  ProgramEnv env;
  write_text(env.config_dir() / "state.json", "{not json");
  const auto r = env.run({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: cannot read the local state\n\nCaused by:\n")) << r.err;
}

void git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::process::SpawnOptions o;
  o.argv = {"git", "-C", platform::fs::path_to_utf8(dir), "-c", "user.name=T", "-c", "user.email=t@example.org",
            "-c", "init.defaultBranch=main"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.search_path = true;
  o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", platform::fs::path_to_utf8(dir / "no-such-config")}};
  o.stdin_mode = platform::process::Stdio::Null;
  o.stdout_mode = platform::process::Stdio::Null;
  o.stderr_mode = platform::process::Stdio::Pipe;
  auto r = platform::process::run(o);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
}

// Everything a backup would discover on a fixture PC: folders with agent files and repositories,
// configuration groups, extension lists and conversation history.
TEST(ListLocal, ShowsWhatABackupWouldDiscover) {
  ProgramEnv env;
  const auto home = env.home_dir();
  const auto work = env.root() / "work";
  write_text(work / "notes.txt", "n");
  write_text(work / "CLAUDE.md", "c");
  write_text(work / "site" / "AGENTS.md", "a");
  git_in(work / "site", {"init", "-q"});
  git_in(work / "site", {"add", "AGENTS.md"});
  git_in(work / "site", {"commit", "-q", "-m", "one"});
  git_in(work / "site", {"remote", "add", "origin", "https://me:secret@example.org/site.git"});
  write_text(work / "loose" / "f", "f");
  git_in(work / "loose", {"init", "-q"});
  git_in(work / "loose", {"add", "f"});
  git_in(work / "loose", {"commit", "-q", "-m", "one"});
  git_in(work / "loose", {"checkout", "-q", "--detach"});
  write_text(home / ".claude" / "settings.json", "{\"a\":1}");
  write_text(home / ".claude" / ".credentials.json", "secret");
  write_text(home / ".ssh" / "id_ed25519", std::string(1048576, 'k'));
  write_text(home / ".gitconfig", "[user]\n");
  write_text(home / ".codex" / "sessions" / "2026" / "s.jsonl", "{}");
  write_text(env.root() / "appdata" / "Code" / "User" / "settings.json", "{}");
  env.set("APPDATA", platform::fs::path_to_utf8(env.root() / "appdata"));
  env.set("LOCALAPPDATA", platform::fs::path_to_utf8(env.root() / "local"));
  std::filesystem::create_directories(env.root() / "local" / "Zed" / "extensions" / "installed" / "html");
  // A batch file on Windows (run through cmd), a shell script elsewhere.
  write_text(env.root() / "bin" / "code.cmd", carrivo::test::kWindows
                                                  ? "@echo off\r\necho pub.one@1.0\r\necho Pub.Two@2\r\n"
                                                  : "#!/bin/sh\nprintf 'pub.one@1.0\\nPub.Two@2\\n'\n");
  std::filesystem::permissions(env.root() / "bin" / "code.cmd", std::filesystem::perms::owner_all);
  env.set("PATH", platform::fs::path_to_utf8(env.root() / "bin") + (carrivo::test::kWindows ? ";" : ":") +
                      platform::get_env("PATH").value_or(""));
  const std::string w = platform::fs::path_to_utf8(work);
  write_text(env.config_dir() / "state.json",
             fmt::format(R"({{"folders":["{0}"],"last_backup":null,"last_restore":null,)"
                         R"("resume":[],"excluded":["CONFIG:SSH","config:extensions"]}})",
                         json_text(w)));
  const auto r = env.run({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, fmt::format(
                       "Remembered folders (pass the key to --exclude to leave one out):\n"
                       "  folder:{0}\n"
                       "      agent files: 2 (CLAUDE.md, site/AGENTS.md)\n"
                       "      repo loose  branch detached  no remote\n"
                       "      repo site  branch main  https://example.org/site.git\n"
                       "Last backup: never\n"
                       "\n"
                       "Left out (remembered; `backup --include <key>` ticks one again, `--reset-excluded` clears all):\n"
                       "  CONFIG:SSH\n"
                       "  config:extensions\n"
                       "\n"
                       "Configs found automatically (backed up unless marked [left out] or you pass --no-configs):\n"
                       "  claude  Claude Code settings, skills and agents  1 files, 0.0 MiB  [SECRET]  key: config:claude\n"
                       "  git  Git configuration  1 files, 0.0 MiB  key: config:git\n"
                       "  ssh  SSH keys and config  1 files, 1.0 MiB  [SECRET]  [left out]  key: config:ssh\n"
                       "  vscode  VS Code settings, keybindings and snippets  1 files, 0.0 MiB  key: config:vscode\n"
                       "  extensions  Editor extension lists (VS Code, Zed)  2 VS Code, 1 Zed extensions  [left out]  key: config:extensions\n"
                       "Secret items are marked; their contents are never displayed.\n"
                       "\n"
                       "Conversation history (off unless you pass --history):\n"
                       "  codex  Codex conversation history  1 files, 0.0 MiB  [SECRET]  key: history:codex\n",
                       w));
}

TEST(ListLocal, OnlyAZedListMakesTheConfigSection) {
  ProgramEnv env;
  env.set("LOCALAPPDATA", platform::fs::path_to_utf8(env.root() / "local"));
  env.set("PATH", platform::fs::path_to_utf8(env.root() / "nothing"));
  std::filesystem::create_directories(env.root() / "local" / "Zed" / "extensions" / "installed" / "toml");
  const auto r = env.run({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.ends_with(
      "Left out: nothing\n\n"
      "Configs found automatically (backed up unless marked [left out] or you pass --no-configs):\n"
      "  extensions  Editor extension lists (VS Code, Zed)  0 VS Code, 1 Zed extensions  key: config:extensions\n"
      "Secret items are marked; their contents are never displayed.\n"))
      << r.out;
  std::filesystem::remove_all(env.root() / "local");
  const auto bare = env.run({"list"});
  EXPECT_TRUE(bare.out.ends_with("Left out: nothing\n\nNo configs found on this PC.\n")) << bare.out;
}

}  // namespace
}  // namespace carrivo::testing
