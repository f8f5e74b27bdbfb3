// list through the real binary: what the local state remembers, and what a stored backup holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "support/program.hpp"

namespace carrivo::testing {
namespace {

// Runs list without a code, which reports from the state file in the configuration folder alone.
// The tests cover a missing state, a written one with a folder that no longer exists, and one that
// cannot be parsed.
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
  // Only this folder is created; the other is merely named in the state, which is what makes it
  // show up as missing.
  write_text(env.root() / "work" / "a.txt", "a");
  // The left-out key of the missing folder is written in capitals with a "." step: it still matches.
  write_text(
      env.config_dir() / "state.json",
      fmt::format(R"({{"folders":["{0}","{1}"],"last_backup":"2026-03-01T10:00:00Z","last_restore":null,)"
                  R"("resume":[],"excluded":["FOLDER:{1}/.","config:ssh"]}})",
                  work, gone));
  env.set("CARRIVO_FAKE_NOW", "2026-03-02T00:00:00Z");
  const auto r = env.run({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string expect = fmt::format(
      "Remembered folders (pass the key to --exclude to leave one out):\n"
      "  folder:{0}\n",
      work);
  ASSERT_TRUE(r.out.starts_with(expect)) << r.out;
  // The key is printed back exactly as the state holds it, capitals and "/." included, although it
  // was matched in another form to mark the folder as left out.
  const std::string rest = fmt::format(
      "  folder:{0}  [left out]  [missing: forget it with `carrivo backup --forget <folder>`]\n"
      "Last backup: 2026-03-01T10:00:00Z\n\n"
      "Left out (remembered; `backup --include <key>` ticks one again, `--reset-excluded` clears all):\n"
      "  FOLDER:{0}/.\n"
      "  config:ssh\n\n",
      gone);
  // Searched for and not compared as a whole, so this check leaves open what is printed before and
  // after the block.
  EXPECT_NE(r.out.find(rest), std::string::npos) << r.out;
}

TEST(ListLocal, AnUnreadableStateIsAnError) {
  ProgramEnv env;
  // A damaged state must stop the command and not pass for an empty one. Only the start of the
  // message is checked, since the cause after it is the parser's wording.
  write_text(env.config_dir() / "state.json", "{not json");
  const auto r = env.run({"list"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: cannot read the local state\n\nCaused by:\n")) << r.err;
}

}  // namespace
}  // namespace carrivo::testing
