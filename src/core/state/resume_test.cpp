/*
 * Tests the resume records from three sides: lenient reading through parse_state, the list
 * operations on a State in memory, and the rules for which files may be pruned or removed.
 * record_json builds one valid record with a single field changed, and read_list_of wraps the text
 * as a state file and returns the records that survived. The file tests work below the root_ of
 * the TestHome fixture.
 */
#include "core/state/resume.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/state/pending.hpp"
#include "core/state/test_support.hpp"
#include "core/time/time.hpp"

namespace carrivo::state {
namespace {

using Resume = TestHome;

// One record in state.json's form, with `field` replaced by `value` (or removed when value is empty).
std::string record_json(std::string_view field = "", std::string_view value = "",
                        std::string_view id = "r1") {
  std::vector<std::pair<std::string, std::string>> f = {
      {"backup_id", fmt::format("\"{}\"", id)},
      {"kind", "\"Create\""},
      {"session", R"({"uploadId":"u","gen":1,"partSize":8388608,"maxParts":10})"},
      {"size", "123"},
      {"blob_path", "\"/p/b\""},
      {"blob_mtime", "7"},
      {"parts", R"([{"n":1,"etag":"e"}])"},
      {"part_sha256", R"(["h"])"},
      {"started", "\"2026-01-01T00:00:00Z\""},
  };
  std::string out = "{";
  for (auto& [k, v] : f) {
    // The value goes in as raw JSON text, so it can carry a second key along: "12","size":12 for
    // `size` yields that key twice.
    std::string val = k == field ? std::string(value) : v;
    // An empty value leaves the field out. A name that is not in the table, such as "extra",
    // changes nothing.
    if (k == field && value.empty()) continue;
    if (out.size() > 1) out += ",";
    out += fmt::format("\"{}\":{}", k, val);
  }
  return out + "}";
}

// A state that does not parse is reported as a test failure and gives an empty list, so callers
// can go on.
std::vector<ResumeRecord> read_list_of(const std::string& resume_value) {
  auto st = parse_state(R"({"resume":)" + resume_value + "}");
  EXPECT_TRUE(st) << resume_value;
  return st ? st->resume : std::vector<ResumeRecord>{};
}

TEST_F(Resume, LenientListReader) {
  for (const char* v : {"null", "{}", "\"x\"", "5", "true"}) EXPECT_TRUE(read_list_of(v).empty()) << v;
  // Text that ends inside a record is a syntax error, which fails the whole state instead of
  // giving an empty list.
  EXPECT_FALSE(parse_state(R"({"resume":[{"backup_id":)"));

  // The middle record holds its size as a string. It alone is dropped; those before and after it
  // survive.
  auto three = read_list_of("[" + record_json("", "", "a") + "," + record_json("size", "\"123\"", "b") + "," +
                            record_json("", "", "c") + "]");
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].backup_id, "a");
  EXPECT_EQ(three[1].backup_id, "c");

  struct Case {
    std::string field, value;
    bool kept;
  };
  // Each row changes one field of a valid record and says whether the record is kept. The limits
  // are exact: 4294967296 is one more than a 32-bit part number can hold, while
  // -9223372036854775808 is the lowest 64-bit time and still fits.
  const Case cases[] = {
      {"size", "123.0", false},
      {"blob_mtime", "1.5", false},
      {"blob_mtime", "-9223372036854775808", true},
      {"parts", R"([{"n":4294967296,"etag":"e"}])", false},
      {"parts", R"([[1,"e"]])", true},
      {"parts", R"([{"n":1,"etag":"e"},5])", false},
      {"parts", "{}", false},
      {"part_sha256", "", true},
      {"part_sha256", "[1]", false},
      {"started", "", false},
      {"backup_id", "", false},
      {"session", R"(["u",1,8388608,10])", true},
      {"session", R"({"uploadId":"u","gen":1,"partSize":8388608})", false},
      {"kind", "\"Update\"", true},
      {"kind", R"({"Update":null})", true},
      {"kind", "\"update\"", false},
      {"kind", R"({"Update":1})", false},
      {"kind", R"({"Create":null,"Update":null})", false},
      {"kind", "{}", false},
      {"extra", "", true},
      // A repeated key: only its last value counts, whatever the earlier one held.
      {"size", R"("12","size":12)", true},
      {"size", R"(12,"size":"12")", false},
      {"kind", R"("update","kind":"Update")", true},
      {"kind", R"({"Update":5,"Update":null})", true},
      {"kind", R"({"Update":null,"Create":null,"Update":null})", false},
      {"session", R"({"uploadId":"u","gen":"1","gen":1,"partSize":8388608,"maxParts":10})", true},
      {"parts", R"([{"n":"1","n":1,"etag":"e"}])", true},
  };
  for (const Case& c : cases) {
    auto got = read_list_of("[" + record_json(c.field, c.value) + "]");
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.field << "=" << c.value;
  }
  EXPECT_EQ(read_list_of("[" + record_json("kind", R"({"Update":null})") + "]").at(0).kind,
            ResumeKind::Update);
  EXPECT_TRUE(read_list_of("[" + record_json("part_sha256", "") + "]").at(0).part_sha256.empty());

  // Repeated keys keep the last value, in the record as in its session.
  std::string dup = record_json();
  // Inserted right after the opening brace, so size 1 comes before the template's 123 and must
  // lose to it.
  dup.insert(1, R"("size":1,)");
  // Seven is the length of the text "gen":1, which is replaced by two keys, the later one holding
  // 9.
  dup.replace(dup.find(R"("gen":1)"), 7, R"("gen":1,"gen":9)");
  auto d = read_list_of("[" + dup + "]");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].size, 123u);
  EXPECT_EQ(d[0].session.gen, 9u);

  // Array form: nine values; a tenth drops it.
  const std::string nine = R"(["a","Create",["u",1,8388608,10],5,"/p",0,[],[],"2026-01-01T00:00:00Z")";
  // `nine` has no closing bracket, so the first one here ends the record and the second the list.
  // That leaves room to append a tenth value below.
  EXPECT_EQ(read_list_of("[" + nine + "]]").size(), 1u);
  EXPECT_EQ(read_list_of("[" + nine + ",1]]").size(), 0u);
}

TEST_F(Resume, MalformedRecordsVanishAtTheNextSave) {
  write_state(R"({"resume":[)" + record_json("", "", "a") + "," + record_json("size", "-1", "b") +
              R"(,{"x":1}]})");
  // No record has this id, yet the state is saved, and that save is what drops "b" (negative size)
  // and the object without the required keys.
  ASSERT_TRUE(forget_resume_record("nobody"));
  auto st = load_state();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->resume.size(), 1u);
  EXPECT_EQ(st->resume[0].backup_id, "a");
  // The file's text is searched because load_state would hide a malformed record even if it were
  // still there.
  EXPECT_EQ(read_state().find("\"b\""), std::string::npos);
  ASSERT_TRUE(forget_resume_record("a"));
  EXPECT_TRUE(load_state()->resume.empty());
}

TEST_F(Resume, ListOperations) {
  State st;
  auto rec = [](std::string id, std::uint64_t size) {
    ResumeRecord r;
    r.backup_id = std::move(id);
    r.size = size;
    return r;
  };
  // The id "a" appears twice on purpose: finding and storing touch the first one only, removing
  // takes both.
  st.resume = {rec("a", 1), rec("b", 2), rec("a", 3)};
  EXPECT_EQ(find_resume_record(st, "a")->size, 1u);
  EXPECT_EQ(find_resume_record(st, "A"), nullptr);
  store_resume_record(st, rec("a", 9));
  EXPECT_EQ(st.resume[0].size, 9u);
  EXPECT_EQ(st.resume[2].size, 3u);
  store_resume_record(st, rec("c", 4));
  EXPECT_EQ(st.resume.back().backup_id, "c");
  remove_resume_record(st, "a");
  ASSERT_EQ(st.resume.size(), 2u);
  EXPECT_EQ(st.resume[0].backup_id, "b");
  EXPECT_EQ(st.resume[1].backup_id, "c");
}

TEST_F(Resume, Prune) {
  // Creating the subfolder also creates the pending folder, which the files written by `rec` need.
  ASSERT_TRUE(platform::fs::create_dirs(pending_folder() / "folder"));
  const std::int64_t now = 1'800'000'000;
  auto rec = [&](std::string name, std::int64_t age, bool make_file, std::string started = {}) {
    ResumeRecord r;
    r.backup_id = name;
    r.blob_path = pending_folder() / name;
    if (make_file) {
      EXPECT_TRUE(platform::fs::write_file(r.blob_path, "x"));
    }
    r.started = started.empty() ? time::format_utc_timestamp(now - age) : started;
    return r;
  };
  State st;
  // "edge" is exactly at the age limit and stays, "old" is one second past it. "weird" has a start
  // time that cannot be parsed and "future" a negative age; both stay.
  st.resume = {rec("edge", RESUME_PRUNE_AGE_SECS, true), rec("old", RESUME_PRUNE_AGE_SECS + 1, true),
               rec("gone", 10, false), rec("weird", 0, true, "long ago"), rec("future", -500, true)};
  st.resume.push_back(rec("dir", 0, false));
  // The path exists but names a folder, so the record is dropped and nothing is returned for it.
  st.resume.back().blob_path = pending_folder() / "folder";
  // An aged record that names a file outside the pending folder: dropped, its file not offered.
  st.resume.push_back(rec("elsewhere", RESUME_PRUNE_AGE_SECS + 1, false));
  st.resume.back().blob_path = root_ / "precious";
  ASSERT_TRUE(platform::fs::write_file(root_ / "precious", "x"));
  auto stale = prune_resume_records(st, now);
  // Of the four dropped records only "old" has a regular file directly in the pending folder.
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0], pending_folder() / "old");
  std::vector<std::string> kept;
  for (auto& r : st.resume) kept.push_back(r.backup_id);
  EXPECT_EQ(kept, (std::vector<std::string>{"edge", "weird", "future"}));
}

TEST_F(Resume, OnlyTheRecordsOwnBlobIsRemoved) {
  ASSERT_TRUE(platform::fs::create_dirs(pending_folder() / "sub"));
  const auto own = pending_folder() / "a.blob";
  const auto outside = root_ / "precious";
  ASSERT_TRUE(platform::fs::write_file(own, "x"));
  ASSERT_TRUE(platform::fs::write_file(outside, "x"));
  ASSERT_TRUE(platform::fs::write_file(pending_folder() / "sub" / "deeper.blob", "x"));
  // Each path fails for its own reason: outside the folder, outside once ".." is folded, a level
  // too deep, a folder, the pending folder itself, and a missing file.
  const std::vector<std::filesystem::path> refused = {
      outside, pending_folder() / ".." / "precious", pending_folder() / "sub" / "deeper.blob", pending_folder() / "sub",
      pending_folder(), pending_folder() / "missing.blob"};
  for (const auto& p : refused) EXPECT_FALSE(remove_pending_blob(p)) << p;
  EXPECT_TRUE(platform::fs::read_file(outside));
  // The "." disappears when the path is normalized, so this still counts as directly inside.
  EXPECT_TRUE(remove_pending_blob(pending_folder() / "." / "a.blob"));
  EXPECT_TRUE(platform::fs::is_missing(own));
  // Where links cannot be created this part is skipped. Otherwise the link must be refused and its
  // target stay readable.
  if (platform::fs::create_symlink(platform::fs::path_to_utf8(outside), pending_folder() / "link.blob")) {
    EXPECT_FALSE(remove_pending_blob(pending_folder() / "link.blob"));
    EXPECT_TRUE(platform::fs::read_file(outside));
  }
}

}  // namespace
}  // namespace carrivo::state
