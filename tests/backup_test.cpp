// carrivo backup as a user runs it: the built binary against a real carrivo-server, with its own
// configuration, home and temp folders and a PATH that holds only git; stored backups are read back
// through the project's own stream reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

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

// Compared byte for byte right after the code line, so a change of the program's wording or of its
// blank line has to be made here as well.
constexpr std::string_view kCodeIntro =
    "This code is the only thing needed to restore this backup. It cannot be recovered.\n"
    "Write it down now, before anything else.\n\n";

// Spends one 64-bit random value on eight bytes, low byte first; the inner bound cuts the last
// value short, so for n = 10 the second one gives two bytes. Two calls give different content of
// the same size, which the update tests use to rewrite a file without changing its length.
std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t r = platform::thread_random_u64();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(r >> (8 * j));
  }
  return s;
}

kdf::Keys keys_of_code(const std::string& code) {
  auto parsed = code::parse_code(code);
  EXPECT_TRUE(parsed);
  auto keys = kdf::derive_keys(*parsed);
  EXPECT_TRUE(keys);
  return std::move(*keys);
}

// Every file of the stored backup, "item/path" -> bytes, read through the stream reader.
Files read_back(const std::string& url, const std::string& code) {
  // The printed code is enough to read a backup: the keys derived from it hold the lookup id that
  // names it on the server, and the stream keys come from the same set.
  const kdf::Keys keys = keys_of_code(code);
  const stream::StreamKeys skeys = stream::stream_keys(keys);
  const client::ServerClient c = test_client(url);
  auto opened = client::fetch_stored_manifest(c, keys.lookup_id, skeys);
  if (!opened) {
    ADD_FAILURE() << "cannot read the stored manifest";
    return {};
  }
  auto m = manifest::parse_manifest_json(opened->manifest_json);
  EXPECT_TRUE(m);
  client::RemoteBackup remote = client::new_remote_backup(c, keys.lookup_id);
  auto archive = client::read_remote_archive(remote, skeys, m->archive_len);
  EXPECT_TRUE(archive);
  Files files;
  for (const auto& item : m->items) {
    for (const auto& e : item.entries) {
      // Just files have their bytes compared; for them the offset and size are dereferenced below,
      // so other kinds of entry must be passed over first.
      if (e.t != manifest::EntryKind::File) continue;
      // The offset counts from the start of the whole archive, not of the item, so one buffer
      // serves all items. Item "work" with entry "sub/b.txt" becomes "work/sub/b.txt".
      files[item.name + "/" + e.p] = std::string(archive->begin() + static_cast<std::ptrdiff_t>(*e.off),
                                                 archive->begin() + static_cast<std::ptrdiff_t>(*e.off + *e.size));
    }
  }
  return files;
}

// Doubles as a check: output without a well-formed code line fails the test even where the caller
// drops the result. The failure does not stop the test, which goes on with an empty code.
std::string code_in(const std::string& out) {
  std::smatch m;
  static const std::regex code_line("^Your code: ([0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4})\n");
  if (!std::regex_search(out, m, code_line)) {
    ADD_FAILURE() << "no code first in:\n" << out;
    return {};
  }
  return m[1];
}

// Gives a test its own server, program environment and folder tree, since GoogleTest builds a new
// fixture object for each test. Within one test the runs share them, so the state file, remembered
// folders and stored backups of one run are what the next one finds. The members are built before
// the constructor body, which needs the server's address and the tree.
class BackupProgram : public ::testing::Test {
 protected:
  BackupProgram() {
    env.set("CARRIVO_URL", server.base_url());
    // Only git on PATH: no editor command line, nothing else of this machine.
    tree.dir("bin");
    // On Windows, or where git is not at this path, the folder stays empty and the program finds
    // no git through PATH.
    if (!test::kWindows && !fs::is_missing("/usr/bin/git")) tree.link("bin/git", "/usr/bin/git");
    env.set("PATH", tree.text("bin"));
  }

  // Builds the key as the program prints it for a folder item, from the normalized path, so that
  // tests can compare it with the review list and with the remembered exclusions.
  std::string key_of(std::string_view rel) const {
    return "folder:" + fs::path_to_utf8(paths::normalize_path(tree.path(rel)));
  }
  fs::Path pending() const { return env.config_dir() / "pending"; }
  // A missing state file reads as an empty object. A test can therefore ask for "nothing
  // remembered" without caring whether the run wrote a file at all; a file that does not parse
  // fails the test.
  state::State state() const {
    auto st = state::parse_state(fs::read_file(env.config_dir() / "state.json").value_or("{}"));
    EXPECT_TRUE(st);
    return st.value_or(state::State{});
  }
  // What the pending folder holds, by name.
  std::vector<std::string> pending_names() const {
    // A pending folder that cannot be listed gives the same empty result as an empty one, so
    // "nothing left behind" also holds when the folder was not created. Sorting makes the
    // comparison independent of listing order, and puts a code's .blob before its .lock.
    std::vector<std::string> names;
    if (auto entries = fs::list_dir(pending())) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Replaces the whole state, so a test that wants to keep what earlier runs remembered has to
  // read it with state(), change that and write it back. The assertion needs a void function and
  // leaves just this one, not the calling test.
  void write_state(const state::State& st) const {
    auto text = state::serialize_state(st);
    ASSERT_TRUE(text);
    write_text(env.config_dir() / "state.json", *text);
  }
  // Runs the program to its end with the given text as its answers. Tests that must act while it
  // is still running start a child through env.start instead.
  ProgramResult backup(std::vector<std::string> args, std::string_view input = {}) const {
    args.insert(args.begin(), "backup");
    return env.run(args, input);
  }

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
  // Anchored at the start: the code comes out before the folders are even looked at. The tests
  // that interrupt or kill an upload depend on this, as they take the code from output read that
  // early.
  EXPECT_TRUE(r.out.starts_with(fmt::format("Your code: {}\n{}Looking at your folders and settings...\n", code,
                                            kCodeIntro)))
      << r.out;
  // Nine bytes in "work" and one in "notes" both round to 0.0 MiB. The items appear in the order
  // in which the folders were given.
  const std::string tail = fmt::format("\nBackup complete.\nYour code: {}\nSize: 0.0 MiB\nItems:\n"
                                       "  work (0.0 MiB)\n  notes (0.0 MiB)\n",
                                       code);
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  // Progress goes to standard error, where a carriage return redraws the line, so standard output
  // can be compared to the byte without it.
  EXPECT_TRUE(r.err.starts_with("Packing and encrypting...\n\rUploading ")) << r.err;
  EXPECT_NE(r.err.find("\rUploading 100.0%  "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("   \n")) << r.err;

  EXPECT_EQ(read_back(server.base_url(), code),
            (Files{{"work/a.txt", "alpha"}, {"work/sub/b.txt", "beta"}, {"notes/n.md", "n"}}));
  const state::State st = state();
  EXPECT_EQ(st.folders, (std::vector<std::string>{tree.text("work"), tree.text("notes")}));
  EXPECT_TRUE(st.excluded.empty());
  EXPECT_TRUE(st.last_backup);
  // A resume record belongs to an unfinished upload; after a finished one it has to be gone, or a
  // later run with this code would try to continue it.
  EXPECT_TRUE(st.resume.empty());
  // No lock, pending file or working folder is left behind.
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
}

TEST_F(BackupProgram, RepositoriesInsideAFolderAreStoredAsRepositoryItems) {
  CARRIVO_SKIP_ON_WINDOWS("the Linux git cannot be driven from a Windows process");
  tree.file("work/app/main.c", "int main;\n");
  tree.file("work/readme.txt", "hi");
  // The identity is passed with the command, so the commit does not depend on a git configuration
  // of the machine. A failing assertion returns from the lambda only; the test itself would go on.
  const auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", tree.text("work/app"), "-c", "user.name=t", "-c",
                               "user.email=t@example.org"});
    platform::process::SpawnOptions o;
    o.argv = args;
    o.stdout_mode = platform::process::Stdio::Null;
    o.stderr_mode = platform::process::Stdio::Null;
    auto r = platform::process::run(o);
    ASSERT_TRUE(r && r->status.success()) << args.back();
  };
  git({"init", "-q"});
  git({"add", "main.c"});
  git({"commit", "-q", "-m", "one"});
  // Written after the commit and not added, so git does not hold it. It has to turn up as a loose
  // file under "repos-files", while the committed main.c must not appear among the files of
  // "work".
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

TEST_F(BackupProgram, HistoryIsOffUnlessAskedForAndItsRememberedKeyWaitsQuietly) {
  tree.file("work/a.txt", "alpha");
  // Exactly 1 MiB (1024 * 1024 bytes), which makes the "about 1.0 MiB found" below a fixed text.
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
  EXPECT_EQ(r.out.find("no longer present"), std::string::npos) << r.out;
  EXPECT_EQ(state().excluded, std::vector<std::string>{"history:claude"});
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}}));

  // With --history the item is found, still left out by the remembered key, and ticked by --include.
  r = backup({tree.text("work"), "--history", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[ ]  2. "), std::string::npos) << r.out;
  // One file is a.txt: showing the history item in the list is not enough to store it while its
  // key is remembered as left out.
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)).size(), 1u);
  r = backup({tree.text("work"), "--history", "--include", "history:claude", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Files stored = read_back(server.base_url(), code_in(r.out));
  EXPECT_EQ(stored.at("history/claude/p/chat.jsonl").size(), 1048576u);
  // Ticking the item again also drops its key, so the choice lasts beyond this run.
  EXPECT_TRUE(state().excluded.empty());
}

TEST_F(BackupProgram, DeclinedReviewUploadsNothing) {
  tree.file("work/a.txt", "alpha");
  // The empty string is the end of input with no answer at all, and counts as a no. It differs
  // from a bare Enter, which takes the capital Y of the prompt; the edit test below ends its input
  // that way.
  for (const std::string_view answer : {"n\n", "No\n", ""}) {
    const auto r = backup({tree.text("work")}, answer);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Called for its check alone: the code has to be printed even when it ends up unused.
    code_in(r.out);
    EXPECT_TRUE(
        r.out.ends_with("Back up the ticked items? [Y/n/e] Nothing was uploaded. The code above was not used.\n"))
        << r.out;
    // Declining is a normal outcome, so there is neither an error text nor a failing exit code.
    EXPECT_EQ(r.err, "");
  }
  // Counted after the three runs together, so none of them may have opened an upload.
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
  // The number given to --exclude refers to this list, where items are counted from 1 in the order
  // of the folders; a left-out item stays listed with an empty box.
  EXPECT_NE(r.out.find(fmt::format("[ ]  2. notes (folder) 1 files, 0.0 MiB   key: {}\n", key_of("notes"))),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(state().excluded.empty());

  // Excluded by key, stored without it, and remembered.
  r = backup({work, notes, "--exclude", key_of("notes"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}}));
  // The key is remembered, not the number, because numbers shift with the folders of a run.
  EXPECT_EQ(state().excluded, std::vector<std::string>{key_of("notes")});

  // The remembered folders and choice hold without being given again.
  r = backup({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}}));

  // An unknown reference stops everything and lists the keys.
  r = backup({"--exclude", "99", "--include", "x"}, "");
  EXPECT_EQ(r.exit_code, 1);
  // References to include are named before those to exclude, whatever their order on the command
  // line: hence "x, 99" for --exclude 99 --include x. Though "notes" is left out at this point,
  // its key is listed as valid.
  EXPECT_EQ(r.err, fmt::format("Error: no item matches x, 99; nothing was uploaded. Valid keys:\n  1. {}\n  2. {}\n",
                               key_of("work"), key_of("notes")));

  // --include ticks the item again and forgets its key; a key whose item is gone is only forgotten.
  state::State st = state();
  // Added to the state as it stands, which still holds the key of "notes" from the runs before, so
  // the next run has one key with an item and one without.
  st.excluded.push_back("folder:/nowhere/gone");
  write_state(st);
  // The second key is typed in another case and with a slash at its end, yet it finds the
  // remembered one, and the program prints the remembered spelling.
  r = backup({"--include", "2", "--include", "FOLDER:/nowhere/gone/", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("forgot folder:/nowhere/gone\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}, {"notes/n.md", "n"}}));
  EXPECT_TRUE(state().excluded.empty());

  // --reset-excluded ticks everything left out before; only this run's choices are remembered.
  r = backup({"--exclude", "1", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(state().excluded, std::vector<std::string>{key_of("work")});
  // "work" was left out by the run before and "notes" is left out now. Without the reset both
  // would be unticked and there would be nothing to upload.
  r = backup({"--reset-excluded", "--exclude", "2", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_back(server.base_url(), code_in(r.out)), (Files{{"work/a.txt", "alpha"}}));
  EXPECT_EQ(state().excluded, std::vector<std::string>{key_of("notes")});
}

TEST_F(BackupProgram, EditLoopUnticksTicksAndIgnoresUnknownReferences) {
  tree.file("work/a.txt", "alpha");
  tree.file("notes/n.md", "n");
  // The run starts with "work" unticked. "E" opens the edit, showing that case does not matter;
  // the next line unticks 2, ticks 1 and names an unknown x; the empty line then accepts the
  // changed list. The outcome is the reverse of the ticks at the start.
  const auto r = backup({tree.text("work"), tree.text("notes"), "--exclude", "1"}, "E\n2, +1, x\n\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The answers come from a pipe and are not echoed, so no line break follows a prompt and the
  // next text continues on the same line.
  const std::string edit = "Back up the ticked items? [Y/n/e] (Prefix with + to tick an item again, for example +3.)\n"
                           "Numbers to leave out (comma separated):No item matches x; ignored.\n\n";
  const auto at = r.out.find(edit);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Searched from the edit onwards, because the list was also printed before it with the opposite
  // ticks; a search from the start could not tell which list it had found.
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
  // --yes answers the question but does not make an empty backup acceptable. Ending with nothing
  // to do still counts as success.
  const auto r = backup({tree.text("work"), "--exclude", "1", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Nothing is ticked.\nNothing was uploaded. The code above was not used.\n")) << r.out;
  EXPECT_EQ(server.count_requests("create"), 0u);
}

TEST_F(BackupProgram, MissingFolders) {
  auto r = backup({tree.text("absent"), "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: {} is not a folder; nothing was uploaded\n", tree.text("absent")));
  // The failed run before must not have remembered its folder. If it had, this run would complain
  // about a remembered folder instead of finding none.
  r = backup({"--yes"});
  EXPECT_EQ(r.err, "Error: no folders given and none remembered; run `carrivo backup <FOLDER>...`\n");
  state::State st;
  st.folders = {tree.text("gone")};
  write_state(st);
  r = backup({"--yes"});
  // The folder is named twice, the second time inside a command ready to be copied, in quotes so
  // that a path with spaces stays one argument.
  EXPECT_EQ(r.err, fmt::format("Error: the remembered folder {0} is gone or not a folder; nothing was uploaded. To "
                               "forget it run `carrivo backup --forget \"{0}\"`\n",
                               tree.text("gone")));
  EXPECT_EQ(server.count_requests("create"), 0u);
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
}

TEST_F(BackupProgram, ForgetDropsRememberedFoldersWithoutTheServer) {
  state::State st;
  st.folders = {tree.text("Work"), tree.text("other")};
  write_state(st);
  // Differs from the remembered "Work" in case and by the slash at its end, and still matches it.
  // The messages repeat the path as typed. Neither folder is created here: forgetting goes by the
  // path, so it also works for a folder that is gone.
  const std::string typed = tree.text("work") + "/";
  auto r = backup({"--forget", typed});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Forgot folder {}\n", typed));
  EXPECT_EQ(state().folders, std::vector<std::string>{tree.text("other")});
  r = backup({"--forget", typed});
  EXPECT_EQ(r.out, fmt::format("Folder {} was not in the remembered list.\n", typed));
  // Refused although --yes would change nothing here: --forget is a command of its own and takes
  // no other option.
  r = backup({"--forget", typed, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: combine --forget only with nothing else\n");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(BackupProgram, FreshLockRefusesAndAStaleOneIsTakenOver) {
  tree.file("work/a.txt", "alpha");
  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string code = code_in(r.out);
  const fs::Path lock = pending() / fmt::format("{}.lock", lookup_id_of(code));
  // Another run that is still alive: this test's own process.
  const std::string theirs = fmt::format("pid {} time 2026-01-01T00:00:00Z\n", platform::current_pid());
  write_text(lock, theirs);
  // The lock's age is its modification time; the time written inside stays the same throughout.
  // One minute counts as fresh and, further down, two hours (7200 s) as stale.
  ASSERT_TRUE(fs::set_mtime(lock, time::now_unix_seconds_clamped() - 60));
  r = backup({"--code", code, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: another carrivo run appears to be using this code (lock file: {}). If no other "
                               "carrivo run is active, delete this file and try again.\n",
                               fs::path_to_utf8(lock)));
  // A refused run must leave the other run's lock exactly as it was.
  EXPECT_EQ(*fs::read_file(lock), theirs);

  // The process named in the lock is still alive, so it is the age alone that lets this run take
  // over.
  ASSERT_TRUE(fs::set_mtime(lock, time::now_unix_seconds_clamped() - 7200));
  tree.file("work/b.txt", "beta");
  r = backup({"--code", code, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_missing(lock));
  // No folder was given, so the remembered "work" is scanned again; b.txt is the one difference
  // from the stored backup.
  EXPECT_NE(r.out.find("  work: 1 added, 0 changed, 0 removed\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code), (Files{{"work/a.txt", "alpha"}, {"work/b.txt", "beta"}}));
}

TEST_F(BackupProgram, UpdateComparesRefusesAndAsks) {
  // 600000 bytes are 0.57 MiB, shown as 0.6 MiB below, and large enough for the later four-byte
  // file to fall under the 20% limit.
  tree.file("work/a.txt", random_bytes(600000));
  tree.file("notes/n.md", "n");
  auto r = backup({tree.text("work"), tree.text("notes"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string code = code_in(r.out);

  // An item of the stored backup would be lost.
  r = backup({tree.text("work"), "--code", code, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  // Compared from the refusal onwards, since progress text may come before it. --yes does not get
  // past this check; that takes --force.
  EXPECT_EQ(r.err.substr(r.err.find("Refusing")),
            "Refusing to update: the new backup lacks item(s) the stored one has: notes.\n"
            "Error: nothing was changed; check the folders, or use --force to update anyway\n");
  EXPECT_NE(r.out.find("  notes: item no longer included, 1 removed\n"), std::string::npos) << r.out;
  EXPECT_EQ(server.count_requests("update"), 0u);
  EXPECT_EQ(pending_names(), std::vector<std::string>{});

  // Not confirmed: unchanged, exit 0.
  tree.file("work/a.txt", random_bytes(600000));  // same size, rewritten at another time
  // Sets the time explicitly, as both writes could otherwise fall within the same second and the
  // file, with its size unchanged, might pass for the old one.
  ASSERT_TRUE(fs::set_mtime(tree.path("work/a.txt"), 1700000000));
  // Two answers to two questions: Enter accepts the review, whose default is yes, and "n" declines
  // the replacement, whose default is no.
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
  // The comparison is still with the first backup, because the two runs in between changed
  // nothing: 5 bytes of files against 600001.
  r = backup({"--code", code, "--yes"});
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
  // The refused and declined runs did not count: the creation was generation 1 and this is the
  // first update to go through.
  EXPECT_NE(r.out.find("(generation 2)\nItems:\n  work (0.0 MiB)\n  notes (0.0 MiB)\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code), (Files{{"work/a.txt", "tiny"}, {"notes/n.md", "n"}}));

  // A code with no backup and nothing to resume.
  r = backup({"--code", "MNPQ-4715-VW2R-H6JT", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no backup with this code and nothing to resume; run without --code to create a new backup\n");
}

TEST_F(BackupProgram, InterruptedUploadsResumeWithTheMissingPartsOnly) {
  tree.file("work/big.bin", random_bytes(20u << 20));  // three 8 MiB parts once encrypted
  // With times at -1 the fault does not wear off, so retries of part 2 fail too and part 1 is the
  // one part that gets stored.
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
  // The encrypted file stays for the resume, since its remaining parts are sent from it, but the
  // lock is gone: the run ended in an orderly way.
  EXPECT_EQ(pending_names(), std::vector<std::string>{id + ".blob"});
  ASSERT_EQ(state().resume.size(), 1u);

  server.clear_faults();
  // Forgets the requests of the failed run, so that the count of two below stands for parts 2 and
  // 3 of this one.
  server.clear_requests();
  // The folder does not exist, which would stop a fresh backup. A resume sends what was already
  // packed, so it neither scans folders nor asks for a review, and needs no --yes.
  r = backup({tree.text("elsewhere"), "--code", code});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Resuming upload: 1 of 3 parts already sent\n"
                                "(The folders you gave are ignored while resuming.)\n"))
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("\nBackup complete.\nYour code: {}\nSize: ", code)), std::string::npos);
  // Finishing an interrupted creation does not count as an update.
  EXPECT_TRUE(r.out.ends_with("(generation 1)\n")) << r.out;
  EXPECT_EQ(r.out.find("Verified"), std::string::npos);  // a resumed new backup is not verified
  EXPECT_EQ(server.count_requests("part"), 2u);
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
  EXPECT_TRUE(state().resume.empty());
  EXPECT_EQ(read_back(server.base_url(), code).at("work/big.bin").size(), 20u << 20);

  // An interrupted update resumes too, and is verified. The resumed run recorded no folders.
  EXPECT_TRUE(state().folders.empty());
  tree.file("work/big.bin", random_bytes(20u << 20));
  // Parts 1 and 2 get through this time, hence "2 of 3" on the resume. The folder has to be given
  // again below, as none is remembered.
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
  // Unlike a failing part, this refusal cannot be cured by sending the same file again under the
  // same code. The file and the resume record must therefore go, and no advice to resume may be
  // printed.
  server.add_fault({{"endpoint", "create"},
                    {"status", 409},
                    {"content_type", "application/json"},
                    {"body", R"({"error":"exists","message":"a backup with this id already exists"})"}});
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
  tree.file("work/a.bin", random_bytes(9u << 20));  // two parts
  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string code = code_in(r.out);
  tree.file("work/a.bin", random_bytes(9u << 20));
  // 9 MiB make one full part of 8 MiB and a small second one; failing the second leaves a started
  // update with one part sent.
  server.add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 500}, {"times", -1}});
  r = backup({"--code", code, "--yes"});
  ASSERT_EQ(r.exit_code, 1);
  ASSERT_EQ(state().resume.size(), 1u);

  server.clear_faults();
  // Without a part number the fault applies to whichever part the resume sends, and its 404 plays
  // a server that no longer knows the upload session.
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
  // Record and file are both dropped: starting over on its own would replace the stored backup
  // without the review that the message asks for.
  EXPECT_TRUE(state().resume.empty());
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
  // The requests were not cleared in between, so this count spans the whole test.
  EXPECT_EQ(server.count_requests("update"), 1u);  // only the first, interrupted one
}

TEST_F(BackupProgram, AnInterruptedNewBackupWhoseFileIsGoneHasNothingToResume) {
  tree.file("work/a.bin", random_bytes(9u << 20));
  server.add_fault({{"endpoint", "part"}, {"part", 2}, {"status", 500}, {"times", -1}});
  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 1);
  const std::string code = code_in(r.out);
  // Takes away the file but leaves the resume record in the state, so the next run meets a record
  // with nothing to send.
  ASSERT_TRUE(fs::remove_file(pending() / (lookup_id_of(code) + ".blob")));
  server.clear_faults();
  r = backup({"--code", code, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no backup with this code and nothing to resume; run without --code to create a new backup\n");
  EXPECT_TRUE(state().resume.empty());  // the start-up sweep dropped the record of the missing file
}

// Reads the child's standard output (or error) into `seen` until it holds `marker`.
bool read_until(platform::process::Child& child, bool from_stderr, std::string& seen, std::string_view marker) {
  // Returns false when the time is up, on a read error or when the output ends before the marker.
  // A read may bring more than the marker, so the text after it is kept in the buffer too and the
  // caller must not expect to read it again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint8_t buf[4096];
  while (seen.find(marker) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    auto n = from_stderr ? child.read_stderr(buf, std::chrono::milliseconds(200))
                         : child.read_stdout(buf, std::chrono::milliseconds(200));
    if (!n) {
      // The short read timeout just brings the loop back to its deadline check; a quiet child is
      // not a failure until the 60 seconds are over.
      if (n.error().kind == platform::IoKind::TimedOut) continue;
      return false;
    }
    if (*n == 0) return false;
    seen.append(reinterpret_cast<const char*>(buf), *n);
  }
  return true;
}

// Collects output until the stream ends. A read error or 30 seconds without data ends it as well,
// and what has arrived until then is returned, so a caller sees a cut-off text and no separate
// failure.
std::string read_rest(platform::process::Child& child, bool from_stderr) {
  std::string rest;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = from_stderr ? child.read_stderr(buf, std::chrono::seconds(30)) : child.read_stdout(buf, std::chrono::seconds(30));
    if (!n || *n == 0) return rest;
    rest.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST_F(BackupProgram, CtrlCDuringTheReviewLeavesNothingBehind) {
  tree.file("work/a.txt", "alpha");
  auto child = env.start({"backup", tree.text("work")}, /*console_input=*/true);
  std::string out;
  // Waiting for the question makes sure that the interrupt arrives during the review and not while
  // the program is still scanning.
  ASSERT_TRUE(read_until(child, false, out, "Back up the ticked items? [Y/n/e] ")) << out;
  // The lock and the working folder exist while the question waits.
  const std::string id = lookup_id_of(code_in(out));
  EXPECT_FALSE(fs::is_missing(pending() / (id + ".lock")));
  ASSERT_TRUE(send_ctrl_c(child));
  auto status = child.wait();
  ASSERT_TRUE(status);
  // 128 plus 2, the number of SIGINT: the exit code shells use for a program ended by Ctrl-C. The
  // test expects it on Windows too.
  EXPECT_EQ(status->code, 130);
  // Nothing was sent, so there must be no advice to resume.
  EXPECT_EQ(read_rest(child, true), "");
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
  EXPECT_EQ(server.count_requests("create"), 0u);
}

TEST_F(BackupProgram, CtrlCDuringTheUploadKeepsTheFileForAResume) {
  tree.file("work/big.bin", random_bytes(20u << 20));
  // The second part hangs, so that the interrupt comes while the upload is under way.
  server.add_fault({{"endpoint", "part"}, {"part", 2}, {"delay_ms", 20000}});
  auto child = env.start({"backup", tree.text("work"), "--yes"});
  std::string out;
  std::string err;
  // This line follows the code in the output, so once it has been seen the code line is complete.
  ASSERT_TRUE(read_until(child, false, out, "Looking at your folders")) << out;
  const std::string code = code_in(out);
  ASSERT_TRUE(read_until(child, true, err, "\rUploading")) << err;
  // Part 1 is stored and recorded before part 2 is sent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.count_requests("part") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A counted request does not yet mean that the program has recorded the part as sent. The pause
  // gives it time to do so; without the record the resume would not report "1 of 3".
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(send_ctrl_c(child));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 130);
  err += read_rest(child, true);
  // The text holds the literal <CODE>, unlike the message after a failed upload, which prints the
  // code itself.
  EXPECT_TRUE(err.ends_with("\nInterrupted. Run `carrivo backup --code <CODE>` to resume.\n")) << err;
  const std::string id = lookup_id_of(code);
  // The lock is released on Ctrl-C, while the encrypted file and its record are kept.
  EXPECT_EQ(pending_names(), std::vector<std::string>{id + ".blob"});
  ASSERT_EQ(state().resume.size(), 1u);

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
  while (server.count_requests("part") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Killed like a crash or a closed console: no handler runs and the lock stays behind.
  ASSERT_TRUE(child.kill());
  // Waits until the process is really gone. The resume below takes over its lock on the strength
  // of that.
  ASSERT_TRUE(child.wait());
  const std::string id = lookup_id_of(code);
  EXPECT_EQ(pending_names(), (std::vector<std::string>{id + ".blob", id + ".lock"}));

  server.clear_faults();
  // The lock is seconds old, an age at which the lock test is refused. There the named process was
  // alive, here it is dead, so the run need not wait for the lock to grow stale.
  const auto r = backup({"--code", code});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Resuming upload: 1 of 3 parts already sent\n")) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code).at("work/big.bin").size(), 20u << 20);
  EXPECT_EQ(pending_names(), std::vector<std::string>{});
}

TEST_F(BackupProgram, ALockTakenOverDuringTheReviewStopsTheUploadAndLeavesTheOtherRunsFiles) {
  tree.file("work/a.txt", "alpha");
  auto child = env.start({"backup", tree.text("work")});
  std::string out;
  ASSERT_TRUE(read_until(child, false, out, "Back up the ticked items? [Y/n/e] ")) << out;
  const std::string id = lookup_id_of(code_in(out));
  // Any content other than the child's own would do: it makes the lock belong to somebody else
  // while the question is open.
  const std::string theirs = "pid 999999999 time 2026-01-01T00:00:00Z\n";
  write_text(pending() / (id + ".lock"), theirs);
  const std::string yes = "y\n";
  // Accepting the review sends the child on to packing, after which it has to notice the changed
  // lock before it asks the server for an upload.
  ASSERT_TRUE(child.write_stdin({reinterpret_cast<const std::uint8_t*>(yes.data()), yes.size()}));
  child.close_stdin();
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(read_rest(child, true).ends_with("Error: the lock for this code was taken over by another run; stopping\n"));
  // The child may remove just its own lock. Deleting this one on the way out would let a third run
  // in beside its holder.
  EXPECT_EQ(*fs::read_file(pending() / (id + ".lock")), theirs);
  // The pending file may be the other run's now: it is left alone (a later sweep takes it once stale).
  EXPECT_EQ(pending_names(), (std::vector<std::string>{id + ".blob", id + ".lock"}));
  EXPECT_EQ(server.count_requests("create"), 0u);
}

TEST_F(BackupProgram, TheSummaryNamesFilesThatCouldNotBeRead) {
  tree.file("work/a.txt", "alpha");
  for (int i = 1; i <= 7; ++i) tree.file(fmt::format("work/gone{}.txt", i), "locked");
  // Started without --yes, so the question holds the program between its scan and its packing and
  // gives the test a moment to remove the files.
  auto child = env.start({"backup", tree.text("work")});
  std::string out;
  ASSERT_TRUE(read_until(child, false, out, "Back up the ticked items? [Y/n/e] ")) << out;
  // Listed by the scan, unreadable when packed: as a file another program keeps locked.
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(fs::remove_file(tree.path(fmt::format("work/gone{}.txt", i))));
  const std::string yes = "y\n";
  ASSERT_TRUE(child.write_stdin({reinterpret_cast<const std::uint8_t*>(yes.data()), yes.size()}));
  child.close_stdin();
  // Reads to the end before waiting for the exit, so the child cannot get stuck writing into a
  // full pipe.
  out += read_rest(child, false);
  auto status = child.wait();
  ASSERT_TRUE(status);
  // Files that cannot be read are reported but do not fail the backup; the rest is stored.
  EXPECT_EQ(status->code, 0) << read_rest(child, true);
  const std::size_t warnings = out.find("\nWarnings:\n");
  ASSERT_NE(warnings, std::string::npos) << out;
  std::size_t at = warnings;
  for (int i = 1; i <= 5; ++i) {
    // Each search starts at the previous hit, so the names have to appear in order. The reason
    // after the colon is left unchecked, as its wording depends on the system.
    at = out.find(fmt::format("\n  work: unreadable file gone{}.txt: ", i), at);
    ASSERT_NE(at, std::string::npos) << i << out;
  }
  // Seven files failed and five are named, which leaves two for the closing count.
  EXPECT_TRUE(out.ends_with("\n  work: 2 more warnings raised while packing\n")) << out;
  EXPECT_EQ(read_back(server.base_url(), code_in(out)), (Files{{"work/a.txt", "alpha"}}));
}

TEST_F(BackupProgram, UpdateComparesTheExtensionListsByContent) {
  tree.file("work/a.txt", "alpha");
  tree.dir("local/Zed/extensions/installed/html");
  // Points the program at the test's own folder, where the name of an installed extension's folder
  // is what ends up in the stored list.
  env.set("LOCALAPPDATA", tree.text("local"));
  auto r = backup({tree.text("work"), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string code = code_in(r.out);
  // The list file is written again a second or more later, with the same content.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  r = backup({"--code", code, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  configs/extensions: 0 added, 0 changed, 0 removed\n"), std::string::npos) << r.out;
  // Another extension of a name just as long: same size, other content.
  ASSERT_TRUE(fs::rename_no_replace(tree.path("local/Zed/extensions/installed/html"),
                                    tree.path("local/Zed/extensions/installed/toml")));
  r = backup({"--code", code, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  configs/extensions: 0 added, 1 changed, 0 removed\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_back(server.base_url(), code).at("configs/extensions/zed.txt"), "toml\n");
}

}  // namespace
}  // namespace carrivo::testing
