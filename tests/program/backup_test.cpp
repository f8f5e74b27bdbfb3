// carrivo backup as a user runs it: the built binary against a real carrivo-server, with its own
// configuration, home and temp folders and a PATH that holds only git; stored backups are read back
// through the project's own stream reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "core/client/fetch_with_restart.hpp"
#include "core/client/remote_backup.hpp"
#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "core/manifest/manifest.hpp"
#include "core/paths/paths.hpp"
#include "core/state/state.hpp"
#include "core/time/time.hpp"
#include "core/stream/format.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "support/program.hpp"
#include "support/server_process.hpp"
#include "support/skip.hpp"
#include "support/stored_backup.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::testing {
namespace {

namespace fs = platform::fs;
using Files = std::map<std::string, std::string>;

// Runs backup with folders, answers, server faults and interrupts, and checks exit codes, output,
// request counts, the saved state and the pending folder. Usually a test writes files into its
// tree, calls backup(), takes the code from the output with code_in and decrypts the stored backup
// with read_back. Tests that must act in the middle of a run start the program as a child, wait
// for something it does, and then interrupt it or change files. An empty pending_names() is the
// common proof that a run cleaned up after itself.
constexpr std::string_view kCodeIntro =
    "This code is the only thing needed to restore this backup. It cannot be recovered.\n"
    "Write it down now, before anything else.\n\n";

// Each random number gives eight bytes, lowest first; the inner loop also stops at n, so n = 10
// takes two numbers and uses two bytes of the second. Random content does not shrink when
// compressed, which the tests that count parts or compare sizes depend on.
std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t r = platform::thread_random_u64();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(r >> (8 * j));
  }
  return s;
}

// Every file of the stored backup, "item/path" -> bytes, read through the stream reader.
Files read_back(const std::string& url, const std::string& code) {
  // Everything needed comes from the code: the lookup id finds the backup on the server and the
  // stream keys open its content.
  const kdf::Keys keys = keys_of_code(code);
  const stream::StreamKeys skeys = stream::stream_keys(keys);
  const client::ServerClient c = test_client(url);
  auto opened = client::fetch_stored_manifest(c, keys.lookup_id, skeys);
  if (!opened) {
    // Records the failure without ending the test; the caller goes on with an empty map.
    ADD_FAILURE() << "cannot read the stored manifest";
    return {};
  }
  auto m = manifest::parse_manifest_json(opened->manifest_json);
  EXPECT_TRUE(m);
  client::RemoteBackup remote = client::new_remote_backup(c, keys.lookup_id);
  // The manifest has to be read first, because it says how long the archive is.
  auto archive = client::read_remote_archive(remote, skeys, m->archive_len);
  EXPECT_TRUE(archive);
  Files files;
  for (const auto& item : m->items) {
    for (const auto& e : item.entries) {
      // Only regular files are collected, so a comparison with the result says nothing about
      // folders or other kinds of entries.
      if (e.t != manifest::EntryKind::File) continue;
      // Offsets count from the start of the whole archive, not of the item: an entry with offset 5
      // and size 4 is bytes 5 to 8.
      files[item.name + "/" + e.p] = std::string(archive->begin() + static_cast<std::ptrdiff_t>(*e.off),
                                                 archive->begin() + static_cast<std::ptrdiff_t>(*e.off + *e.size));
    }
  }
  return files;
}

// Finds the code line and returns its four groups with their dashes. Without a match it marks the
// test as failed and returns an empty string, so a call whose result is dropped still works as a
// check.
std::string code_in(const std::string& out) {
  std::smatch m;
  static const std::regex code_line("^Your code: ([0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4})\n");
  if (!std::regex_search(out, m, code_line)) {
    ADD_FAILURE() << "no code first in:\n" << out;
    return {};
  }
  return m[1];
}

class BackupProgram : public ::testing::Test {
 protected:
  BackupProgram() {
    env.set("CARRIVO_URL", server.base_url());
    // Only git on PATH: no editor command line, nothing else of this machine. Windows has no links
    // without privileges: there the folder of the Windows git (git.exe alone) follows.
    tree.dir("bin");
    std::string path = tree.text("bin");
    if (!test::kWindows && !fs::is_missing("/usr/bin/git")) tree.link("bin/git", "/usr/bin/git");
    if (const auto git = git_folder(); test::kWindows && git) path += ";" + fs::path_to_utf8(*git);
    env.set("PATH", path);
  }

  std::string key_of(std::string_view rel) const {
    // Keys hold the normalized path, so the expected text must go through the same function and
    // not use the path as the test wrote it.
    return "folder:" + fs::path_to_utf8(paths::normalize_path(tree.path(rel)));
  }
  fs::Path pending() const { return env.config_dir() / "pending"; }
  state::State state() const {
    // A missing state file is read as "{}", so a run that saved nothing gives an empty state and
    // no failure.
    auto st = state::parse_state(fs::read_file(env.config_dir() / "state.json").value_or("{}"));
    EXPECT_TRUE(st);
    return st.value_or(state::State{});
  }
  // What the pending folder holds, by name.
  std::vector<std::string> pending_names() const {
    std::vector<std::string> names;
    // A pending folder that does not exist gives an empty list, the same as an empty one. The
    // names are sorted because the order of a folder listing is not fixed.
    if (auto entries = fs::list_dir(pending())) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Replaces the whole file. A test that wants to keep what the program saved has to start from
  // state() and change that.
  void write_state(const state::State& st) const {
    auto text = state::serialize_state(st);
    ASSERT_TRUE(text);
    write_text(env.config_dir() / "state.json", *text);
  }
  ProgramResult backup(std::vector<std::string> args, std::string_view input = {}) const {
    // Callers pass only what follows the subcommand. Without an input argument the program gets
    // empty input, so a question would meet the end of input.
    args.insert(args.begin(), "backup");
    return env.run(args, input);
  }

  // Members are built in this order before the constructor body runs, so the address and folders
  // used there exist. They go in reverse order, the server last.
  ServerProcess server;
  ProgramEnv env;
  TempTree tree{"backup"};
};

TEST_F(BackupProgram, NewBackupPrintsTheCodeFirstAndStoresTheFolders) {
  tree.file("work/a.txt", "alpha");
  tree.file("work/sub/b.txt", "beta");
  tree.file("notes/n.md", "n");
  const auto r = backup({tree.text("work"), tree.text("notes"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string code = code_in(r.out);
  // The code has to come out before the folders are looked at, so that the user has it even if the
  // run ends early.
  EXPECT_TRUE(r.out.starts_with(fmt::format("Your code: {}\n{}Looking at your folders and settings...\n", code,
                                            kCodeIntro)))
      << r.out;
  const std::string tail = fmt::format("\nBackup complete.\nYour code: {}\nSize: 0.0 MiB\nItems:\n"
                                       "  work (0.0 MiB)\n  notes (0.0 MiB)\n",
                                       code);
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  // Progress goes to the error stream and redraws its line with carriage returns, which keeps the
  // standard output free for the code and the summary.
  EXPECT_TRUE(r.err.starts_with("Packing and encrypting...\n\rUploading ")) << r.err;
  EXPECT_NE(r.err.find("\rUploading 100.0%  "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("   \n")) << r.err;

  // The extra parentheses are needed: without them the macro would take the commas inside the
  // braces as separators between its arguments.
  EXPECT_EQ(read_back(server.base_url(), code),
            (Files{{"work/a.txt", "alpha"}, {"work/sub/b.txt", "beta"}, {"notes/n.md", "n"}}));
  const state::State st = state();
  // The folders are remembered in the order they were given, which is also the order of the items
  // in the summary.
  EXPECT_EQ(st.folders, (std::vector<std::string>{tree.text("work"), tree.text("notes")}));
  EXPECT_TRUE(st.excluded.empty());
  EXPECT_TRUE(st.last_backup);
  EXPECT_TRUE(st.resume.empty());
  // No lock, pending file or working folder is left behind.
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
}

TEST_F(BackupProgram, RepositoriesInsideAFolderAreStoredAsRepositoryItems) {
  tree.file("work/app/main.c", "int main;\n");
  tree.file("work/readme.txt", "hi");
  // The name and address are passed with each command, because a commit needs them and the machine
  // running the test may have none configured. The ASSERT inside leaves only this lambda.
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", tree.text("work/app"), "-c", "user.name=t", "-c",
                               "user.email=t@example.org"});
    platform::process::SpawnOptions o;
    o.argv = args;
    o.search_path = true;
    o.stdout_mode = platform::process::Stdio::Null;
    o.stderr_mode = platform::process::Stdio::Null;
    auto r = platform::process::run(o);
    ASSERT_TRUE(r && r->status.success()) << args.back();
  };
  git({"init", "-q"});
  git({"add", "main.c"});
  git({"commit", "-q", "-m", "one"});
  // Written after the commit and never added, so git sees it as untracked. That is why it is
  // expected under repos-files, while the committed main.c comes back only through the repository
  // item.
  tree.file("work/app/new.c", "changed\n");

  const auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("key: repo:{}\n", tree.text("work/app"))), std::string::npos) << r.out;
  const Files stored = read_back(server.base_url(), code_in(r.out));
  EXPECT_EQ(stored.at("work/readme.txt"), "hi");
  EXPECT_FALSE(stored.contains("work/app/main.c"));  // stored with the repository, not the folder
  EXPECT_TRUE(stored.contains("repos/app/repo.json"));
  EXPECT_EQ(stored.at("repos-files/app/new.c"), "changed\n");
  // The capture folder of the run is gone with it.
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
}

// Runs a program of this machine (git, mkfifo) for a fixture; its output is returned.
std::string run_tool(std::vector<std::string> argv) {
  platform::process::SpawnOptions o;
  o.argv = std::move(argv);
  o.search_path = true;
  o.stdout_mode = platform::process::Stdio::Pipe;
  o.stderr_mode = platform::process::Stdio::Pipe;
  auto r = platform::process::run(o);
  // On failure this shows the program's error output, or the system's message when it could not be
  // started at all. The test goes on with an empty string in that second case.
  EXPECT_TRUE(r && r->status.success()) << o.argv.back() << ": " << (r ? r->err : r.error().message);
  return r ? r->out : std::string();
}

std::string git_in(const fs::Path& repo, std::vector<std::string> args) {
  // The git of this machine: under wine the Windows git on PATH.
  args.insert(args.begin(), {test::kWindows ? "git" : "/usr/bin/git", "-C", fs::path_to_utf8(repo), "-c", "user.name=t", "-c",
                             "user.email=t@example.org", "-c", "protocol.file.allow=always"});
  // The line feeds at the end are cut off below so that an id can be placed straight into another
  // command or into the text of a commit.
  std::string out = run_tool(std::move(args));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A program that notes every run in `marker` and passes its input through (on Windows the
// stand-in, which writes nothing back); returns the name to configure, in '/' form on Windows so
// that git starts it directly rather than through a shell.
std::string marker_script(const TempTree& tree, std::string_view rel, const std::string& marker) {
  // The script adds a line to the marker file and then copies its input to its output with cat, so
  // it also serves as a filter that changes nothing. It needs the execute permission, or git could
  // not start it.
  if (!test::kWindows) {
    tree.file(rel, "#!/bin/sh\necho ran >> '" + marker + "'\ncat\n");
    EXPECT_TRUE(fs::set_mode(tree.path(rel), 0755));
    return tree.text(rel);
  }
  std::string program = stand_in(tree, std::string(rel), "append " + marker + " ran\\n");
  std::replace(program.begin(), program.end(), '\\', '/');
  return program;
}

TEST_F(BackupProgram, ASignedStashRunsNoSignatureProgramOfTheRepository) {
  const fs::Path app = tree.path("work/app");
  tree.file("work/app/main.c", "int main;\n");
  git_in(app, {"init", "-q"});
  git_in(app, {"add", "main.c"});
  git_in(app, {"commit", "-q", "-m", "one"});
  // A stash entry whose commit carries a signature, and a repository that asks for every shown
  // signature to be checked by a program of its own choosing.
  const std::string commit = fmt::format(
      "tree {}\nparent {}\nauthor t <t@example.org> 1 +0000\ncommitter t <t@example.org> 1 +0000\n"
      "gpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n -----END PGP SIGNATURE-----\n\nsigned\n",
      git_in(app, {"rev-parse", "HEAD^{tree}"}), git_in(app, {"rev-parse", "HEAD"}));
  // The file lies beside the work folder and not in it, so it does not become part of the backup.
  tree.file("commit.txt", commit);
  // Writes the text as a commit object without any signing tool. The signature in it is not a real
  // one; it only has to be present for git to call the checking program.
  const std::string signed_id = git_in(app, {"hash-object", "-t", "commit", "-w", tree.text("commit.txt")});
  // git stash list reads the reflog of refs/stash, so the reference alone would show no entry.
  git_in(app, {"update-ref", "--create-reflog", "refs/stash", signed_id});
  const std::string verify = marker_script(tree, "verify", tree.text("ran"));
  git_in(app, {"config", "log.showSignature", "true"});
  // The program is set under the general name and for each signature format, so the marker appears
  // whichever setting git consults.
  for (const char* key : {"gpg.program", "gpg.openpgp.program", "gpg.ssh.program", "gpg.x509.program"}) {
    git_in(app, {"config", key, verify});
  }
  // The repository's own git does run it: the backup must not.
  git_in(app, {"stash", "list"});
  // Proves that the trap works: if the marker did not appear here, its absence after the backup
  // would mean nothing. It is then removed, so only the backup could bring it back.
  ASSERT_FALSE(fs::is_missing(tree.path("ran")));
  ASSERT_TRUE(fs::remove_file(tree.path("ran")));

  const auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The stash was noticed and reported, so the run did look at it and still started no checking
  // program.
  EXPECT_NE(r.out.find("1 stash entries are not captured"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_missing(tree.path("ran")));
}

TEST_F(BackupProgram, NoFilterOfASubmoduleRuns) {
  tree.file("lib-src/a.txt", "a\n");
  // The attribute only names the filter. No command is defined for it yet, so git stores a.txt
  // unchanged in the commits that follow.
  tree.file("lib-src/.gitattributes", "*.txt filter=crypt\n");
  git_in(tree.path("lib-src"), {"init", "-q"});
  git_in(tree.path("lib-src"), {"add", "."});
  git_in(tree.path("lib-src"), {"commit", "-q", "-m", "lib"});
  const fs::Path app = tree.path("work/app");
  tree.file("work/app/main.c", "int main;\n");
  git_in(app, {"init", "-q"});
  git_in(app, {"add", "main.c"});
  git_in(app, {"commit", "-q", "-m", "one"});
  if (!test::kWindows) {
    git_in(app, {"submodule", "add", "-q", tree.text("lib-src"), "lib"});
  } else {
    // git submodule is a shell script, which a Windows git built without one cannot run: the
    // submodule is made as it would, a clone, its commit in the index and .gitmodules.
    git_in(app, {"clone", "-q", tree.text("lib-src"), "lib"});
    const std::string lib_head = git_in(tree.path("work/app/lib"), {"rev-parse", "HEAD"});
    // 160000 is git's mode for a submodule: the index records the id of its commit and no file
    // content.
    git_in(app, {"update-index", "--add", "--cacheinfo", "160000," + lib_head + ",lib"});
    std::string url = tree.text("lib-src");
    std::replace(url.begin(), url.end(), '\\', '/');  // a backslash starts an escape in git's files
    tree.file("work/app/.gitmodules", fmt::format("[submodule \"lib\"]\n\tpath = lib\n\turl = {}\n", url));
    git_in(app, {"add", ".gitmodules"});
  }
  git_in(app, {"commit", "-q", "-m", "lib"});
  // The submodule's own filter, and a file whose changed time makes git look at its content.
  const std::string clean = marker_script(tree, "clean", tree.text("ran"));
  // Configured only after the clone and the commits, so no set-up step has run the filter. The
  // setting lives in the submodule's own configuration and not in that of the outer repository.
  git_in(tree.path("work/app/lib"), {"config", "filter.crypt.clean", clean});
  ASSERT_TRUE(fs::set_mtime(tree.path("work/app/lib/a.txt"), 1000000000));
  // The submodule's own git does run it (a diff writes no index, so the file stays to be looked at).
  git_in(tree.path("work/app/lib"), {"diff", "--stat"});
  // Without this check a filter that never starts would let the test pass. The marker is removed
  // so that the last line speaks for the backup alone.
  ASSERT_FALSE(fs::is_missing(tree.path("ran")));
  ASSERT_TRUE(fs::remove_file(tree.path("ran")));

  const auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("key: repo:{}\n", tree.text("work/app"))), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_missing(tree.path("ran")));
}

TEST_F(BackupProgram, AnAttributesFileThatIsNoRegularFileIsNotRead) {
  CARRIVO_SKIP_ON_WINDOWS("a FIFO and a link to /dev/zero are POSIX things: a Windows folder can hold neither");
  // Both repositories are committed before their .gitattributes exists, because git add would read
  // that file. The first lies outside work, so the backup below does not touch it.
  for (const char* rel : {"listed/fifo", "work/zero"}) {
    const fs::Path repo = tree.path(rel);
    tree.file(fmt::format("{}/main.c", rel), "int main;\n");
    git_in(repo, {"init", "-q"});
    git_in(repo, {"add", "main.c"});
    git_in(repo, {"commit", "-q", "-m", "one"});
  }
  // Reading either would never end: one blocks until a writer comes, the other never runs dry.
  // (git itself blocks on the FIFO in the capture's status, so that one is only listed.)
  run_tool({"/usr/bin/mkfifo", tree.text("listed/fifo/.gitattributes")});
  tree.link("work/zero/.gitattributes", "/dev/zero");

  const auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("key: repo:{}\n", tree.text("work/zero"))), std::string::npos) << r.out;

  // Only the folder list is exchanged, so that list goes through the repository with the FIFO.
  // That the command returns at all is the main result here.
  state::State st = state();
  st.folders = {tree.text("listed")};
  write_state(st);
  const auto listed = env.run({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // The text stops before the branch name, which depends on how git is configured on the machine.
  EXPECT_NE(listed.out.find("      repo fifo  branch "), std::string::npos) << listed.out;
}

TEST_F(BackupProgram, HistoryIsOffUnlessAskedForAndItsRememberedKeyWaitsQuietly) {
  tree.file("work/a.txt", "alpha");
  // Exactly 1048576 bytes, which gives the "about 1.0 MiB" expected in the note below.
  write_text(env.home_dir() / ".claude" / "projects" / "p" / "chat.jsonl", std::string(1048576, 'h'));
  // Left out in an earlier run: without --history the key stays remembered with no note.
  state::State st;
  st.excluded = {"history:claude"};
  write_state(st);
  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Conversation history is off (about 1.0 MiB found); add --history to include it.\n"),
            std::string::npos)
      << r.out;
  // A remembered key whose item was not looked for must not be reported as gone, and the next line
  // checks that it was not dropped either.
  EXPECT_EQ(r.out.find("no longer present"), std::string::npos) << r.out;
  EXPECT_EQ(state().excluded, std::vector<std::string>{"history:claude"});
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}}));

  // With --history the item is found, still left out by the remembered key, and ticked by --include.
  r = backup({tree.text("work"), "--history", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[ ]  2. "), std::string::npos) << r.out;
  // Only a.txt is stored. Each run without --code creates a new backup, so the code is always
  // taken from the output of the same run.
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)).size(), 1u);
  r = backup({tree.text("work"), "--history", "--include", "history:claude", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Files stored = read_back(server.base_url(), code_in(r.out));
  EXPECT_EQ(stored.at("history/claude/p/chat.jsonl").size(), 1048576u);
  // Ticking the item again with --include also takes its key off the remembered list once the
  // backup has succeeded.
  EXPECT_TRUE(state().excluded.empty());
}

TEST_F(BackupProgram, DeclinedReviewUploadsNothing) {
  tree.file("work/a.txt", "alpha");
  // The empty string is the end of input and counts as no. A bare line feed would be a yes, the
  // default that the capital Y in the question announces.
  for (const std::string_view answer : {"n\n", "No\n", ""}) {
    const auto r = backup({tree.text("work")}, answer);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Called only for its check: the code is printed even when the user then declines.
    code_in(r.out);
    EXPECT_TRUE(
        r.out.ends_with("Back up the ticked items? [Y/n/e] Nothing was uploaded. The code above was not used.\n"))
        << r.out;
    // "Packing and encrypting..." goes to this stream, so an empty one shows that packing had not
    // begun.
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(server.count_requests("create"), 0u);
  EXPECT_TRUE(state().folders.empty());
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
}

TEST_F(BackupProgram, LeftOutItemsAreRememberedAfterASuccessfulBackupOnly) {
  tree.file("work/a.txt", "alpha");
  tree.file("notes/n.md", "n");
  const std::string work = tree.text("work");
  const std::string notes = tree.text("notes");

  // Declined: nothing remembered.
  auto r = backup({work, notes, "--exclude", "2"}, "n\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("[ ]  2. notes (folder) 1 files, 0.0 MiB   key: {}\n", key_of("notes"))),
            std::string::npos)
      << r.out;
  // The run listed the item as left out, but since it was declined the choice was not saved.
  EXPECT_TRUE(state().excluded.empty());

  // Excluded by key, stored without it, and remembered.
  r = backup({work, notes, "--exclude", key_of("notes"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}}));
  EXPECT_EQ(state().excluded, std::vector<std::string>{key_of("notes")});

  // The remembered folders and choice hold without being given again.
  r = backup({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This run was given neither a folder nor an exclusion; both came from the state that the run
  // before had saved.
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}}));

  // An unknown reference stops everything and lists the keys.
  r = backup({"--exclude", "99", "--include", "x"}, "");
  // A reference that matches nothing is an error on the command line, while the edit question
  // merely ignores one. All unknown references are reported together, from --include as well as
  // --exclude.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: no item matches x, 99; nothing was uploaded. Valid keys:\n  1. {}\n  2. {}\n",
                               key_of("work"), key_of("notes")));

  // --include ticks the item again and forgets its key; a key whose item is gone is only forgotten.
  state::State st = state();
  // Added by hand, as a key whose folder no longer exists. The next run names it in capitals and
  // with a slash at the end, and it must still match.
  st.excluded.push_back("folder:/nowhere/gone");
  write_state(st);
  r = backup({"--include", "2", "--include", "FOLDER:/nowhere/gone/", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("forgot folder:/nowhere/gone\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}, {"notes/n.md", "n"}}));
  EXPECT_TRUE(state().excluded.empty());

  // --reset-excluded ticks everything left out before; only this run's choices are remembered.
  r = backup({"--exclude", "1", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Item 1 is work, so its key is remembered now; the next run has to clear it.
  EXPECT_EQ(state().excluded, std::vector<std::string>{key_of("work")});
  r = backup({"--reset-excluded", "--exclude", "2", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // a.txt is back although work was left out one run earlier, so the reset came first and
  // --exclude 2 was applied after it.
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}}));
  EXPECT_EQ(state().excluded, std::vector<std::string>{key_of("notes")});
}

TEST_F(BackupProgram, EditLoopUnticksTicksAndIgnoresUnknownReferences) {
  tree.file("work/a.txt", "alpha");
  tree.file("notes/n.md", "n");
  // E opens the edit question. The next line unticks item 2, ticks item 1 that --exclude had
  // unticked, and holds one unknown reference. The empty line at the end accepts the changed list.
  const auto r = backup({tree.text("work"), tree.text("notes"), "--exclude", "1"}, "E\n2, +1, x\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The prompt ends without a line feed and what is typed is not part of the program's output, so
  // the next message follows it directly.
  const std::string edit = "Back up the ticked items? [Y/n/e] (Prefix with + to tick an item again, for example +3.)\n"
                           "Numbers to leave out (comma separated):No item matches x; ignored.\n\n";
  // The lines below are searched from this position on. The list is printed twice, and the one
  // before the edit shows the ticks the other way round.
  const auto at = r.out.find(edit);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("[x]  1. work (folder) 1 files, 0.0 MiB   key: {}\n", key_of("work")), at),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("[ ]  2. notes (folder) 1 files, 0.0 MiB   key: {}\n", key_of("notes")), at),
            std::string::npos);
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}}));
  EXPECT_EQ(state().excluded, std::vector<std::string>{key_of("notes")});
}

TEST_F(BackupProgram, UntickingEverythingUploadsNothing) {
  tree.file("work/a.txt", "alpha");
  // --yes accepts the list as it stands and does not tick anything. An empty selection is no
  // error, so the exit code stays 0.
  const auto r = backup({tree.text("work"), "--exclude", "1", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Nothing is ticked.\nNothing was uploaded. The code above was not used.\n")) << r.out;
  EXPECT_EQ(server.count_requests("create"), 0u);
}

TEST_F(BackupProgram, MissingFolders) {
  auto r = backup({tree.text("absent"), "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: {} is not a folder; nothing was uploaded\n", tree.text("absent")));
  // The failed run before must not have remembered its folder, or the message would be the one
  // about a remembered folder that is gone.
  r = backup({"--yes"});
  EXPECT_EQ(r.err, "Error: no folders given and none remembered; run `carrivo backup <FOLDER>...`\n");
  state::State st;
  // A remembered folder gets its own message, because the user did not type it in this run and
  // needs to be told how to drop it.
  st.folders = {tree.text("gone")};
  write_state(st);
  r = backup({"--yes"});
  EXPECT_EQ(r.err, fmt::format("Error: the remembered folder {0} is gone or not a folder; nothing was uploaded. To "
                               "forget it run `carrivo backup --forget \"{0}\"`\n",
                               tree.text("gone")));
  EXPECT_EQ(server.count_requests("create"), 0u);
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
}

TEST_F(BackupProgram, ForgetDropsRememberedFoldersWithoutTheServer) {
  state::State st;
  // Remembered with a capital letter but typed below in lower case with a slash at the end:
  // neither difference may prevent the match.
  st.folders = {tree.text("Work"), tree.text("other")};
  write_state(st);
  const std::string typed = tree.text("work") + "/";
  auto r = backup({"--forget", typed});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Forgot folder {}\n", typed));
  EXPECT_EQ(state().folders, std::vector<std::string>{tree.text("other")});
  // Forgetting the same folder a second time gives a plain notice, since the list no longer holds
  // it.
  r = backup({"--forget", typed});
  EXPECT_EQ(r.out, fmt::format("Folder {} was not in the remembered list.\n", typed));
  r = backup({"--forget", typed, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: combine --forget only with nothing else\n");
  // No request of any kind was made, so folders can be forgotten while the server is out of reach.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(BackupProgram, FreshLockRefusesAndAStaleOneIsTakenOver) {
  tree.file("work/a.txt", "alpha");
  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string code = code_in(r.out);
  // The lock is named after the lookup id and not the code, so the name of the file does not give
  // the code away.
  const fs::Path lock = pending() / fmt::format("{}.lock", lookup_id_of(code));
  // Another run that is still alive: this test's own process.
  const std::string theirs = fmt::format("pid {} time 2026-01-01T00:00:00Z\n", platform::current_pid());
  write_text(lock, theirs);
  // One minute old and naming a process that is alive, so the lock counts as held.
  ASSERT_TRUE(fs::set_mtime(lock, time::now_unix_seconds_clamped() - 60));
  r = backup({"--code", code, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: another carrivo run appears to be using this code (lock file: {}). If no other "
                               "carrivo run is active, delete this file and try again.\n",
                               fs::path_to_utf8(lock)));
  // The refused run neither removed nor rewrote the lock of the other one.
  EXPECT_EQ(*fs::read_file(lock), theirs);

  // Two hours old. The process it names is still alive, so here the age alone makes the lock
  // stale.
  ASSERT_TRUE(fs::set_mtime(lock, time::now_unix_seconds_clamped() - 7200));
  tree.file("work/b.txt", "beta");
  // No folder is given: work was remembered by the first run, and b.txt is the one file added
  // since.
  r = backup({"--code", code, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_missing(lock));
  EXPECT_NE(r.out.find("  work: 1 added, 0 changed, 0 removed\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code), (Files{{"work/a.txt", "alpha"}, {"work/b.txt", "beta"}}));
}

TEST_F(BackupProgram, UpdateComparesRefusesAndAsks) {
  // 600000 bytes are 0.57 MiB, printed as 0.6 MiB. The size matters for the check further down
  // that compares it with a file of four bytes.
  tree.file("work/a.txt", random_bytes(600000));
  tree.file("notes/n.md", "n");
  auto r = backup({tree.text("work"), tree.text("notes"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string code = code_in(r.out);

  // An item of the stored backup would be lost.
  r = backup({tree.text("work"), "--code", code, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  // The progress of packing comes first on this stream, so the comparison starts at the refusal.
  EXPECT_EQ(r.err.substr(r.err.find("Refusing")),
            "Refusing to update: the new backup lacks item(s) the stored one has: notes.\n"
            "Error: nothing was changed; check the folders, or use --force to update anyway\n");
  EXPECT_NE(r.out.find("  notes: item no longer included, 1 removed\n"), std::string::npos) << r.out;
  // The refusal comes before the server hears of an update, so --yes alone cannot lose an item of
  // the stored backup.
  EXPECT_EQ(server.count_requests("update"), 0u);
  EXPECT_EQ(pending_names(), std::vector<std::string>{});

  // Not confirmed: unchanged, exit 0.
  tree.file("work/a.txt", random_bytes(600000));  // same size, rewritten at another time
  // A fixed time from the past, so that the file surely differs in time from the stored entry,
  // whose size is the same.
  ASSERT_TRUE(fs::set_mtime(tree.path("work/a.txt"), 1700000000));
  // Two questions are answered: the bare line feed accepts the ticked items, the n declines to
  // replace the stored backup.
  r = backup({"--code", code}, "\nn\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("  work: 0 added, 1 changed, 0 removed\n"
                              "  notes: 0 added, 0 changed, 0 removed\n"
                              "  Total: 0 added, 1 changed, 0 removed\n"
                              "  Size: 0.6 MiB -> 0.6 MiB\n"
                              "Replace the stored backup with this one? [y/N] "
                              "Not updated. The stored backup is unchanged.\n"))
      << r.out;
  EXPECT_EQ(server.count_requests("update"), 0u);

  // Far smaller than the stored one: refused, and let through with --force.
  tree.file("work/a.txt", "tiny");
  r = backup({"--code", code, "--yes"});
  // 20% of 600000 bytes would be 120000, and the new content is far below that.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Refusing to update: the new backup (0.0 MiB) is under 20% of the stored one (0.6 MiB).\n"),
            std::string::npos)
      << r.err;
  r = backup({"--code", code, "--yes", "--force"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("--force given: updating anyway.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Verified: the stored backup ends with the data that was uploaded.\n\nBackup updated.\n"),
            std::string::npos)
      << r.out;
  // Generation 2 and not higher: the three attempts before this one, two refused and one declined,
  // never changed the stored backup.
  EXPECT_NE(r.out.find("(generation 2)\nItems:\n  work (0.0 MiB)\n  notes (0.0 MiB)\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code), (Files{{"work/a.txt", "tiny"}, {"notes/n.md", "n"}}));

  // A code with no backup and nothing to resume.
  r = backup({"--code", "MNPQ-4715-VW2R-H6JT", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no backup with this code and nothing to resume; run without --code to create a new backup\n");
}

TEST_F(BackupProgram, InterruptedUploadsResumeWithTheMissingPartsOnly) {
  // 20 MiB is 20971520 bytes. Two full parts of 8388608 take 16777216, and the remaining 4194304
  // with the overhead of encryption go into the third.
  tree.file("work/big.bin", random_bytes(20u << 20));  // three 8 MiB parts once encrypted
  server.add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 500}, {"times", -1}});
  auto r = backup({tree.text("work"), "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string code = code_in(r.out);
  EXPECT_NE(r.err.find(fmt::format("\nUpload interrupted; run `carrivo backup --code {}` to resume\nError: upload "
                                   "failed\n",
                                   code)),
            std::string::npos)
      << r.err;
  const std::string id = lookup_id_of(code);
  // The encrypted file stays for the resume, but the lock is gone, so the next run can start at
  // once.
  EXPECT_EQ(pending_names(), std::vector<std::string>{id + ".blob"});
  ASSERT_EQ(state().resume.size(), 1u);

  server.clear_faults();
  // The requests of the first run are forgotten, so the count of parts below belongs to the
  // resumed run alone: parts 2 and 3.
  server.clear_requests();
  // The folder does not exist. A resume sends the file that was already packed, so it looks at no
  // folder and asks no question.
  r = backup({tree.text("elsewhere"), "--code", code});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Resuming upload: 1 of 3 parts already sent\n"
                                "(The folders you gave are ignored while resuming.)\n"))
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("\nBackup complete.\nYour code: {}\nSize: ", code)), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("(generation 1)\n")) << r.out;
  EXPECT_EQ(r.out.find("Verified"), std::string::npos);  // a resumed new backup is not verified
  EXPECT_EQ(server.count_requests("part"), 2u);
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
  EXPECT_TRUE(state().resume.empty());
  EXPECT_EQ(read_back(server.base_url(), code).at("work/big.bin").size(), 20u << 20);

  // An interrupted update resumes too, and is verified. The resumed run recorded no folders.
  EXPECT_TRUE(state().folders.empty());
  tree.file("work/big.bin", random_bytes(20u << 20));
  // Part 3 fails this time, so two parts are stored and the resume must report 2 of 3.
  server.add_fault({{"endpoint", "part"}, {"part", 3}, {"status", 500}, {"times", -1}});
  r = backup({tree.text("work"), "--code", code, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Upload interrupted"), std::string::npos) << r.err;
  server.clear_faults();
  r = backup({"--code", code});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Resuming upload: 2 of 3 parts already sent\n")) << r.out;
  EXPECT_NE(r.out.find("Verified: the stored backup ends with the data that was uploaded.\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("(generation 2)\n")) << r.out;
}

TEST_F(BackupProgram, CodeAlreadyInUseOnCreateLeavesNothingToResume) {
  tree.file("work/a.txt", "alpha");
  server.add_fault({{"endpoint", "create"},
                    {"status", 409},
                    {"content_type", "application/json"},
                    {"body", R"({"error":"exists","message":"a backup with this id already exists"})"}});
  // The server refuses before any data is sent. Unlike an interrupted upload this cannot be
  // continued, so the pending file, the resume record and the hint to resume must all be absent.
  const auto r = backup({tree.text("work"), "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with("\nError: the server reports that this code is already in use; something is wrong with "
                              "the code, nothing was uploaded\n"))
      << r.err;
  EXPECT_EQ(r.err.find("Upload interrupted"), std::string::npos);
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
  EXPECT_TRUE(state().resume.empty());
  EXPECT_TRUE(state().folders.empty());
}

TEST_F(BackupProgram, AnInterruptedUpdateWhoseSessionIsGoneIsDroppedNotRestarted) {
  // 9 MiB is 9437184 bytes, more than the 8388608 of a single part.
  tree.file("work/a.bin", random_bytes(9u << 20));  // two parts
  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string code = code_in(r.out);
  tree.file("work/a.bin", random_bytes(9u << 20));
  server.add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 500}, {"times", -1}});
  r = backup({"--code", code, "--yes"});
  ASSERT_EQ(r.exit_code, 1);
  ASSERT_EQ(state().resume.size(), 1u);

  server.clear_faults();
  // From here on the server answers as if it no longer knew the upload, which is what an expired
  // or replaced session looks like to the program.
  server.add_fault({{"endpoint", "part"},
                    {"status", 404},
                    {"content_type", "application/json"},
                    {"body", R"({"error":"not_found","message":"no such upload"})"},
                    {"times", -1}});
  r = backup({"--code", code});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with(fmt::format(
      "The interrupted update can no longer be resumed (the server session expired or was replaced). Run `carrivo "
      "backup <folders> --code {}` again to review and replace the backup.\n"
      "Error: the interrupted update was not resumed; the stored backup is unchanged\n",
      code)))
      << r.err;
  // The record and the pending file are both dropped, so a later run with this code starts from
  // the folders again and does not meet the dead session once more.
  EXPECT_TRUE(state().resume.empty());
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
  EXPECT_EQ(server.count_requests("update"), 1u);  // only the first, interrupted one
}

TEST_F(BackupProgram, AnInterruptedNewBackupWhoseFileIsGoneHasNothingToResume) {
  tree.file("work/a.bin", random_bytes(9u << 20));
  server.add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 500}, {"times", -1}});
  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 1);
  const std::string code = code_in(r.out);
  // The record in the state remains but the data it names is gone, so there is nothing left to
  // send.
  ASSERT_TRUE(fs::remove_file(pending() / (lookup_id_of(code) + ".blob")));
  server.clear_faults();
  r = backup({"--code", code, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  // The message is the same as for a code that was never used: nothing reached the server as a
  // finished backup and nothing is left here.
  EXPECT_EQ(r.err, "Error: no backup with this code and nothing to resume; run without --code to create a new backup\n");
  EXPECT_TRUE(state().resume.empty());  // the start-up sweep dropped the record of the missing file
}

// Reads the child's standard output (or error) into `seen` until it holds `marker`.
bool read_until(platform::process::Child& child, bool from_stderr, std::string& seen, std::string_view marker) {
  // Gives up after a minute. Each read waits 200 ms at most, so the time limit is checked even
  // when the child prints nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint8_t buf[4096];
  while (seen.find(marker) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    auto n = from_stderr ? child.read_stderr(buf, std::chrono::milliseconds(200))
                         : child.read_stdout(buf, std::chrono::milliseconds(200));
    if (!n) {
      // No data yet is not an error; other failures, and a read of 0 bytes at the end of the
      // output, mean that the marker will not come.
      if (n.error().kind == platform::IoKind::TimedOut) continue;
      return false;
    }
    if (*n == 0) return false;
    // A read may bring more than the marker. All of it is kept in `seen`, so a caller that goes on
    // reading loses nothing.
    seen.append(reinterpret_cast<const char*>(buf), *n);
  }
  return true;
}

std::string read_rest(platform::process::Child& child, bool from_stderr) {
  std::string rest;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = from_stderr ? child.read_stderr(buf, std::chrono::seconds(30)) : child.read_stdout(buf, std::chrono::seconds(30));
    // Ends at the end of the stream, on an error, or when nothing arrives for 30 seconds, and
    // returns what was read up to then.
    if (!n || *n == 0) return rest;
    rest.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST_F(BackupProgram, CtrlCDuringTheReviewLeavesNothingBehind) {
  tree.file("work/a.txt", "alpha");
  auto child = env.start({"backup", tree.text("work")}, /*console_input=*/true);
  std::string out;
  // Waiting for the question makes the moment certain: the program is idle and has uploaded
  // nothing.
  ASSERT_TRUE(read_until(child, false, out, "Back up the ticked items? [Y/n/e] ")) << out;
  // The lock and the working folder exist while the question waits.
  const std::string id = lookup_id_of(code_in(out));
  EXPECT_FALSE(fs::is_missing(pending() / (id + ".lock")));
  ASSERT_TRUE(send_ctrl_c(child));
  auto status = child.wait();
  ASSERT_TRUE(status);
  // 130 is the shell convention for a program ended by an interrupt: 128 plus signal number 2.
  EXPECT_EQ(status->code, 130);
  EXPECT_EQ(read_rest(child, true), "");
  // Nothing was packed yet, so there is nothing worth resuming, and the lock and working folder
  // are removed as well.
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
  EXPECT_EQ(server.count_requests("create"), 0u);
}

// `carrivo backup ... | head`: a reader that goes away ends the output, not the run, which still
// uploads, records the backup and cleans up after itself.
TEST_F(BackupProgram, AClosedOutputEndsOnlyTheOutput) {
  tree.file("work/a.txt", "alpha");
  auto child = env.start({"backup", tree.text("work"), "--yes"});
  // With its input closed and its output taken and dropped on the next line, the child finds no
  // reader when it prints.
  child.close_stdin();
  { auto gone = child.take_stdout(); }
  // The error stream is read to its end before waiting; a child blocked on a full pipe would never
  // finish.
  const std::string err = read_rest(child, true);
  auto status = child.wait();
  ASSERT_TRUE(status);
  // Writing to a closed pipe raises a signal that ends a process by default, so the message names
  // the signal in case that happened.
  EXPECT_EQ(status->code, 0) << "signal " << status->signal << "\n" << err;
  EXPECT_EQ(server.count_requests("complete"), 1u) << err;
  EXPECT_TRUE(state().last_backup);
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
}

// The pending file reaches the disk before the upload session that names it starts: a run continued
// after a power loss sends only bytes that were written. As strace sees it: the file's flush comes
// before the request that opens the session.
TEST_F(BackupProgram, ThePendingFileIsOnDiskBeforeItsUploadStarts) {
  CARRIVO_SKIP_ON_WINDOWS("strace traces Linux system calls");
  if (fs::is_missing("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  tree.file("work/a.txt", random_bytes(100000));
  const fs::Path trace = tree.path("calls.txt");
  // The shell gets the trace file as $0 and the folder as $1, which avoids quoting their paths. -f
  // follows threads and child processes, -y prints the path behind each descriptor, and -s 40
  // keeps enough of a request to show its first line.
  const auto r = env.run_program({"/bin/sh", "-c",
                                  "exec /usr/bin/strace -f -y -qq -s 40 -o \"$0\" -e trace=fsync,fdatasync,sendto "
                                  "\"$CARRIVO\" backup \"$1\" --yes",
                                  fs::path_to_utf8(trace), tree.text("work")});
  if (r.exit_code != 0 && r.err.find("strace") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string calls = fs::read_file(trace).value_or("");
  const std::string blob = fs::path_to_utf8(pending() / (lookup_id_of(code_in(r.out)) + ".blob"));
  // With -y a descriptor is printed as a number and its path in angle brackets, so the path
  // followed by ">" finds the first flush of that file.
  const std::size_t flushed = calls.find(blob + ">");
  const std::size_t session = calls.find("POST /api/backups HTTP");
  ASSERT_NE(flushed, std::string::npos) << calls;
  ASSERT_NE(session, std::string::npos) << calls;
  // The trace lists calls in the order they were made, so a smaller position means an earlier
  // call.
  EXPECT_LT(flushed, session) << calls;
}

// The process id a script wrote into the file, once it is complete (ends with a line feed).
std::optional<std::uint32_t> pid_in(const fs::Path& file) {
  // The script needs time to start, so the file may be missing or half written at first; the
  // result is empty if no complete line appears within a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = fs::read_file(file);
    if (text && text->ends_with('\n')) return static_cast<std::uint32_t>(std::stoul(*text));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Gone, or ended and waiting only to be reaped by whoever took it over.
bool ended_within(std::uint32_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid));
    // In this file the state letter follows the program name in brackets, and Z marks a process
    // that has ended but was not collected. If the file cannot be read, the process is gone.
    if (!stat || stat->find(") Z") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(BackupProgram, CtrlCDuringTheExtensionListingEndsTheEditorsCommandLineAndWhatItStarted) {
  CARRIVO_SKIP_ON_WINDOWS("a console interrupt cannot be aimed at one process");
  tree.file("work/a.txt", "alpha");
  // The command line starts a helper of its own and then hangs, as a stuck editor would.
  const std::string pids = tree.text("pids");
  // bin is on the PATH given to the program, so the script is found there. It records the helper's
  // id from $! and its own from $$. The exec keeps that id, so the recorded process is the one
  // that hangs.
  tree.file("bin/code.cmd", fmt::format("#!/bin/sh\n/bin/sleep 60 &\necho $! > '{0}.helper'\necho $$ > '{0}.cli'\n"
                                        "exec /bin/sleep 60\n",
                                        pids));
  ASSERT_TRUE(fs::set_mode(tree.path("bin/code.cmd"), 0755));
  auto child = env.start({"backup", tree.text("work")});
  // Once both ids are on disk the listing is under way and the helper is running, so the interrupt
  // arrives at the right moment.
  const auto cli = pid_in(tree.path("pids.cli"));
  const auto helper = pid_in(tree.path("pids.helper"));
  ASSERT_TRUE(cli && helper);
  ASSERT_TRUE(send_ctrl_c(child));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 130);
  // Both results are taken before the cleanup below, which would otherwise make the processes end
  // by itself.
  const bool cli_ended = ended_within(*cli, std::chrono::seconds(10));
  const bool helper_ended = ended_within(*helper, std::chrono::seconds(10));
  // Kills whatever is left, so that a failing test does not leave sleeping processes behind. For
  // processes that have ended the command fails, and its result is ignored.
  for (const auto pid : {*cli, *helper}) {
    platform::process::SpawnOptions kill;
    kill.argv = {"kill", "-9", std::to_string(pid)};
    kill.search_path = true;
    kill.stderr_mode = platform::process::Stdio::Null;
    (void)platform::process::run(kill);
  }
  EXPECT_TRUE(cli_ended) << "the editor's command line still runs";
  EXPECT_TRUE(helper_ended) << "what the editor's command line started still runs";
}

TEST_F(BackupProgram, CtrlCDuringTheUploadKeepsTheFileForAResume) {
  tree.file("work/big.bin", random_bytes(20u << 20));
  // The second part hangs, so that the interrupt comes while the upload is under way.
  server.add_fault({{"endpoint", "part"}, {"part", 2}, {"delay_ms", 20000}});
  auto child = env.start({"backup", tree.text("work"), "--yes"});
  std::string out;
  std::string err;
  // Waiting for this text ensures that the code line before it has been read in full.
  ASSERT_TRUE(read_until(child, false, out, "Looking at your folders")) << out;
  const std::string code = code_in(out);
  ASSERT_TRUE(read_until(child, true, err, "\rUploading")) << err;
  // Part 1 is stored and recorded before part 2 is sent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Counts requests that reached the server and does not wait for their answers. The pause after
  // the loop gives the program time to save part 1 to its state.
  while (server.count_requests("part") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(send_ctrl_c(child));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 130);
  err += read_rest(child, true);
  // The message carries the literal text <CODE> and not the code itself, unlike the one after a
  // failed upload.
  EXPECT_TRUE(err.ends_with("\nInterrupted. Run `carrivo backup --code <CODE>` to resume.\n")) << err;
  const std::string id = lookup_id_of(code);
  // Compared with an interrupt during the review, the packed file now stays, since part of it is
  // already on the server. The lock is removed in both cases.
  EXPECT_EQ(pending_names(), std::vector<std::string>{id + ".blob"});
  ASSERT_EQ(state().resume.size(), 1u);

  // Without this the resumed run would meet the same delay at part 2.
  server.clear_faults();
  const auto r = backup({"--code", code});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Resuming upload: 1 of 3 parts already sent\n")) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code).at("work/big.bin").size(), 20u << 20);
}

TEST_F(BackupProgram, AKilledUploadResumesAtOnce) {
  tree.file("work/big.bin", random_bytes(20u << 20));
  server.add_fault({{"endpoint", "part"}, {"part", 2}, {"delay_ms", 20000}});
  auto child = env.start({"backup", tree.text("work"), "--yes"});
  std::string out;
  ASSERT_TRUE(read_until(child, false, out, "Looking at your folders")) << out;
  const std::string code = code_in(out);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // At least one part has to be on its way before the kill, and the short pause below leaves time
  // to record it; otherwise the resume would report fewer parts sent.
  while (server.count_requests("part") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Killed like a crash or a closed console: no handler runs and the lock stays behind.
  ASSERT_TRUE(child.kill());
  ASSERT_TRUE(child.wait());
  const std::string id = lookup_id_of(code);
  // Unlike after an interrupt the lock is still there, because the killed process had no chance to
  // remove it.
  EXPECT_EQ(pending_names(), (std::vector<std::string>{id + ".blob", id + ".lock"}));

  server.clear_faults();
  // The lock is only moments old, yet the run is not refused: the process that it belongs to is
  // dead. A lock just as fresh from a living process would stop it.
  const auto r = backup({"--code", code});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Resuming upload: 1 of 3 parts already sent\n")) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code).at("work/big.bin").size(), 20u << 20);
  // The resumed run removed its own files and the lock left by the killed one.
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
}

TEST_F(BackupProgram, ALockTakenOverDuringTheReviewStopsTheUploadAndLeavesTheOtherRunsFiles) {
  tree.file("work/a.txt", "alpha");
  auto child = env.start({"backup", tree.text("work")});
  std::string out;
  // The program holds its lock at this point and waits, so the lock can be replaced under it.
  ASSERT_TRUE(read_until(child, false, out, "Back up the ticked items? [Y/n/e] ")) << out;
  const std::string id = lookup_id_of(code_in(out));
  const std::string theirs = "pid 999999999 time 2026-01-01T00:00:00Z\n";
  write_text(pending() / (id + ".lock"), theirs);
  const std::string yes = "y\n";
  ASSERT_TRUE(child.write_stdin({reinterpret_cast<const std::uint8_t*>(yes.data()), yes.size()}));
  child.close_stdin();
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  // The program looks at the lock again after the answer and before it opens an upload, and stops
  // when the content is no longer its own.
  EXPECT_TRUE(read_rest(child, true).ends_with("Error: the lock for this code was taken over by another run; stopping\n"));
  // The cleanup must not remove a lock that now belongs to another run.
  EXPECT_EQ(*fs::read_file(pending() / (id + ".lock")), theirs);
  // The pending file may be the other run's now: it is left alone (a later sweep takes it once stale).
  EXPECT_EQ(pending_names(), (std::vector<std::string>{id + ".blob", id + ".lock"}));
  EXPECT_EQ(server.count_requests("create"), 0u);
}

TEST_F(BackupProgram, TheSummaryNamesFilesThatCouldNotBeRead) {
  tree.file("work/a.txt", "alpha");
  // Seven files, because the summary names five warnings of an item and only counts the others.
  for (int i = 1; i <= 7; ++i) tree.file(fmt::format("work/gone{}.txt", i), "locked");
  auto child = env.start({"backup", tree.text("work")});
  std::string out;
  ASSERT_TRUE(read_until(child, false, out, "Back up the ticked items? [Y/n/e] ")) << out;
  // Listed by the scan, unreadable when packed: as a file another program keeps locked.
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(fs::remove_file(tree.path(fmt::format("work/gone{}.txt", i))));
  const std::string yes = "y\n";
  ASSERT_TRUE(child.write_stdin({reinterpret_cast<const std::uint8_t*>(yes.data()), yes.size()}));
  child.close_stdin();
  // Continues the text collected up to the question, so the code is still at its start for
  // code_in.
  out += read_rest(child, false);
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << read_rest(child, true);
  const std::size_t warnings = out.find("\nWarnings:\n");
  ASSERT_NE(warnings, std::string::npos) << out;
  // The search position moves forward with each hit, so the five files have to appear in this
  // order.
  std::size_t at = warnings;
  for (int i = 1; i <= 5; ++i) {
    at = out.find(fmt::format("\n  work: unreadable file gone{}.txt: ", i), at);
    ASSERT_NE(at, std::string::npos) << i << out;
  }
  EXPECT_TRUE(out.ends_with("\n  work: 2 more warnings raised while packing\n")) << out;
  // The files that could not be read are left out and the rest is stored; the run still ends with
  // exit code 0.
  EXPECT_EQ(read_back(server.base_url(), code_in(out)), (Files{{"work/a.txt", "alpha"}}));
}

TEST_F(BackupProgram, UpdateComparesTheExtensionListsByContent) {
  tree.file("work/a.txt", "alpha");
  // The name of this folder is what ends up as a line in the stored list file, and LOCALAPPDATA
  // below leads the program to it.
  tree.dir("local/Zed/extensions/installed/html");
  env.set("LOCALAPPDATA", tree.text("local"));
  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string code = code_in(r.out);
  // The list file is written again a second or more later, with the same content.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r = backup({"--code", code, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The list has a new modification time but the same text, so an update must not report it as
  // changed.
  EXPECT_NE(r.out.find("  configs/extensions: 0 added, 0 changed, 0 removed\n"), std::string::npos) << r.out;
  // Another extension of a name just as long: same size, other content.
  ASSERT_TRUE(fs::rename_no_replace(tree.path("local/Zed/extensions/installed/html"),
                                    tree.path("local/Zed/extensions/installed/toml")));
  r = backup({"--code", code, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // html and toml both have four letters, so the size of the list stays the same and only its
  // content shows the change.
  EXPECT_NE(r.out.find("  configs/extensions: 0 added, 1 changed, 0 removed\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code).at("configs/extensions/zed.txt"), "toml\n");
}

// A repository with work at every stage, backed up by the binary and restored by it into a new
// folder: the rebuilt repository is the same as the original, seen through git.
class BackupRestoreRepository : public BackupProgram {
 protected:
  BackupRestoreRepository() {
    env.set("CARRIVO_TEST_ALLOW_FILE_REMOTE", "1");
    // Keeps the system-wide git configuration of the machine out of both the test's commands and
    // the program's.
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    // These go into the environment, so the git commands of this fixture and those started by the
    // program find the same identity.
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env.set(v, "t");
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env.set(v, "t@example.invalid");
  }
  std::string git(const fs::Path& dir, std::vector<std::string> args) const {
    // Without this setting git prints names with unusual characters as quoted escapes, which could
    // not be used as paths afterwards.
    std::vector<std::string> argv{"git", "-C", fs::path_to_utf8(dir), "-c", "core.quotepath=off"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs in the program's environment and not through git_in, so that the original and the
    // restored repository are seen with the same configuration.
    const auto r = env.run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << fmt::format("{}", fmt::join(argv, " ")) << ": " << r.err;
    return r.out;
  }
  // What the comparison looks at, by name: HEAD, branches and tags with their commits, the index,
  // both diffs, and the untracked files with their bytes.
  std::map<std::string, std::string> seen(const fs::Path& repo) const {
    // Each value is the output of one git command, so two repositories are equal when the maps
    // are. The branch entry needs HEAD to be on a branch. For an annotated tag %(*objectname) adds
    // the commit it points to, and it is empty for other references.
    std::map<std::string, std::string> s{
        {"HEAD", git(repo, {"rev-parse", "HEAD"})},
        {"branch", git(repo, {"symbolic-ref", "HEAD"})},
        {"refs", git(repo, {"for-each-ref", "--format=%(refname) %(objectname) %(*objectname)", "refs/heads",
                            "refs/tags"})},
        {"index", git(repo, {"ls-files", "--stage"})},
        {"staged", git(repo, {"diff", "--cached"})},
        {"unstaged", git(repo, {"diff"})},
        {"status", git(repo, {"status", "--porcelain"})},
    };
    const std::string untracked = git(repo, {"ls-files", "--others", "--exclude-standard"});
    s["untracked"] = untracked;
    // Takes the listing apart at its line feeds, one name at a time, so names with spaces such as
    // "sub dir/deep.txt" stay whole.
    for (std::size_t start = 0, end; (end = untracked.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string rel = untracked.substr(start, end - start);
      // The prefix keeps a file name from clashing with the entries above. A file that cannot be
      // read gets a fixed text, so it does not compare equal to one with content.
      s["untracked " + rel] = fs::read_file(repo / fs::path_from_utf8(rel)).value_or("(unreadable)");
    }
    return s;
  }
};

TEST_F(BackupRestoreRepository, ComesBackWithItsUnpushedCommitsAndEveryKindOfWork) {
  const fs::Path repo = tree.path("work/app");
  tree.dir("work/app");
  // A bare repository next to work plays the remote; it is not part of the folder that is backed
  // up.
  git(tree.root(), {"init", "-q", "--bare", "remote.git"});
  git(repo, {"init", "-q", "-b", "main"});
  tree.file("work/app/a.txt", "one\n");
  tree.file("work/app/b.txt", "bee\n");
  git(repo, {"add", "a.txt", "b.txt"});
  git(repo, {"commit", "-q", "-m", "pushed"});
  git(repo, {"remote", "add", "origin", tree.text("remote.git")});
  // Only the first commit reaches the remote. What is committed from here on exists in this
  // repository alone, so a restore can get it only from the backup.
  git(repo, {"push", "-q", "-u", "origin", "main"});
  git(repo, {"tag", "v1"});
  tree.file("work/app/a.txt", "two\n");
  git(repo, {"commit", "-q", "-am", "never pushed"});
  // An annotated tag is an object of its own, unlike v1, which is just a name for a commit; both
  // kinds must come back.
  git(repo, {"tag", "-a", "-m", "release", "v2"});
  git(repo, {"checkout", "-q", "-b", "topic"});
  tree.file("work/app/topic.txt", "topic\n");
  git(repo, {"add", "topic.txt"});
  git(repo, {"commit", "-q", "-m", "on topic"});
  git(repo, {"checkout", "-q", "main"});
  // Staged, then changed again on top; an unstaged change; a new staged file; untracked files.
  tree.file("work/app/a.txt", "three\n");
  tree.file("work/app/new.txt", "new\n");
  git(repo, {"add", "a.txt", "new.txt"});
  // a.txt now has three versions: "two" in the last commit, "three" in the index and "four" in the
  // folder. The staged and the unstaged diff both have something to show.
  tree.file("work/app/a.txt", "four\n");
  tree.file("work/app/b.txt", "bee changed\n");
  tree.file("work/app/loose.txt", "loose\n");
  tree.file("work/app/sub dir/deep.txt", "deep\n");
  // Taken before the backup, so the final comparison would also reveal a change the backup itself
  // made to what it copied.
  const auto before = seen(repo);

  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string code = code_in(r.out);
  const fs::Path target = tree.path("elsewhere");
  r = env.run({"restore", code, "--target", fs::path_to_utf8(target), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The repository lands directly under the target by its own name, without the work folder it was
  // in.
  const fs::Path restored = target / "app";
  EXPECT_NE(r.out.find(fmt::format("  repos/app  ->  {}\n", fs::path_to_utf8(restored))), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  app: restored; branch main at "), std::string::npos) << r.out;
  // A difference in references, index, diffs, status or the content of an untracked file makes
  // this fail.
  EXPECT_EQ(seen(restored), before);
  // Newest first, and without "on topic": that commit belongs to the other branch.
  EXPECT_EQ(git(restored, {"log", "--format=%s", "main"}), "never pushed\npushed\n");
}

}  // namespace
}  // namespace carrivo::testing
