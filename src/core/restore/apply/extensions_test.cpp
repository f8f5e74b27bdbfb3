/*
 * Tests both halves of the extension restore. The list tests write vscode.txt and zed.txt into a
 * staged backup and compare the kept ids, versions and warnings, including files at and just over
 * the size and line limits. The install tests mostly run against FakeWorld, whose clock moves only
 * when an install runs, so budgets of half an hour are checked without waiting. The last test
 * swaps in nothing but the command line, a shell script, and so goes through the real runner and
 * clock.
 */
#include "core/restore/apply/extensions.hpp"

#include <gtest/gtest.h>

#include "core/restore/plan/test_support.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/skip.hpp"

namespace carrivo::restore::apply {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;
using testing::StagedFixture;

// Stages a backup whose first item is unrelated, so the search by name has to pass over it. A
// nullopt leaves that list file out, while the extensions item itself still exists.
SavedExtensionLists read_lists(std::optional<std::string> vscode, std::optional<std::string> zed) {
  StagedFixture f;
  f.item("docs");
  auto ext = f.item("configs/extensions", false, "config");
  if (vscode) f.file(ext, "vscode.txt", *vscode);
  if (zed) f.file(ext, "zed.txt", *zed);
  return read_extension_lists(f.staged);
}

TEST(ExtensionLists, ReadBackWithDuplicatesAndBadLinesDropped) {
  // The second line repeats the first in another case and is dropped without being counted. The
  // empty line is skipped, "other.one" is trimmed, and the last three lines are the 3 invalid ones
  // of the warning.
  auto l = read_lists("Pub.Ext@1.0\r\npub.ext@2.0\n\n  other.one  \nnot an id\n@1\nx\n", "html\nhtml\nHTML\nbad name!\n");
  EXPECT_EQ(l.vscode, (std::vector<std::string>{"Pub.Ext", "other.one"}));
  EXPECT_EQ(l.versions, (std::map<std::string, std::string>{{"Pub.Ext", "1.0"}}));
  EXPECT_EQ(l.zed, (std::vector<std::string>{"html", "HTML"}));
  EXPECT_EQ(l.warnings,
            (std::vector<std::string>{"3 VS Code extension entries were not valid publisher.name ids and were dropped",
                                      "1 Zed extension entries had unexpected names and were dropped"}));
  auto none = read_lists(std::nullopt, std::nullopt);
  EXPECT_TRUE(none.vscode.empty() && none.zed.empty() && none.warnings.empty());
  StagedFixture g;
  // Here the backup has no extensions item at all, which is as silent as an item without files.
  g.item("docs");
  EXPECT_TRUE(read_extension_lists(g.staged).warnings.empty());
}

TEST(ExtensionLists, FileLimits) {
  std::string many;
  for (int i = 0; i < 2001; ++i) many += i == 2000 ? "last.one\n" : "\n";
  auto lines = read_lists(many, std::nullopt);
  EXPECT_TRUE(lines.vscode.empty());
  EXPECT_EQ(lines.warnings, (std::vector<std::string>{"vscode.txt: more than 2000 lines, the rest was ignored"}));

  EXPECT_EQ(read_lists(std::string(1048577, 'a'), std::nullopt).warnings,
            (std::vector<std::string>{"vscode.txt: larger than 1 MiB, ignored"}));
  // 1048575 spaces and the LF make exactly 1 MiB, the largest size accepted.
  auto exact = read_lists(std::string(1048575, ' ') + "\n", std::nullopt);
  EXPECT_TRUE(exact.warnings.empty());

  StagedFixture f;
  auto ext = f.item("configs/extensions");
  f.file(ext, "vscode.txt", "a.b\n");
  // A folder in place of one list costs that list alone; the other is still read.
  f.tree().dir("stage/" + f.staged.manifest.items[ext].id + "/zed.txt");
  auto l = read_extension_lists(f.staged);
  EXPECT_EQ(l.vscode, (std::vector<std::string>{"a.b"}));
  EXPECT_EQ(l.warnings, (std::vector<std::string>{"zed.txt: not a regular file, ignored"}));

  // A FIFO in place of a list would block the read for ever.
  if (!test::kWindows) {
    StagedFixture p;
    auto item = p.item("configs/extensions");
    platform::process::SpawnOptions o;
    o.argv = {"mkfifo", p.text("stage/" + p.staged.manifest.items[item].id + "/vscode.txt")};
    o.search_path = true;
    ASSERT_TRUE(platform::process::run(o, {}, std::nullopt)->status.success());
    EXPECT_EQ(read_extension_lists(p.staged).warnings,
              (std::vector<std::string>{"vscode.txt: not a regular file, ignored"}));
  }
}

// A scripted world: the clock moves by `step` each time an install runs; `results` answers the runs.
struct FakeWorld {
  // Starts at the clock's epoch. The value does not matter, since the installer uses differences.
  std::chrono::steady_clock::time_point now{};
  std::chrono::seconds step{0};
  // Used in order of the runs, not of the ids: an id that is refused before its run takes no
  // entry. Runs beyond the end succeed.
  std::vector<std::expected<runner::CommandOutput, runner::RunError>> results;
  // Set once the install with this index has run.
  std::optional<std::size_t> cancel_after;
  CancelFlag cancel = make_cancel_flag();
  std::vector<std::chrono::nanoseconds> timeouts;
  std::vector<std::vector<std::string>> args;
  bool cli = true;

  // The functions hold a pointer to this object, so it must outlive the environment and must not
  // be moved.
  InstallEnvironment env() {
    return {[this] { return now; },
            [this] { return cli ? std::optional(fs::path_from_utf8("code.cmd")) : std::nullopt; },
            [this](std::string_view, const std::vector<std::string>& a, std::chrono::nanoseconds timeout,
                   const CancelView&) {
              args.push_back(a);
              timeouts.push_back(timeout);
              // The time passes within the run, so the installer notices it at the budget check
              // before the next id.
              now += step;
              const std::size_t i = args.size() - 1;
              // The flag goes up while the run still returns its own result, as when a user
              // cancels during an install that then completes.
              if (cancel_after && i >= *cancel_after) cancel->store(true);
              return i < results.size() ? results[i] : runner::CommandOutput{"", "", true};
            }};
  }
};

TEST(ExtensionInstall, OutcomesOfEachInstall) {
  FakeWorld w;
  // Five results serve six ids, because "bad id" never reaches the runner. The time-out therefore
  // belongs to "d.four" and the last success to "e.five".
  w.results = {runner::CommandOutput{"", "", true},
               runner::CommandOutput{"out", "first line\nsecond line\n  \n", false},
               runner::CommandOutput{" \n", "", false},
               std::unexpected(runner::RunError::timed_out(120s)),
               runner::CommandOutput{"", "", true}};
  std::vector<std::string> progress;
  auto r = install_vscode_extensions({"a.one", "b.two", "c.three", "bad id", "d.four", "e.five"},
                                     [&](const std::string& s) { progress.push_back(s); }, nullptr,
                                     w.env());
  EXPECT_EQ(r.installed, (std::vector<std::string>{"a.one", "e.five"}));
  EXPECT_EQ(r.failed, (std::vector<std::pair<std::string, std::string>>{{"b.two", "second line"},
                                                                        {"c.three", "the command failed"},
                                                                        {"bad id", "not a valid extension id, skipped"},
                                                                        {"d.four", "timed out after 120 s"}}));
  // The invalid id is not announced, but it keeps its place in the count: the fifth message says
  // 6/6.
  EXPECT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[0], "Installing VS Code extension 1/6: a.one");
  EXPECT_EQ(progress[4], "Installing VS Code extension 6/6: e.five");
  EXPECT_EQ(w.args[0], (std::vector<std::string>{"--install-extension", "a.one", "--force"}));
  EXPECT_FALSE(r.cli_missing || r.interrupted || r.time_limit_reached);
}

TEST(ExtensionInstall, BudgetCancelAndMissingCommandLine) {
  std::vector<std::string> ids;
  // 40 installs of 60 s would need 2400 s. After 30 of them 1800 s are used, the budget is
  // reached, and the 31st does not start.
  for (int i = 0; i < 40; ++i) ids.push_back("pub.ext" + std::to_string(i));
  FakeWorld slow;
  slow.step = 60s;
  auto r = install_vscode_extensions(ids, {}, nullptr, slow.env());
  EXPECT_TRUE(r.time_limit_reached);
  EXPECT_EQ(r.installed.size(), 30u);
  EXPECT_EQ(slow.timeouts.front(), 120s);

  FakeWorld late;
  late.now += 0s;
  late.step = 1750s;
  auto l = install_vscode_extensions({"a.b", "c.d", "e.f"}, {}, nullptr, late.env());
  // The first install gets the full 120 s. The fake clock then stands at 1750 s, so the second
  // gets the remaining 50 s; at 3500 s the third is not started.
  EXPECT_EQ(late.timeouts, (std::vector<std::chrono::nanoseconds>{120s, 50s}));
  EXPECT_TRUE(l.time_limit_reached);

  FakeWorld interrupted;
  // The second run reports the interruption, so "c.d" lands in neither list and the three ids
  // after it are not tried.
  interrupted.results = {runner::CommandOutput{"", "", true}, std::unexpected(runner::RunError::interrupted())};
  auto c = install_vscode_extensions({"a.b", "c.d", "e.f", "g.h", "i.j"}, {}, nullptr, interrupted.env());
  EXPECT_TRUE(c.interrupted);
  EXPECT_EQ(c.installed, (std::vector<std::string>{"a.b"}));
  EXPECT_TRUE(c.failed.empty());

  FakeWorld cancelled;
  cancelled.cancel_after = 0;
  auto k = install_vscode_extensions({"a.b", "c.d"}, {}, cancelled.cancel, cancelled.env());
  EXPECT_TRUE(k.interrupted);
  // The install during which the flag was raised still counts. The check before "c.d" then stops
  // the loop.
  EXPECT_EQ(k.installed.size(), 1u);

  FakeWorld missing;
  missing.cli = false;
  std::vector<std::string> lines;
  auto m = install_vscode_extensions({"a.b"}, [&](const std::string& s) { lines.push_back(s); }, {}, missing.env());
  EXPECT_TRUE(m.cli_missing);
  EXPECT_TRUE(lines.empty());
  // With no ids the function returns before it looks for the command line, so a missing one is not
  // reported.
  EXPECT_FALSE(install_vscode_extensions({}, {}, {}, missing.env()).cli_missing);
}

TEST(ExtensionInstall, ThroughTheRunnerWithAFakeCommandLine) {
  CARRIVO_SKIP_ON_WINDOWS("the fake command line is a POSIX shell script");
  carrivo::testing::TempTree t;
  // The arguments are --install-extension, the id and --force, so $2 is the id. For "bad.one" the
  // script writes to both outputs, and the message must come from standard error.
  t.file("code.cmd",
         "#!/bin/sh\n"
         "case \"$2\" in\n"
         "  bad.one) echo 'Installing...' ; echo 'Extension not found' >&2 ; exit 1 ;;\n"
         "  *) echo \"installed $2\" ;;\n"
         "esac\n");
  ASSERT_TRUE(fs::set_mode(t.path("code.cmd"), 0755));
  carrivo::testing::ScopedEnv home("CARRIVO_HOME", t.text("home"));
  InstallEnvironment env = default_install_environment();
  // Replaces the search alone; the clock and the runner stay the real ones.
  env.find_cli = [&] { return std::optional(t.path("code.cmd")); };
  auto r = install_vscode_extensions({"good.one", "bad.one"}, {}, nullptr, env);
  EXPECT_EQ(r.installed, (std::vector<std::string>{"good.one"}));
  EXPECT_EQ(r.failed, (std::vector<std::pair<std::string, std::string>>{{"bad.one", "Extension not found"}}));
}

}  // namespace
}  // namespace carrivo::restore::apply
