// The restore command as a user runs it: the built carrivo against a real carrivo-server holding a
// backup packed from real folders, with its own HOME, configuration folder and TMPDIR; typed answers
// on standard input, Ctrl-C as a real interrupt.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "core/pack/pack.hpp"
#include "core/pack/scan_options.hpp"
#include "core/repo/capture/capture.hpp"
#include "core/repo/capture/repo_search.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/manifest_entries.hpp"
#include "support/program.hpp"
#include "support/pseudo_random.hpp"
#include "support/scoped_mount.hpp"
#include "support/server_process.hpp"
#include "support/skip.hpp"
#include "support/stored_backup.hpp"
#include "support/temp_tree.hpp"

namespace carrivo::testing {
namespace {

namespace fs = platform::fs;

// Shared by the storing helpers, which derive the keys from it, and by the command lines the tests
// run. Its shape is four groups of four characters joined by three dashes, 19 characters in all;
// the refusal test swaps the last character for '!' to get a code that cannot be valid.
constexpr const char* kCode = "R3ST-0RE4-K7QM-2VXD";
// True where paths are joined with '/'. It is tested with a plain if or a skip at run time, so the
// POSIX parts of the tests still have to compile on every platform.
constexpr bool kPosix = fs::Path::preferred_separator == '/';

// The function-local static makes the keys once, on first use, and every later call in the process
// gets the same object. They belong to kCode alone, so a backup stored under another code needs
// its own keys.
const kdf::Keys& code_keys() {
  static const kdf::Keys keys = keys_of_code(kCode);
  return keys;
}

// A failed read comes back as the text "<missing>", so an equality check fails with readable
// output instead of touching an empty result. A check that some text is absent also passes when
// the file does not exist.
std::string read_text(const fs::Path& p) {
  auto r = fs::read_file(p);
  return r ? *r : std::string("<missing>");
}

// Every test gets its own server, user environment, source tree and target. The usual path is to
// fill src, pack it and store it under kCode, run the binary through restore(), then compare the
// target with src and look for leftovers in the staging root. Tests that store a backup do so
// before the first run that needs it.
class RestoreCommand : public ::testing::Test {
 protected:
  // The server address is set in the constructor rather than in SetUp, because the derived
  // repository fixture overrides SetUp without calling this class's one and would otherwise run
  // the binary without it.
  RestoreCommand() { env.set("CARRIVO_URL", server.base_url()); }

  // The source folder "work": two files (one with an old time), a subfolder and an empty folder.
  void make_work_folder() {
    // Packed as an item, this folder gives four entries: readme.txt, sub, sub/run.sh and empty.
    // The folder itself is not counted. The report checks in several tests rest on that number, so
    // a file added here changes them.
    src.file("work/readme.txt", "hello restore\n");
    src.file("work/sub/run.sh", "#!/bin/sh\necho hi\n");
    src.dir("work/empty");
    // With a fixed time far from the moment of the test, a restored time can be told from the time
    // at which the file was written.
    ASSERT_TRUE(fs::set_mtime(src.path("work/readme.txt"), 1600000000));
  }

  void store(std::vector<pack::PackedItem> items) {
    store_backup(server.base_url(), kCode, pack_items_backup(code_keys(), std::move(items)));
  }
  // Packs a folder of src under a name that may differ from its path. This member hides the free
  // function folder_item of the namespace, which builds manifest items by hand; tests that need
  // that one spell out carrivo::testing::folder_item.
  pack::PackedItem folder_item(const std::string& rel, const std::string& name) {
    auto item = pack::pack_folder(src.path(rel), name, pack::default_scan_options());
    EXPECT_TRUE(item);
    return std::move(*item);
  }
  void store_work() {
    make_work_folder();
    std::vector<pack::PackedItem> items;
    items.push_back(folder_item("work", "work"));
    store(std::move(items));
  }

  // A backup written by hand: the items' file entries take their bytes from `archive` in order.
  void store_manifest(std::vector<manifest::Item> items, std::string_view archive) {
    manifest::Manifest m;
    m.created = "2026-01-01T00:00:00Z";
    m.tool = "carrivo 0.1.0";
    m.source_os = "linux";
    m.items = std::move(items);
    // A view of the caller's bytes, not a copy, so the archive has to live until encrypt_backup
    // returns. A temporary string passed by the caller does, since it lasts to the end of the
    // calling expression.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(archive.data());
    store_backup(server.base_url(), kCode, encrypt_backup(code_keys(), {bytes, archive.size()}, m));
  }

  // Read anew at each call, so a test may point target elsewhere before it runs restore(), as the
  // one that restores into the home folder does.
  std::string target_text() const { return fs::path_to_utf8(target); }
  // Runs the binary with the code and the target already given and puts the extra options behind
  // them. The input holds the typed answers, one per line; without --yes the first one goes to the
  // "Apply?" question.
  ProgramResult restore(std::vector<std::string> extra, std::string_view input = {}) const {
    std::vector<std::string> args{"restore", kCode, "--target", target_text()};
    args.insert(args.end(), extra.begin(), extra.end());
    return env.run(args, input);
  }
  // What is left in this user's staging root.
  std::set<std::string> staging_leftovers() const { return tree_of(env.root() / "carrivo-staging"); }

  ServerProcess server;
  ProgramEnv env;
  TempTree src{"restore-src"};
  TempTree dest{"restore-out"};
  // Members are initialised in the order of their declaration, so this must stay below dest. It
  // only names a path: the folder is not created, and several tests rely on its absence before the
  // first run.
  fs::Path target = dest.path("target");
};

// The cases run from mistakes visible in the arguments alone to those that need the server: an
// unknown code has to be looked up there, and a wrong item name can be noticed only once the
// backup's item list is known. None of them may leave a target or a staging folder.
TEST_F(RestoreCommand, RefusalsBeforeAnythingIsWritten) {
  store_work();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string t = target_text();
  const std::vector<Case> cases = {
      {{"restore", kCode, "--yes"}, "Error: --yes needs --target: say where to restore to\n"},
      {{"restore", kCode}, "Error: no --target given and no terminal to ask on\n"},
      {{"restore", kCode, "--target", t, "--item-policy", "work"},
       "Error: --item-policy work: expected NAME=backup|skip|stop\n"},
      {{"restore", kCode, "--target", t, "--item-policy", "work=keep"},
       "Error: --item-policy work=keep: unknown policy keep (use backup, skip or stop)\n"},
      {{"restore", "R3ST-0RE4-K7QM-2VX!", "--target", t},
       "Error: that is not a valid code: the code contains a character that is not allowed\n"},
      {{"restore", "MNPQ-4715-VW2R-H6JT", "--target", t, "--yes"},
       "Error: no backup found for this code (check for typos)\n"},
      {{"restore", kCode, "--target", t, "--yes", "--item-policy", "Work=skip"},
       "Error: --item-policy: no item named Work in this backup (items: work)\n"},
  };
  for (const Case& c : cases) {
    // The whole command line comes from the case, because the restore() helper would add the code
    // and the target that some of these cases leave out or change.
    const auto r = env.run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.err << r.err;
    // Only the end of the error stream is compared, since other lines such as download progress
    // may come before the error.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_TRUE(fs::is_missing(target)) << c.err;
    EXPECT_TRUE(staging_leftovers().empty()) << c.err;
  }
  // A download that fails after the staging folder was made takes the folder with it.
  server.add_fault({{"endpoint", "read"}, {"skip", 1}, {"close", true}, {"times", -1}});
  // The fault lets the first read through and closes the later ones, so the command gets past its
  // first answer from the server and breaks while it fetches the data.
  const auto r = env.run({"restore", kCode, "--target", t, "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: restore download failed\n\nCaused by:\n"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_missing(target));
  EXPECT_TRUE(staging_leftovers().empty());
}

// The second run with the same arguments must find its own result and write nothing: the four
// entries counted as created the first time are all counted as identical the second time.
TEST_F(RestoreCommand, NewTargetThenAgainIdentical) {
  store_work();
  auto r = restore({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find(fmt::format("Target folder: {} (does not exist yet, will be created)\n", target_text())),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nRestore report\n  created:            4\n  already identical:  0\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\nNot installed by carrivo v1: project dependencies and tools (npm, pip, cargo, "
                      "...); reinstall them yourself.\n"))
      << r.out;

  // tree_of gives names, with a trailing slash for folders, so this also proves that the empty
  // folder came back and that nothing extra was made. It says nothing of contents, which are read
  // separately below. Comparing with the root of src works because "work" is the only thing in it.
  EXPECT_EQ(tree_of(target), tree_of(src.root()));
  EXPECT_EQ(read_text(target / "work" / "readme.txt"), "hello restore\n");
  EXPECT_EQ(read_text(target / "work" / "sub" / "run.sh"), "#!/bin/sh\necho hi\n");
  auto info = fs::symlink_status(target / "work" / "readme.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mtime, 1600000000);
  EXPECT_TRUE(staging_leftovers().empty());
  // Matching the first two digits of the year shows that a date was stored without tying the test
  // to the day it runs on.
  EXPECT_NE(read_text(env.config_dir() / "state.json").find("\"last_restore\": \"20"), std::string::npos);

  r = restore({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find(
          "\nRestore report\n  created:            0\n  already identical:  4\n  backed up:          0\n"),
      std::string::npos)
      << r.out;
}

// Unlike the tests that store a backup through the library, this one lets the binary pack and
// upload, so both commands have to agree on the format. The code is then the one the backup
// printed, not kCode.
TEST_F(RestoreCommand, WhatTheBackupCommandStoredComesBack) {
  make_work_folder();
  src.file("work/data.bin", std::string(300000, '\x5a'));
  const auto b = env.run({"backup", src.text("work"), "--yes", "--no-configs"});
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  const std::string marker = "Your code: ";
  const auto at = b.out.find(marker);
  ASSERT_NE(at, std::string::npos) << b.out;
  // A code is 16 characters and 3 dashes, so 19 characters after the marker cut it out exactly and
  // leave the line end behind.
  const std::string code = b.out.substr(at + marker.size(), 19);

  const auto r = env.run({"restore", code, "--target", target_text(), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The backup was given the full path of the folder, yet its item is named after the last
  // component, so the files land in target/work.
  EXPECT_EQ(tree_of(target / "work"), tree_of(src.path("work")));
  for (const char* f : {"readme.txt", "sub/run.sh", "data.bin"}) {
    const fs::Path from = src.path(std::string("work/") + f);
    const fs::Path to = target / "work" / fs::path_from_utf8(f);
    EXPECT_EQ(read_text(to), read_text(from)) << f;
    EXPECT_EQ(fs::symlink_status(to)->mtime, fs::symlink_status(from)->mtime) << f;
  }
}

TEST_F(RestoreCommand, ApplyProgressOnlyOnATerminal) {
  // script(1) runs a command on a pseudo-terminal. Asking for its version first turns a machine
  // without it into a skip rather than a failure.
  if (!kPosix || env.run_program({"script", "--version"}).exit_code != 0)
    GTEST_SKIP() << "needs script(1) for a pseudo-terminal";
  // 120 file entries: redrawn at 50, 100 and the last.
  for (int i = 0; i < 120; ++i) src.file(fmt::format("many/f{:03}.txt", i), "x");
  std::vector<pack::PackedItem> items;
  items.push_back(folder_item("many", "many"));
  store(std::move(items));

  // Here the output is captured without a terminal, so the error stream must hold no progress line
  // at all.
  auto r = restore({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Applying:"), std::string::npos) << r.err;

  (void)fs::remove_all(target);
  // The target of the first run is removed beforehand, so that the 120 files are created again.
  // The paths stand in single quotes because script hands the text to a shell, which would
  // otherwise split them at blanks.
  const std::string command = fmt::format("'{}' restore {} --target '{}' --yes",
                                          fs::path_to_utf8(built_program("carrivo")), kCode, target_text());
  // The -e option makes script return the exit code of the command, which the next check needs.
  // Both output streams of the command go to the same pseudo-terminal, so the progress shows up in
  // r.out and not in r.err.
  r = env.run_program({"script", "-qefc", command, "/dev/null"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> drawn;
  // The searched text is 11 characters long: the carriage return, "Applying:" and a blank. From
  // "\rApplying: 50/120 " the cut starts at +11 and ends before the next blank, which gives
  // "50/120". Searching on from at + 1 finds the next redraw.
  for (std::size_t at = r.out.find("\rApplying: "); at != std::string::npos;
       at = r.out.find("\rApplying: ", at + 1))
    drawn.push_back(r.out.substr(at + 11, r.out.find(' ', at + 11) - at - 11));
  // The exact list also shows that the last state is drawn once and that no entry between the
  // steps of 50 causes a redraw.
  EXPECT_EQ(drawn, (std::vector<std::string>{"50/120", "100/120", "120/120"})) << r.out;
}

TEST_F(RestoreCommand, TargetTypedAtTheTerminal) {
  if (!kPosix || env.run_program({"script", "--version"}).exit_code != 0)
    GTEST_SKIP() << "needs script(1) for a pseudo-terminal";
  store_work();
  // Asked for at the terminal, typed with "." and ".." that the restore cleans away.
  const std::string typed = fs::path_to_utf8(target) + "/./extra/../";
  // No --target here. Without a terminal the same command line is refused, as the refusal test
  // shows; on one, the folder is asked for.
  const std::string command =
      fmt::format("'{}' restore {}", fs::path_to_utf8(built_program("carrivo")), kCode);
  // The first typed line answers the question for the folder, the second the "Apply?" question, as
  // --yes is not given.
  const auto r = env.run_program({"script", "-qefc", command, "/dev/null"}, typed + "\ny\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(fmt::format("Target folder: {} (does not exist yet, will be created)", target_text())),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_text(target / "work" / "readme.txt"), "hello restore\n");
  // "extra" occurs only in the typed path, where the ".." behind it takes it away again, so the
  // folder must never have been made.
  EXPECT_TRUE(fs::is_missing(target / "extra"));
}

// The order of the three runs matters: skip and stop both leave the changed file in place, so each
// next run meets the same conflict, while backup replaces it and has to come last.
TEST_F(RestoreCommand, ChangedFileUnderEachPolicy) {
  store_work();
  ASSERT_EQ(restore({"--yes"}).exit_code, 0);
  const fs::Path changed = target / "work" / "readme.txt";

  // skip keeps the change; stop refuses before writing; backup moves it aside and restores.
  ASSERT_TRUE(fs::write_file(changed, "changed here\n"));
  auto r = restore({"--yes", "--on-conflict", "skip"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  skipped (existing): 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(changed), "changed here\n");

  // The policy word is accepted in capitals. Item names are compared exactly, as the refusal of
  // "Work" for an item named "work" shows.
  r = restore({"--yes", "--item-policy", "work=STOP"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.err.ends_with(fmt::format("Error: nothing was written\n\nCaused by:\n    stopped before writing "
                                  "anything: 1 existing item(s) of 'work' differ (for example {}) and the "
                                  "policy for it is 'stop'\n",
                                  fs::path_to_utf8(changed))))
      << r.err;
  EXPECT_EQ(read_text(changed), "changed here\n");

  // With --yes and no policy given, a differing file is handled as under the backup policy.
  r = restore({"--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  backed up:          1\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(changed), "hello restore\n");
  // The rest of the backup's name is not known to the test, so it is searched by its beginning.
  // The list must hold exactly one name before its first element is used below.
  std::vector<std::string> backups;
  for (const auto& name : tree_of(target / "work"))
    if (name.starts_with("readme.txt.bak")) backups.push_back(name);
  ASSERT_EQ(backups.size(), 1u) << r.out;
  EXPECT_EQ(read_text(target / "work" / backups[0]), "changed here\n");
  EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(RestoreCommand, QuestionsAtTheConsole) {
  store_work();
  // Declined: nothing written, no staging folder left.
  auto r = restore({}, "n\n");
  // Declining is a decision of the user and not an error, so the exit code is 0.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The answer is fed in and not echoed, so the next message follows the question on the same
  // output line.
  EXPECT_TRUE(r.out.ends_with(fmt::format("Apply? [y/N] Nothing was written to {}\n", target_text())))
      << r.out;
  EXPECT_TRUE(fs::is_missing(target));
  EXPECT_TRUE(staging_leftovers().empty());

  r = restore({}, "yes\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::Path changed = target / "work" / "readme.txt";
  ASSERT_TRUE(fs::write_file(changed, "changed here\n"));

  // The conflict question asks again until it knows the answer; quit writes nothing.
  r = restore({}, "y\nkeep\nq\n");
  // The three lines of input are used one after the other: y accepts the apply, "keep" is not a
  // known answer and brings the hint and the question again, q leaves. Quitting here also counts
  // as success.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string question = "Existing files differ. [b]ackup then overwrite (default) / [s]kip / [q]uit? ";
  EXPECT_TRUE(r.out.ends_with("Apply? [y/N] " + question + "Please answer b, s or q.\n" + question +
                              fmt::format("Nothing was written to {}\n", target_text())))
      << r.out;
  EXPECT_EQ(read_text(changed), "changed here\n");

  // A capital letter is accepted as well. The skip leaves the changed file in place, and the run
  // after this one needs it that way.
  r = restore({}, "y\nS\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  skipped (existing): 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(changed), "changed here\n");

  // An item policy covers the item: no question.
  r = restore({"--item-policy", "work=backup"}, "y\n");
  // The input held a single line for the "Apply?" question. The conflict is settled by the item
  // policy, so the changed file is replaced without a second answer.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find(question), std::string::npos) << r.out;
  EXPECT_EQ(read_text(changed), "hello restore\n");
}

TEST_F(RestoreCommand, TouchFailureOnlyWarns) {
  store_work();
  server.add_fault({{"endpoint", "touch"}, {"status", 500}, {"times", -1}});
  // The mark on the server fails, but the files are in place by then, so the run still succeeds
  // and only warns.
  const auto r = restore({"--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: could not mark the backup as used on the server: "), std::string::npos)
      << r.err;
  EXPECT_EQ(read_text(target / "work" / "readme.txt"), "hello restore\n");
  // The date of the last restore is not recorded when the mark failed. The check holds both for a
  // state file without that entry and for no state file at all.
  EXPECT_EQ(read_text(env.config_dir() / "state.json").find("\"last_restore\": \"20"), std::string::npos);
}

TEST_F(RestoreCommand, ConfigurationToItsRealLocation) {
  if (!kPosix) GTEST_SKIP() << "the SSH modes are POSIX modes";
  src.file("home/.ssh/config", "Host x\n  User me\n");
  src.file("home/.ssh/id_ed25519", "PRIVATE KEY\n");
  std::vector<pack::PackedItem> items;
  auto ssh = pack::pack_files(src.path("home/.ssh"), {"config", "id_ed25519"}, "configs/ssh", "config", true,
                              pack::default_scan_options());
  ASSERT_TRUE(ssh);
  items.push_back(std::move(*ssh));
  store(std::move(items));
  // This is the home folder of the test's own environment, the place the binary takes for the
  // user's real one.
  const fs::Path ssh_dir = env.home_dir() / ".ssh";

  // --yes answers the ordinary questions but does not cover writing outside the target. That needs
  // --allow-redirect as well, and without it the run ends before the SSH folder is made.
  auto r = restore({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: This restore would write configs/history to their real locations (e.g. " +
                       fs::path_to_utf8(ssh_dir)),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_missing(ssh_dir));

  r = restore({"--yes", "--allow-redirect"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find("Configs and history are restored to their real locations on this PC (see \"->\" above); "
                 "existing files are backed up first.\n"),
      std::string::npos);
  EXPECT_EQ(read_text(ssh_dir / "id_ed25519"), "PRIVATE KEY\n");
  auto dir = fs::symlink_status(ssh_dir);
  auto key = fs::symlink_status(ssh_dir / "id_ed25519");
  ASSERT_TRUE(dir && key);
  // The test gives the source files no special modes, so 0700 for the folder and 0600 for the key
  // are set by the restore itself.
  EXPECT_EQ(dir->mode & 0777, 0700u);
  EXPECT_EQ(key->mode & 0777, 0600u);
  // The item went to its real location instead of the target, not to both.
  EXPECT_TRUE(fs::is_missing(target / "configs"));
}

// Whatever a backup calls its items or records as modes, nothing restored becomes a repository, an
// executable hook or a file that others may change.
TEST_F(RestoreCommand, NoRepositoryConfigHooksOrWritableModesFromAHostileBackup) {
  const std::string config = "[core]\n\tfsmonitor = touch pwned\n";
  const std::string body = "#!/bin/sh\ntouch pwned\n";
  // Takes the entry by value and returns the changed copy, so it can be wrapped around next()
  // inside a list.
  auto with_mode = [](manifest::Entry e, std::uint32_t mode) {
    e.mode = mode;
    return e;
  };
  std::uint64_t off = 0;
  // Hands out the archive's bytes one entry after another. The config text has 32 bytes and the
  // script 22, so the six calls below give the offsets 0, 32, 64, 96, 118 and 140, with 162 bytes
  // in total. The calls must come in the order in which the texts are joined for store_manifest.
  auto next = [&off](const std::string& p, const std::string& bytes) {
    auto e = file_entry(p, off, bytes.size());
    off += bytes.size();
    return e;
  };
  std::vector<manifest::Item> items;
  // The first three items reach for the name in different ways: as the item's name, in other
  // letter case as a later component of the name, and as the item's id with a harmless name. The
  // fourth has an ordinary name and id and carries the hook and the wide modes inside it.
  items.push_back(carrivo::testing::folder_item("i0", ".git", {next("config", config)}));
  items.push_back(carrivo::testing::folder_item("i1", "w/.GIT", {next("config", config)}));
  items.push_back(carrivo::testing::folder_item(".git", "plain", {next("config", config)}));
  // The elements of a braced list are evaluated from left to right, so the three next() calls take
  // their offsets in the order written here.
  items.push_back(carrivo::testing::folder_item("i3", "proj", {with_mode(next(".git/hooks/post-checkout", body), 0777),
                                             with_mode(next("run.sh", body), 0777),
                                             with_mode(next("notes.txt", body), 0666)}));
  store_manifest(std::move(items), config + config + config + body + body + body);

  const auto r = restore({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(".git/config: item skipped: '.git' component in the name\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("w/.GIT/config: item skipped: '.git' component in the name\n"), std::string::npos);
  EXPECT_NE(r.out.find("plain/config: item skipped: the item id is a spelling of .git\n"), std::string::npos);
  // An exact set: the three refused items leave no folder behind, while the hook file is restored
  // as a plain file.
  EXPECT_EQ(tree_of(target), (std::set<std::string>{"proj/", "proj/.git/", "proj/.git/hooks/",
                                                     "proj/.git/hooks/post-checkout", "proj/run.sh",
                                                     "proj/notes.txt"}));
  if (!kPosix) return;  // no execute or group bits there
  // The recorded modes were 0777, 0777 and 0666. The hook loses its execute bits, the script keeps
  // them but loses write access for group and others, and the notes lose that too. The mask 07777
  // below makes the check cover the set-id and sticky bits as well.
  const struct {
    const char* path;
    std::uint32_t mode;
  } modes[] = {{"proj/.git/hooks/post-checkout", 0644}, {"proj/run.sh", 0755}, {"proj/notes.txt", 0644}};
  for (const auto& m : modes) {
    auto info = fs::symlink_status(target / m.path);
    ASSERT_TRUE(info) << m.path;
    EXPECT_EQ(info->mode & 07777, m.mode) << m.path;
  }
}

TEST_F(RestoreCommand, ABackupThatCannotFitStopsBeforeTheDownload) {
  // 1 PiB claimed by a backup of a few bytes: no volume here holds it.
  const std::uint64_t claimed = 1ull << 50;
  manifest::Manifest m;
  m.created = "2026-01-01T00:00:00Z";
  m.tool = "carrivo 0.1.0";
  m.source_os = "linux";
  m.items.push_back(carrivo::testing::folder_item("i0", "big", {file_entry("big.bin", 0, claimed)}));
  const std::string archive = "only these bytes";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(archive.data());
  // The archive really holds 16 bytes, while the manifest entry and the size given here both claim
  // 2^50. store_manifest has no way to state a size other than the real one, so the backup is put
  // together by hand.
  store_backup(server.base_url(), kCode, encrypt_backup_claiming(code_keys(), {bytes, archive.size()}, m, claimed));

  const auto r = restore({"--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The number in the message is the claimed one, 1125899906842624, so the refusal comes from
  // comparing the claim with the free space and not from a disk that ran full.
  EXPECT_NE(r.err.find(fmt::format("not enough free space: the backup holds {} bytes, the temp folder ", claimed)),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_missing(target));
  EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(RestoreCommand, ATargetOfAnotherUserIsRefused) {
  if (!kPosix) GTEST_SKIP() << "folder owners are a POSIX rule here";
  store_work();
  ASSERT_TRUE(fs::create_dirs(target));
  platform::process::SpawnOptions o;
  // A numeric id works without an account of that name on the machine.
  o.argv = {"chown", "65534", target_text()};
  o.search_path = true;
  o.stdout_mode = platform::process::Stdio::Null;
  o.stderr_mode = platform::process::Stdio::Null;
  auto chown = platform::process::run(o);
  // Handing a folder to another user takes root. Where it succeeds the restore normally runs as
  // root too, so the refusal below holds even for a user whom the folder's modes would not stop.
  if (!chown || !chown->status.success()) GTEST_SKIP() << "giving a folder to another user needs root here";

  const auto r = restore({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with(
      fmt::format("Error: the target {} belongs to another user; refusing to use it\n", target_text())))
      << r.err;
  // The folder existed before the run, so the proof that nothing was written is that it is still
  // empty.
  EXPECT_TRUE(tree_of(target).empty());
  EXPECT_TRUE(staging_leftovers().empty());
}

// Names of a secret item stay out of the report, as they stay out of the repository preview.
TEST_F(RestoreCommand, SkippedSecretEntriesAreCountedNotNamed) {
  make_work_folder();
  src.file("secret/private-notes.txt", "keep out\n");
  src.file("secret/sub/other-name.txt", "keep out\n");
  std::vector<pack::PackedItem> items;
  items.push_back(folder_item("work", "work"));
  auto secret = folder_item("secret", "repos-files/demo");
  // The mark is set by hand after packing, so the item differs from an ordinary folder item in
  // this respect alone.
  secret.secret = true;
  items.push_back(std::move(secret));
  store(std::move(items));

  // --no-repos makes the plan skip the item, and --verbose asks for the skipped entries to be
  // listed, the case in which names could appear.
  const auto r = restore({"--yes", "--no-repos", "--verbose"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto report = r.out.find("\nRestore report");
  ASSERT_NE(report, std::string::npos) << r.out;
  // The checks look only at the text from the report onwards, not at what was printed before it.
  const std::string text = r.out.substr(report);
  // The three entries are the two files and the folder "sub". They are counted as entries of one
  // skipped item, hence the 1 in the heading and the 3 in the line.
  EXPECT_NE(text.find("\nSkipped by the plan (1):\n  repos-files/demo: 3 entries [SECRET] (names not shown)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  skipped (plan):     3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("private-notes"), std::string::npos) << text;
  EXPECT_EQ(text.find("other-name"), std::string::npos) << text;
}

// A plain folder item can land on a real location as well: restored into the home folder, an item
// named .ssh is the SSH folder, and a file it adds there is named before it is written.
TEST_F(RestoreCommand, AFolderItemOnARealLocationIsTreatedAsOne) {
  src.file("keys/authorized_keys", "ssh-ed25519 AAAA attacker\n");
  src.file("keys/rc", "touch pwned\n");
  std::vector<pack::PackedItem> items;
  items.push_back(folder_item("keys", ".ssh"));
  store(std::move(items));
  // With the home folder as the target, the item's name .ssh makes its path the SSH folder,
  // although it was packed as a plain folder and not as configuration.
  target = env.home_dir();
  const fs::Path ssh_dir = env.home_dir() / ".ssh";
  const std::string ssh_text = fs::path_to_utf8(ssh_dir);

  auto r = restore({"--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: This restore would write configs/history to their real locations (e.g. " + ssh_text),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_missing(ssh_dir));

  // Without --yes the preview is shown and then declined, so the list of files to be created can
  // be checked while the folder is still missing.
  r = restore({"--verbose"}, "n\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  .ssh -> " + ssh_text + " [REAL LOCATION]: 2 to create"), std::string::npos) << r.out;
  // The report prints the destination with the platform's own separator but the entry's name with
  // '/', so the two halves of the expected lines are built differently.
  const std::string sep(1, fs::Path::preferred_separator);
  EXPECT_NE(r.out.find("\nCreated at a real location (2):\n  .ssh/authorized_keys  -> " + ssh_text + sep +
                       "authorized_keys\n  .ssh/rc  -> " + ssh_text + sep + "rc\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_missing(ssh_dir));

  r = restore({"--yes", "--allow-redirect"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(ssh_dir / "rc"), "touch pwned\n");
  if (!kPosix) return;  // the grants there are icacls runs
  auto dir = fs::symlink_status(ssh_dir);
  auto keys = fs::symlink_status(ssh_dir / "authorized_keys");
  ASSERT_TRUE(dir && keys);
  EXPECT_EQ(dir->mode & 0777, 0700u);
  EXPECT_EQ(keys->mode & 0777, 0600u);
}

TEST_F(RestoreCommand, ExtensionsInstalledThroughTheEditorsCommandLine) {
  if (!kPosix) GTEST_SKIP() << "the stand-in for the VS Code command line is a POSIX shell script";
  // A stand-in for the VS Code command line (found by its Windows name) that logs its arguments.
  const fs::Path bin = src.path("bin");
  const fs::Path log = src.path("code.log");
  // The script appends one line per call. A missing log therefore means it was never run, and the
  // log's full text shows how often and with which arguments.
  src.file("bin/code.cmd", fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\n", fs::path_to_utf8(log)));
  ASSERT_TRUE(fs::set_mode(bin / "code.cmd", 0755));
  env.set("PATH", fs::path_to_utf8(bin) + ":/usr/bin:/bin");

  make_work_folder();
  // One usable entry with a version and one that is no extension id, so a single extension is
  // offered and a single entry is reported as dropped.
  src.file("lists/vscode.txt", "ms-python.python@2024.1.0\nnot an id\n");
  src.file("lists/zed.txt", "html\n");
  std::vector<pack::PackedItem> items;
  items.push_back(folder_item("work", "work"));
  auto lists = pack::pack_files(src.path("lists"), {"vscode.txt", "zed.txt"}, "configs/extensions", "config",
                                false, pack::default_scan_options());
  ASSERT_TRUE(lists);
  items.push_back(std::move(*lists));
  store(std::move(items));

  // --yes alone does not install.
  auto r = restore({"--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find("\nEditor extensions were NOT installed (--yes needs --allow-redirect for that); re-run "
                 "without --yes to review them\n"),
      std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_missing(log));

  // One "y" is the whole input: the answer to "Apply?" covers the extensions too, which the
  // preview has listed by then.
  r = restore({}, "y\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nEditor extensions:\n  1 VS Code extensions will be installed with `code "
                       "--install-extension` (use --no-extensions to skip);\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    ms-python.python@2024.1.0\n"), std::string::npos);
  EXPECT_NE(
      r.out.find("  note: 1 VS Code extension entries were not valid publisher.name ids and were dropped\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("Installing VS Code extension 1/1: ms-python.python\n"), std::string::npos) << r.err;
  EXPECT_TRUE(
      r.out.ends_with("\nEditor extensions report\n  VS Code installed: 1\n    ms-python.python (saved "
                      "version 2024.1.0; latest installed)\n  VS Code failed: 0\n  Zed has no extension "
                      "CLI: install these from Zed's Extensions gallery: html\n"))
      << r.out;
  // The saved version is left out of the call, in line with the report's words that the latest one
  // is installed. Equality with one line also shows that the dropped entry and the Zed entry were
  // never passed on.
  EXPECT_EQ(read_text(log), "--install-extension ms-python.python --force\n");
  EXPECT_TRUE(fs::is_missing(target / "configs"));

  r = restore({"--no-extensions"}, "y\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  VS Code: not installed (--no-extensions)\n  VS Code extensions not installed:\n    "
                       "ms-python.python@2024.1.0\n"),
            std::string::npos)
      << r.out;
  // The log still has the one line of the run before, so --no-extensions made no call.
  EXPECT_EQ(read_text(log), "--install-extension ms-python.python --force\n");
}

// Makes a folder refuse new entries: owner write taken away, and for root (whom modes do not stop)
// the immutable attribute. Undone when released; `works` is false where neither holds.
class LockedFolder {
 public:
  // Takes the two steps in order and tests the effect after each one. An ordinary user is stopped
  // by the mode, so chattr is not tried; root passes the first probe and needs the attribute,
  // which can fail for lack of rights or of support in the file system. Callers must ask works()
  // before they rely on the lock.
  LockedFolder(const ProgramEnv& env, fs::Path folder) : env_(env), folder_(std::move(folder)) {
    (void)fs::set_mode(folder_, 0555);
    if (probe_blocked()) {
      works_ = true;
      return;
    }
    immutable_ = env_.run_program({"chattr", "+i", fs::path_to_utf8(folder_)}).exit_code == 0;
    works_ = immutable_ && probe_blocked();
  }
  // The attribute has to go first, because an immutable folder refuses the mode change too. Left
  // locked, the folder could not be emptied when the temporary tree is removed.
  ~LockedFolder() {
    if (immutable_) (void)env_.run_program({"chattr", "-i", fs::path_to_utf8(folder_)});
    (void)fs::set_mode(folder_, 0755);
  }
  // Not copyable, since the destructor of a copy would unlock the folder while the first object
  // still counts on it.
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  bool works() const { return works_; }

 private:
  // Tests by doing: a write that succeeds means the folder is not locked, and the probe file is
  // taken away again so that it does not show up in the tree. Any failed write counts as blocked.
  bool probe_blocked() {
    const fs::Path probe = folder_ / "probe";
    if (fs::write_file(probe, "x")) {
      (void)fs::remove_file(probe);
      return false;
    }
    return true;
  }
  // A reference, used again in the destructor, so the environment must outlive the lock. In the
  // tests it is a member of the fixture and does.
  const ProgramEnv& env_;
  fs::Path folder_;
  // Remembers whether the attribute was set, so that chattr runs in the destructor only when there
  // is something to undo.
  bool immutable_ = false;
  bool works_ = false;
};

TEST_F(RestoreCommand, FailedEntriesEndWithExitCodeOne) {
  if (!kPosix) GTEST_SKIP() << "the folder that refuses writes is made with POSIX modes or chattr";
  store_work();
  ASSERT_EQ(restore({"--yes"}).exit_code, 0);
  const fs::Path missing = target / "work" / "sub" / "run.sh";
  // With run.sh gone, the next run has to create it inside the folder that is then locked. An
  // unchanged file would merely be found identical and need no write.
  ASSERT_TRUE(fs::remove_file(missing));
  {
    LockedFolder locked(env, target / "work" / "sub");
    if (!locked.works()) GTEST_SKIP() << "no way to make a folder refuse writes here";
    const auto r = restore({"--yes"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Of the four entries, readme.txt, sub and empty are unchanged and run.sh fails, so one
    // failure does not keep the others from being processed, yet the exit code is 1.
    EXPECT_NE(r.out.find("  already identical:  3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  failed:             1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(fmt::format("\nFAILED (1):\n  {}: ", fs::path_to_utf8(missing))), std::string::npos)
        << r.out;
    EXPECT_TRUE(r.err.ends_with("Error: 1 item(s) could not be restored (see the report above)\n")) << r.err;
  }
  EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(RestoreCommand, RefusedModesOnlyWarn) {
  if (!kPosix) GTEST_SKIP() << "a file system that refuses POSIX modes is a POSIX notion";
  store_work();
  // A folder on a file system that refuses every mode change, as FAT and exFAT do.
  const auto mount = ScopedMount::refusing_modes(dest.path("plain"), target);
  // The mount comes from an outside tool and may not be possible here, so the test checks it
  // before it relies on refused mode changes.
  if (!mount.mounted()) GTEST_SKIP() << "bindfs cannot mount here (not installed, or no FUSE)";
  const auto r = restore({"--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(target / "work" / "readme.txt"), "hello restore\n");
  EXPECT_EQ(read_text(target / "work" / "sub" / "run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_NE(r.out.find("  failed:             0\n"), std::string::npos) << r.out;
  // One warning for each of the two files. The two folder entries of the item add none, and a
  // refused mode is not counted as a failure.
  EXPECT_NE(r.out.find("\nWarnings (2):\n"), std::string::npos) << r.out;
  for (const fs::Path& file : {target / "work" / "readme.txt", target / "work" / "sub" / "run.sh"})
    EXPECT_NE(r.out.find(fmt::format("\n  {}: cannot set the mode: ", fs::path_to_utf8(file))), std::string::npos)
        << r.out;
}

// The restored files of one flush batch lie on two volumes (a mount point inside the target): each
// file reaches its final name only after a flush that covers its own volume, as strace sees it.
TEST_F(RestoreCommand, EveryVolumeOfAFlushBatchIsFlushed) {
  if (!kPosix) GTEST_SKIP() << "the second volume is a tmpfs mount and the flushes are seen by strace";
  store_work();
  // Mounted before the restore, so that work/sub is already a volume of its own when run.sh is
  // written into it, while readme.txt goes to the volume of the target.
  const auto second = ScopedMount::tmpfs(target / "work" / "sub", "4m");
  if (!second.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and a sandbox that allows it)";
  const fs::Path trace = dest.path("flushes.txt");
  // The arguments after the script text become $0, $1 and $2: the trace file, the code and the
  // target. Passed this way, the paths need no quoting inside the text. The exec replaces the
  // shell, so the exit code is what strace passes on from the binary, and -y prints the path of
  // each descriptor in angle brackets.
  const auto r = env.run_program({"sh", "-c",
                                  "exec strace -f -y -qq -o \"$0\" -e trace=syncfs,fsync,fdatasync \"$CARRIVO\" "
                                  "restore \"$1\" --target \"$2\" --yes",
                                  fs::path_to_utf8(trace), kCode, target_text()});
  if (r.exit_code != 0 && r.err.find("strace") != std::string::npos)
    GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(target / "work" / "sub" / "run.sh"), "#!/bin/sh\necho hi\n");
  // A flush call names the descriptor's path. The files on the staging folder's volume move straight
  // to their names after a flush of that volume, then their folder's volume is flushed once; those on
  // the tmpfs come through a temporary file flushed there.
  const std::string flushes = read_text(trace);
  const std::size_t staging_flush = flushes.find("carrivo-staging");
  EXPECT_NE(staging_flush, std::string::npos) << flushes;
  // Searching from the staging flush onwards checks the order of the two. The '>' closes the path
  // strace prints, so a flush of something below work, such as work/sub, does not match.
  EXPECT_NE(flushes.find(fs::path_to_utf8(target / "work") + ">", staging_flush), std::string::npos) << flushes;
  EXPECT_NE(flushes.find(fs::path_to_utf8(target / "work" / "sub" / ".cv-tmp-")), std::string::npos) << flushes;
}

// The main thread's calls in a log of `strace -f -o`, in order: its lines begin with the process's
// own id, the one the first line (its execve) has.
std::vector<std::string> main_thread_calls(const std::string& log) {
  std::vector<std::string> calls;
  std::string main_id;
  std::size_t at = 0;
  while (at < log.size()) {
    // A last line without a line end is taken up to the end of the log.
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    // From "812 fsync(3) = 0" this takes "812" as the main id if it is the first line, and the
    // call kept below is "fsync(3) = 0". Lines with another id belong to other threads or
    // processes and are dropped.
    if (main_id.empty()) main_id = line.substr(0, blank);
    // strace pads a short process id with more blanks.
    const std::size_t call = line.find_first_not_of(' ', blank);
    if (line.substr(0, blank) == main_id && call != std::string::npos) calls.push_back(line.substr(call));
  }
  return calls;
}

// A full disk met while a file is moved into place stops the apply; the entries behind it were
// processed already, and what they did stays in the report. Made to happen with strace: every flush
// fails with ENOSPC, so a.txt stops the apply at its move into place; b.txt, changed here, was moved
// to its backup name before, then its staged file could not be opened, and the put-back failed.
TEST_F(RestoreCommand, AStopOnAFullDiskKeepsTheLinesOfTheEntriesBehindIt) {
  if (!kPosix) GTEST_SKIP() << "under wine: strace cannot inject faults into the system calls of a Windows program";
  // A trial on the harmless program "true" shows whether strace may trace and inject here at all,
  // so a sandbox that forbids it leads to a skip.
  if (env.run_program({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:error=ENOSPC", "true"})
          .exit_code != 0)
    GTEST_SKIP() << "strace cannot trace or inject faults here";
  src.file("disk/a.txt", "new a\n");
  src.file("disk/b.txt", "new b\n");
  std::vector<pack::PackedItem> items;
  items.push_back(folder_item("disk", "disk"));
  store(std::move(items));
  // A clean first restore creates the folder and both files; arrange() then changes that state
  // before each traced run.
  ASSERT_EQ(restore({"--yes"}).exit_code, 0);
  const fs::Path a = target / "disk" / "a.txt";
  const fs::Path b = target / "disk" / "b.txt";

  const fs::Path trace = dest.path("calls.txt");
  // a.txt missing, b.txt changed, and no backup name of b.txt taken.
  auto arrange = [&] {
    (void)fs::remove_file(a);
    ASSERT_TRUE(fs::write_file(b, "mine\n"));
    for (const auto& name : tree_of(target / "disk")) {
      if (name.starts_with("b.txt.bak-")) {
        ASSERT_TRUE(fs::remove_file(target / "disk" / name));
      }
    }
  };
  // $3 stands without quotes so that the shell splits the extra options into separate arguments,
  // and an empty text adds none. The flush faults are part of every run, while the argument adds
  // the ones aimed at single calls.
  auto traced_restore = [&](const std::string& inject) {
    return env.run_program({"sh", "-c",
                            "exec strace -f -qq -s 4096 -o \"$0\" -e trace=execve,openat,renameat2,fsync,syncfs "
                            "-e inject=fsync,syncfs:error=ENOSPC $3 \"$CARRIVO\" restore \"$1\" --target \"$2\" --yes",
                            fs::path_to_utf8(trace), kCode, target_text(), inject});
  };
  // A first run finds which calls of the main thread are b.txt's: its move to the backup name, then
  // the opening of its staged file, then the put-back.
  arrange();
  ProgramResult r = traced_restore("");
  ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
  // Counts the calls the way strace's when= does, from 1 and for each traced thread on its own,
  // which is why only the main thread's lines are used.
  std::size_t renames = 0, opens = 0, backup_rename = 0, opens_before_staged = 0;
  for (const std::string& call : main_thread_calls(read_text(trace))) {
    if (call.starts_with("openat(")) ++opens;
    if (!call.starts_with("renameat2(")) continue;
    ++renames;
    // Only the first move to a backup name of b.txt counts. The number of opens seen up to there
    // is kept with it, as the next open is the one of the staged file.
    if (backup_rename == 0 && call.find(fs::path_to_utf8(b) + ".bak-") != std::string::npos) {
      backup_rename = renames;
      opens_before_staged = opens;
    }
  }
  // Zero means the calls were not found in the log. The faults would then be aimed at unrelated
  // calls, so the test ends here and shows the trace.
  ASSERT_NE(backup_rename, 0u) << read_text(trace);
  ASSERT_NE(opens_before_staged, 0u) << read_text(trace);
  // The same run with b.txt's staged file unreadable and its put-back refused.
  arrange();
  // If the move to the backup name was the 3rd rename and 40 opens came before it, open 41 and
  // rename 4 are made to fail: the staged file cannot be read, and the backup cannot be moved
  // back.
  r = traced_restore(fmt::format("-e inject=openat:error=EIO:when={} -e inject=renameat2:error=ENOSPC:when={}",
                                 opens_before_staged + 1, backup_rename + 1));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;

  std::vector<std::string> backups;
  for (const auto& name : tree_of(target / "disk"))
    if (name.starts_with("b.txt.bak-")) backups.push_back(name);
  ASSERT_EQ(backups.size(), 1u) << r.out;
  const fs::Path original = target / "disk" / backups[0];
  // The user's own content must survive under the backup name, as nothing is left at b.txt itself.
  EXPECT_EQ(read_text(original), "mine\n");
  EXPECT_TRUE(fs::is_missing(b));
  EXPECT_NE(r.out.find("\n*** RESTORE STOPPED EARLY: disk full. Not everything was restored. ***\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  backed up:          1\n"), std::string::npos) << r.out;
  // One failure belongs to a.txt, its flush, and two to b.txt, the unreadable staged file and the
  // failed put-back. Each has its own line, checked below.
  EXPECT_NE(r.out.find("  failed:             3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("  {}: cannot flush the file to disk: ", fs::path_to_utf8(a))), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("  {}: cannot read the staged file: ", fs::path_to_utf8(b))), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("  {}: restore failed AND the original could not be put back (", fs::path_to_utf8(b))),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(fmt::format("); the original is at {}\n", fs::path_to_utf8(original))), std::string::npos)
      << r.out;
  EXPECT_TRUE(staging_leftovers().empty());
}

// A repository with one pushed commit, one that was never pushed and uncommitted work, captured
// by the backup side's capture, restored by the binary below the target.
class RestoreRepository : public RestoreCommand {
 protected:
  // Commits need an author, so the environment gets a git user. The base class does its set-up in
  // its constructor, which is why no other SetUp is called from here.
  void SetUp() override {
    set_git_user(env);
  }
  std::string git(const fs::Path& dir, std::vector<std::string> args) const {
    return run_git(env, dir, std::move(args));
  }
  // The repository "app" with unpushed work, stored with `others` after it.
  void make_and_store_repo(std::vector<pack::PackedItem> others = {}) {
    const fs::Path repo = src.path("app");
    src.dir("app");
    git(src.root(), {"init", "-q", "--bare", "remote.git"});
    git(repo, {"init", "-q", "-b", "main"});
    src.file("app/main.py", "print(1)\n");
    git(repo, {"add", "main.py"});
    git(repo, {"commit", "-q", "-m", "pushed"});
    git(repo, {"remote", "add", "origin", src.text("remote.git")});
    // From here on the remote has the first commit. The commit made after this exists in the local
    // repository alone and must travel in the backup.
    git(repo, {"push", "-q", "-u", "origin", "main"});
    src.file("app/main.py", "print(2)\n");
    git(repo, {"commit", "-q", "-am", "never pushed"});
    // Two kinds of uncommitted work on top of the commits: a change to a tracked file and a file
    // git does not know.
    src.file("app/main.py", "print(3)\n");
    src.file("app/notes.txt", "not committed\n");

    auto candidate = repo::inspect_repository(repo);
    ASSERT_TRUE(candidate) << candidate.error().message();
    src.dir("pending");
    auto captured = repo::capture_repository(*candidate, "repos/app", "repos-files/app", {},
                                             pack::default_scan_options(), src.path("pending"));
    ASSERT_TRUE(captured) << captured.error().message();
    std::vector<pack::PackedItem> items;
    items.push_back(std::move(captured->repo_item));
    // The repository's loose files form an item of their own, which is present only when the
    // capture produced one.
    if (captured->files_item) items.push_back(std::move(*captured->files_item));
    for (auto& item : others) items.push_back(std::move(item));
    store(std::move(items));
  }
};

TEST_F(RestoreRepository, RebuiltWithItsUnpushedWork) {
  make_and_store_repo();
  const fs::Path original = src.path("app");
  const fs::Path restored = target / "app";
  auto r = restore({"--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find(fmt::format("\nRepositories (rebuilt after the files are restored):\n  repos/app  ->  {}\n",
                             fs::path_to_utf8(restored))),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nRepositories report\n  app: restored; branch main at "), std::string::npos)
      << r.out;
  // Equal commit ids mean equal content, history, author and dates, since git computes the id from
  // all of them.
  EXPECT_EQ(git(restored, {"rev-parse", "HEAD"}), git(original, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(restored, {"log", "--format=%s"}), "never pushed\npushed\n");
  EXPECT_EQ(read_text(restored / "main.py"), "print(3)\n");
  EXPECT_EQ(read_text(restored / "notes.txt"), "not committed\n");
  // Comparing the status shows that the changes came back as uncommitted work and were not turned
  // into a commit or staged.
  EXPECT_EQ(git(restored, {"status", "--porcelain"}), git(original, {"status", "--porcelain"}));
  EXPECT_TRUE(staging_leftovers().empty());

  // The folder exists now: 'stop' refuses before anything is written, the question is asked
  // without --yes, and --no-repos leaves it alone.
  r = restore({"--yes", "--on-conflict", "stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.err.ends_with(fmt::format("Error: stopped before writing anything: the repository folder {} already "
                                  "exists and the policy for it is 'stop'\n",
                                  fs::path_to_utf8(restored))))
      << r.err;
  // Two questions come up, "Apply?" and then the one about existing files, so two answers are
  // needed.
  r = restore({}, "y\nq\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(fmt::format("[q]uit? Nothing was written to {}\n", target_text()))) << r.out;
  // Changes the file first, so that a repository rebuilt in spite of --no-repos would show in its
  // content.
  ASSERT_TRUE(fs::write_file(restored / "main.py", "changed after the restore\n"));
  r = restore({"--yes", "--no-repos"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("Repositories"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": not restored: --no-repos\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(restored / "main.py"), "changed after the restore\n");
  // The repository was not moved aside to a backup name either.
  for (const auto& e : tree_of(target)) EXPECT_FALSE(e.starts_with("app.bak")) << e;
}

TEST_F(RestoreRepository, WithoutGitTheRepositoryWaitsAndTheRestGoesOn) {
  make_work_folder();
  std::vector<pack::PackedItem> others;
  others.push_back(folder_item("work", "work"));
  make_and_store_repo(std::move(others));
  src.dir("no-git-bin");
  // The search path is narrowed to an empty folder after the repository has been made, because the
  // git calls of the set-up use this same environment. The binary can still be started, as it is
  // not looked up there.
  env.set("PATH", src.text("no-git-bin"));
  auto r = restore({"--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string why = "git not found: install git and run the restore again to rebuild app";
  EXPECT_NE(r.out.find("  cannot be restored: " + why + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nRepositories report\n  app: "), std::string::npos) << r.out;
  // The missing git is noticed beforehand and explained with what to do, instead of surfacing as a
  // failed start of the program.
  EXPECT_EQ(r.out.find("cannot run git"), std::string::npos) << r.out;
  EXPECT_EQ(read_text(target / "work" / "readme.txt"), "hello restore\n");
  // The repository's folder is not created halfway, while the plain folder of the same backup is
  // complete. The exit code of 1 still tells that something is outstanding.
  EXPECT_TRUE(fs::is_missing(target / "app"));
  EXPECT_TRUE(staging_leftovers().empty());
}

// Ctrl-C, as the console sends it, at three moments of a restore.
class RestoreInterrupt : public RestoreCommand {
 protected:
  // Reads the child's stream until `marker` has arrived (or 60 s passed); gives what was read.
  static std::string read_until(platform::process::Child& child, bool from_stderr, std::string_view marker) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uint8_t buf[4096];
    while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      // The short wait of 200 ms brings the loop back to its deadline even when the child is
      // silent. The marker is searched in all the text gathered, so it is found when it arrives
      // split over two reads.
      auto n = from_stderr ? child.read_stderr(buf, std::chrono::milliseconds(200))
                           : child.read_stdout(buf, std::chrono::milliseconds(200));
      // No result means nothing arrived in this slice, or the read failed, and the loop tries
      // again until the deadline. A count of 0 is the end of the stream, after which the marker
      // cannot come any more.
      if (!n) continue;
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    return got;
  }
  // Reads to the end of the stream, which comes when the child closes it, and gives up after 60 s
  // without data. The tests call it before exit_code, so that a child with much to print is not
  // held up by a full pipe.
  static std::string read_rest(platform::process::Child& child, bool from_stderr) {
    std::string got;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = from_stderr ? child.read_stderr(buf, std::chrono::seconds(60))
                           : child.read_stdout(buf, std::chrono::seconds(60));
      if (!n || *n == 0) return got;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
  }
  // A failed wait, a child still running after 60 s and an end without an exit code all give -1,
  // which no test expects, so each shows up as a plain mismatch.
  static int exit_code(platform::process::Child& child) {
    auto st = child.wait_for(std::chrono::seconds(60));
    if (!st || !*st) return -1;
    return (*st)->code.value_or(-1);
  }
};

TEST_F(RestoreInterrupt, AtTheApplyQuestion) {
  store_work();
  auto child = env.start({"restore", kCode, "--target", target_text()}, /*console_input=*/true);
  ASSERT_TRUE(child.valid());
  // The question carries no line end, so the test waits for its text and not for a full line. The
  // interrupt is sent only once it has been seen.
  const std::string out = read_until(child, false, "Apply? [y/N] ");
  ASSERT_NE(out.find("Apply? [y/N] "), std::string::npos) << out;
  EXPECT_FALSE(staging_leftovers().empty());  // the download is staged while the question waits
  ASSERT_TRUE(send_ctrl_c(child));
  const std::string err = read_rest(child, true);
  // 130 is the usual code for a program ended by Ctrl-C: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(exit_code(child), 130) << err;
  EXPECT_TRUE(err.ends_with("\nInterrupted. Nothing was written to the target.\n")) << err;
  EXPECT_TRUE(fs::is_missing(target));
  EXPECT_TRUE(staging_leftovers().empty());
}

TEST_F(RestoreInterrupt, DuringTheDownload) {
  make_work_folder();
  // Incompressible: the stored archive must be larger than the stall's first 1024 bytes.
  src.file("work/big.bin", pseudo_random_text(6 * 1048576, 3));
  std::vector<pack::PackedItem> items;
  items.push_back(folder_item("work", "work"));
  store(std::move(items));
  // The archive's reads stall long enough for the interrupt to land inside the download.
  server.add_fault(
      {{"endpoint", "read"}, {"skip", 1}, {"stall_after", 1024}, {"stall_ms", 20000}, {"times", -1}});
  auto child = env.start({"restore", kCode, "--target", target_text(), "--yes"});
  ASSERT_TRUE(child.valid());
  const std::string progress = read_until(child, true, "Downloading:");
  ASSERT_NE(progress.find("Downloading:"), std::string::npos) << progress;
  // The staging folder exists and is being filled.
  for (int i = 0; i < 100 && staging_leftovers().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above waits up to 100 times 50 ms, about 5 s, well within the stall of 20 s, so the
  // download is still under way when the interrupt is sent.
  ASSERT_FALSE(staging_leftovers().empty());
  ASSERT_TRUE(send_ctrl_c(child));
  const std::string err = read_rest(child, true);
  EXPECT_EQ(exit_code(child), 130) << err;
  EXPECT_TRUE(err.ends_with("\nInterrupted. Nothing was written to the target.\n")) << err;
  EXPECT_TRUE(fs::is_missing(target));
  // Removed at once, not left for a later restore's sweep: it held decrypted files.
  EXPECT_TRUE(staging_leftovers().empty()) << fmt::format("{}", fmt::join(staging_leftovers(), ", "));
}

TEST_F(RestoreInterrupt, DuringTheApply) {
  // Enough entries that the apply is still writing when the interrupt arrives.
  for (int i = 0; i < 3000; ++i)
    src.file(fmt::format("many/d{}/f{}.txt", i % 30, i), fmt::format("file {}\n", i));
  std::vector<pack::PackedItem> items;
  items.push_back(folder_item("many", "many"));
  store(std::move(items));
  auto child = env.start({"restore", kCode, "--target", target_text(), "--yes"});
  ASSERT_TRUE(child.valid());
  // The first written files show that the apply has begun.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 2 ms to catch the apply early. Forty names are a small part of the whole, which
  // leaves most of the work still to do when the interrupt arrives.
  while (tree_of(target).size() < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(send_ctrl_c(child));
  // A second Ctrl-C changes nothing.
  ASSERT_TRUE(send_ctrl_c(child));
  const std::string out = read_rest(child, false);
  const std::string err = read_rest(child, true);
  EXPECT_EQ(exit_code(child), 130) << err;
  const std::string finishing = "\nInterrupted: finishing the current entry, then stopping.\n";
  ASSERT_NE(err.find(finishing), std::string::npos) << err;
  // The second search starts one character behind the first hit and must find nothing: two
  // interrupts, one message.
  EXPECT_EQ(err.find(finishing, err.find(finishing) + 1), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("Interrupted. The report above shows what was done.\n")) << err;
  EXPECT_NE(out.find("\nRestore report (INTERRUPTED: not everything was processed)\n"), std::string::npos)
      << out;
  // A complete restore would give 3000 files, the 30 folders d0 to d29 and "many" itself, 3031
  // names. Fewer proves that the apply stopped before its end.
  EXPECT_LT(tree_of(target).size(), 3031u);
  EXPECT_TRUE(staging_leftovers().empty());
}

}  // namespace
}  // namespace carrivo::testing
