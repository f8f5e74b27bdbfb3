/*
 * Pins the exact text of state.json, what the reader tolerates, and how loads and saves fail. The
 * tests run against the real file system, in a TestHome folder made afresh for each one; only
 * ReaderRules hands its text straight to parse_state. Whole files are compared as strings, so a
 * change of key order, indent or escaping fails here even when the file would still read back.
 */
#include "core/state/state.hpp"

#include <gtest/gtest.h>

#include "core/state/resume.hpp"
#include "core/state/test_support.hpp"
#include "platform/env.hpp"
#include "support/skip.hpp"

namespace carrivo::state {
namespace {

using StateFile = TestHome;

// A record with every field set away from its default, so a field lost in writing or reading
// breaks the round-trip equality. The quotes and backslashes need JSON escapes, and the negative
// mtime needs a signed number.
ResumeRecord sample_record() {
  ResumeRecord r;
  r.backup_id = "0123456789abcdef0123456789abcdef";
  r.kind = ResumeKind::Update;
  r.session = ResumeSession{"up\"1", 3, 8 * 1024 * 1024, 10000};
  r.size = 9000000;
  r.blob_path = "C:\\Users\\a\\pending\\x.cvb";
  r.blob_mtime = -5;
  r.parts = {{1, "\"e1\""}};
  r.part_sha256 = {std::string(64, 'f')};
  r.started = "2026-01-02T03:04:05Z";
  return r;
}

// SetUp leaves home_ uncreated, so the load meets neither file nor folder and must give a default
// State instead of an error, and the save has to make the folder itself.
TEST_F(StateFile, MissingLoadsEmptyAndFirstSaveCreatesFolder) {
  auto st = load_state();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, State{});
  ASSERT_TRUE(save_state(*st));
  // Unset optionals are written as null and empty lists as [], never left out, and no newline
  // follows the closing brace.
  EXPECT_EQ(read_state(),
            "{\n  \"folders\": [],\n  \"last_backup\": null,\n  \"last_restore\": null,\n  \"resume\": [],\n"
            "  \"excluded\": []\n}");
}

TEST_F(StateFile, PrettyFormAndRoundTrip) {
  State st;
  st.folders = {"/home/a/work", "C:\\x"};
  st.last_backup = "2026-01-01T00:00:00Z";
  st.resume = {sample_record()};
  st.excluded = {"folder:/a"};
  ASSERT_TRUE(save_state(st));
  const std::string expected = R"({
  "folders": [
    "/home/a/work",
    "C:\\x"
  ],
  "last_backup": "2026-01-01T00:00:00Z",
  "last_restore": null,
  "resume": [
    {
      "backup_id": "0123456789abcdef0123456789abcdef",
      "kind": "Update",
      "session": {
        "uploadId": "up\"1",
        "gen": 3,
        "partSize": 8388608,
        "maxParts": 10000
      },
      "size": 9000000,
      "blob_path": "C:\\Users\\a\\pending\\x.cvb",
      "blob_mtime": -5,
      "parts": [
        {
          "n": 1,
          "etag": "\"e1\""
        }
      ],
      "part_sha256": [
        ")" + std::string(64, 'f') +
                               R"("
      ],
      "started": "2026-01-02T03:04:05Z"
    }
  ],
  "excluded": [
    "folder:/a"
  ]
})";
  // The part size given as 8 * 1024 * 1024 appears as 8388608, and last_restore, never set, as
  // null.
  EXPECT_EQ(read_state(), expected);
  auto back = load_state();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, st);
  // No temporary file is left behind.
  auto names = platform::fs::list_dir(home_);
  ASSERT_TRUE(names);
  // The one entry is state.json itself.
  EXPECT_EQ(names->size(), 1u);
}

// Keys may be missing or unknown, but a known key may not come twice, and folders must be a list
// of strings. A resume of the wrong type is let through, so unusable upload records do not cost
// the user the other choices; it must still be well-formed JSON, as the last two rows show.
TEST_F(StateFile, ReaderRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A top-level array is read by position, in State's field order: it may stop early, but a sixth
  // element is refused. White space around the value is fine; a byte order mark or further text is
  // not.
  const Case cases[] = {
      {"{}", true},
      {R"({"future":{"a":[1,{"b":null}]},"folders":["x"]})", true},
      {R"({"last_backup":null,"last_restore":"anything"})", true},
      {R"({"resume":{}})", true},
      {R"({"resume":"x"})", true},
      {R"({"resume":null})", true},
      {R"([["a"],null,"t",[],["k"]])", true},
      {R"([["a"]])", true},
      {" {} \r\n\t", true},
      {"", false},
      {"  \n", false},
      {"\xef\xbb\xbf{}", false},
      {"{} x", false},
      {R"({"folders":"x"})", false},
      {R"({"folders":null})", false},
      {R"({"folders":[1]})", false},
      {R"({"last_backup":5})", false},
      {R"({"excluded":[],"excluded":[]})", false},
      {R"([[],null,null,[],[],1])", false},
      {R"("state")", false},
      {"null", false},
      {R"({"resume":[{"a":]})", false},
      {R"({"resume":[)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_state(c.text).has_value(), c.ok) << c.text;
  EXPECT_NE(parse_state("42").error().message().find("struct State"), std::string::npos);
  EXPECT_NE(parse_state(R"({"folders":[],"folders":[]})").error().message().find("duplicate field `folders`"),
            std::string::npos);
  // Position decides the field: "t" comes third and becomes last_restore, ["k"] comes fifth and
  // becomes excluded.
  auto arr = parse_state(R"([["a"],null,"t",[],["k"]])").value();
  EXPECT_EQ(arr.folders, std::vector<std::string>{"a"});
  EXPECT_EQ(arr.last_restore, "t");
  EXPECT_EQ(arr.excluded, std::vector<std::string>{"k"});
}

TEST_F(StateFile, DamagedFileGivesTheErrorAndUnknownKeysVanish) {
  write_state("{\"folders\": [1]}");
  auto st = load_state();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), StateError::Kind::Other);
  // Only the start is compared, since the reader's own detail follows the wrapped prefix.
  EXPECT_TRUE(st.error().message().starts_with("state file " + platform::fs::path_to_utf8(state_file()) +
                                               " is not valid: invalid type"))
      << st.error().message();

  write_state(R"({"folders":["a"],"someday":true})");
  auto ok = load_state();
  ASSERT_TRUE(ok);
  // State has no place for an unknown key, so loading and saving again drops it.
  ASSERT_TRUE(save_state(*ok));
  EXPECT_EQ(read_state().find("someday"), std::string::npos);
}

TEST_F(StateFile, UnreadableFileIsAnIoError) {
  // A folder in the place of state.json is reported as Io, not as an invalid state file.
  ASSERT_TRUE(platform::fs::create_dirs(state_file()));
  auto st = load_state();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), StateError::Kind::Io);
  EXPECT_TRUE(st.error().message().starts_with("io error: "));
}

TEST_F(StateFile, FailedSavesLeaveTheOldFile) {
  write_state("{}");
  // Unserialisable: a blob path that is not UTF-8.
  State bad;
  ResumeRecord r = sample_record();
  // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 does not allow.
  r.blob_path = platform::fs::path_from_utf8("/tmp/\xed\xa0\x80.cvb");  // a lone surrogate on Windows
  bad.resume = {r};
  auto e = save_state(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "cannot serialize state: path contains invalid UTF-8 characters");
  // Serialising fails before the old file is touched.
  EXPECT_EQ(read_state(), "{}");

  // A rename that fails (state.json is a non-empty folder) removes the temporary file.
  ASSERT_TRUE(platform::fs::remove_file(state_file()));
  // A rename cannot replace a folder that has something in it, so the save gets as far as its last
  // step and fails there.
  ASSERT_TRUE(platform::fs::create_dirs(state_file() / "inside"));
  auto e2 = save_state(State{});
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().kind(), StateError::Kind::Io);
  auto names = platform::fs::list_dir(home_);
  ASSERT_TRUE(names);
  // The count covers the state.json folder alone; a temporary file left behind would make it two.
  EXPECT_EQ(names->size(), 1u);

  // A configuration folder that cannot be created.
  platform::set_env("CARRIVO_HOME", platform::fs::path_to_utf8(state_file() / "inside" / "x"));
  // With a plain file where CARRIVO_HOME points, the folder can be neither used nor created.
  ASSERT_TRUE(platform::fs::write_file(state_file() / "inside" / "x", "file"));
  EXPECT_EQ(save_state(State{}).error().kind(), StateError::Kind::Io);
}

TEST_F(StateFile, OnlyARegularFileOfAFewMiBIsRead) {
  // Read whole, a link to a device or a huge file would take all memory, and a FIFO would hang.
  ASSERT_TRUE(platform::fs::create_dirs(home_));
  const std::string invalid = "state file " + platform::fs::path_to_utf8(state_file()) + " is not valid: ";
  // One byte over the limit: 8388609 spaces.
  ASSERT_TRUE(platform::fs::write_file(state_file(), std::string(kMaxStateBytes + 1, ' ')));
  auto big = load_state();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), invalid + fmt::format("larger than {} bytes", kMaxStateBytes));
  // A file of the limit is read (and here is not JSON).
  ASSERT_TRUE(platform::fs::write_file(state_file(), std::string(kMaxStateBytes, ' ')));
  EXPECT_EQ(load_state().error().kind(), StateError::Kind::Other);

  // The size checks above need no links, so they come before the skip.
  CARRIVO_SKIP_ON_WINDOWS("no device files to link to");
  ASSERT_TRUE(platform::fs::remove_file(state_file()));
  // /dev/zero never ends, so the load has to judge what the link leads to before it reads.
  ASSERT_TRUE(platform::fs::create_symlink("/dev/zero", state_file()));
  auto device = load_state();
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), invalid + "not a regular file");
}

TEST_F(StateFile, SavesAreTheUsersAloneAndWriteThroughNoPlantedLink) {
  CARRIVO_SKIP_ON_WINDOWS("owner-only access is an ACL there, and links need privileges");
  ASSERT_TRUE(save_state(State{}));
  // symlink_status looks at the entry itself without following a link, so these are the modes of
  // the folder and file that were created.
  EXPECT_EQ(platform::fs::symlink_status(home_)->mode & 0777, 0700u);
  EXPECT_EQ(platform::fs::symlink_status(state_file())->mode & 0777, 0600u);

  // Another user's link under the name of the next temporary file points at a file of ours.
  const auto victim = root_ / "victim";
  ASSERT_TRUE(platform::fs::write_file(victim, "untouched"));
  // This must be the name save_state picks. If it picked another, the planted link would stay and
  // the is_missing check below would fail.
  const auto tmp = home_ / fmt::format("state.json.{}.tmp", platform::current_pid());
  ASSERT_TRUE(platform::fs::create_symlink(platform::fs::path_to_utf8(victim), tmp));
  State st;
  st.folders = {"/home/a"};
  ASSERT_TRUE(save_state(st));
  EXPECT_EQ(platform::fs::read_file(victim).value_or(""), "untouched");
  EXPECT_EQ(load_state().value(), st);
  EXPECT_TRUE(platform::fs::is_missing(tmp));
  // A link renamed into place would show up here as the link, not as an owner-only file.
  EXPECT_EQ(platform::fs::symlink_status(state_file())->mode & 0777, 0600u);
}

}  // namespace
}  // namespace carrivo::state
