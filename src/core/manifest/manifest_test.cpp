/*
 * Pins the manifest's JSON in both directions: the exact bytes written, the forms accepted and the
 * exact message and position of each refusal. The helpers turn results into plain strings, so that
 * a failed call shows up as a readable mismatch. sample() supplies the record that the writing
 * tests compare, alter or spoil. The string escaping is also held against nlohmann's writer as an
 * independent reference.
 */
#include "core/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/writer.hpp"

namespace carrivo::manifest {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A failure is recorded with its message and gives an empty string, so the caller's comparison
// still runs without touching a missing value. The arguments keep serialize_manifest's order,
// chunks before length.
std::string serialized(const Manifest& m, std::uint64_t chunks, std::uint64_t len) {
  auto out = serialize_manifest(m, chunks, len);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? as_text(*out) : "";
}

// The message of a failed parse, or "ok".
std::string parse_outcome(std::string_view text) {
  // A refusal comes back as its full message, position included, so one string comparison covers
  // both the outcome and the place.
  auto m = parse_manifest_json(text);
  return m ? "ok" : m.error().message();
}

// One record with every kind of entry and both extremes of the optional members: "empty" has zeros
// that must be written, "bare" has nothing but its kind and path.
Manifest sample() {
  Manifest m;
  m.created = "2026-01-01T00:00:00Z";
  m.tool = "carrivo 0.1.0";
  m.source_os = "windows";
  m.archive_len = 999;  // replaced by the argument
  Item folder;
  folder.id = "i0";
  folder.kind = "folder";
  folder.name = "work";
  // Agrees with the entries below: 12 bytes at offset 0 plus the empty file's 0, which is why that
  // file's offset is 12.
  folder.size = 12;
  folder.entries = {
      Entry{EntryKind::Folder, "a", std::nullopt, 493, std::nullopt, std::nullopt, std::nullopt},
      Entry{EntryKind::File, "a/x.txt", 12, 420, -1, 0, std::nullopt},
      Entry{EntryKind::File, "empty", 0, 420, 0, 12, std::nullopt},
      Entry{EntryKind::Link, "ln", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            std::string("../a/x.txt")},
      Entry{EntryKind::File, "bare", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  folder.warnings = {"cannot read b: denied"};
  // Size, entries and warnings stay at their defaults here, to show that an item writes them even
  // when they are zero or empty.
  Item secret;
  secret.id = "i1";
  secret.kind = "config";
  secret.name = "configs/ssh";
  secret.secret = true;
  m.items = {folder, secret};
  return m;
}

TEST(SerializeManifest, ExactCompactText) {
  Manifest none;
  none.created = "2026-01-01T00:00:00Z";
  none.tool = "carrivo 0.1.0";
  none.source_os = "windows";
  // An empty manifest still writes all seven members, with "items":[] rather than no items at all.
  EXPECT_EQ(serialized(none, 0, 0),
            R"({"v":1,"created":"2026-01-01T00:00:00Z","tool":"carrivo 0.1.0","source_os":"windows",)"
            R"("archive_len":0,"data_chunks":0,"items":[]})");

  // The 12 after archive_len comes from the argument; the record itself holds 999.
  EXPECT_EQ(
      serialized(sample(), 3, 12),
      R"({"v":1,"created":"2026-01-01T00:00:00Z","tool":"carrivo 0.1.0","source_os":"windows",)"
      R"("archive_len":12,"data_chunks":3,"items":[)"
      R"({"id":"i0","kind":"folder","name":"work","secret":false,"size":12,"entries":[)"
      R"({"t":"d","p":"a","mode":493},)"
      R"({"t":"f","p":"a/x.txt","size":12,"mode":420,"mtime":-1,"off":0},)"
      R"({"t":"f","p":"empty","size":0,"mode":420,"mtime":0,"off":12},)"
      R"({"t":"l","p":"ln","target":"../a/x.txt"},)"
      R"({"t":"f","p":"bare"}],"warnings":["cannot read b: denied"]},)"
      R"({"id":"i1","kind":"config","name":"configs/ssh","secret":true,"size":0,"entries":[],"warnings":[]}]})");
}

TEST(SerializeManifest, RoundTripTakesTheTwoTotalsFromTheArguments) {
  Manifest m = sample();
  // Differs from kManifestVersion, to show that the record's own version is written and read back
  // unchecked.
  m.v = 7;
  m.data_chunks = 0;
  // Mixes characters that need escapes with DEL and two-, three- and four-byte UTF-8, which stay
  // as they are. The literal is split after \x1f because a hex escape takes in every hex digit
  // that follows, and "d" is one.
  m.items[0].name =
      "q\"b\\t\tu\x1f"
      "d\x7F/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\b\f\n\r\x01";
  const Manifest before = m;
  std::string text = serialized(m, 3, 12);
  EXPECT_EQ(m, before);  // the record is not changed
  EXPECT_NE(text.find(R"("name":"q\"b\\t\tu\u001fd)"
                      "\x7F"
                      "/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                      R"(\b\f\n\r\u0001")"),
            std::string::npos)
      << text;
  auto back = parse_manifest_json(text);
  ASSERT_TRUE(back) << back.error().message();
  // Only the two totals may differ from the source: data_chunks turns from 0 to 3 and archive_len
  // from 999 to 12.
  Manifest expected = before;
  expected.data_chunks = 3;
  expected.archive_len = 12;
  // Compares the optional members too, so a zero size that came back as absent would fail here.
  EXPECT_EQ(*back, expected);
}

TEST(SerializeManifest, RefusesTextsThatCouldNotBeReadBack) {
  // In turn: a byte that UTF-8 never uses, a two-byte sequence cut short, an encoded surrogate
  // (U+D800) and an overlong form of "/".
  for (std::string bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
    Manifest m = sample();
    // The bad text sits in the middle of the first item, so many good texts follow it and the
    // failure has to last until the check at the end.
    m.items[0].entries[1].p = bad;
    auto out = serialize_manifest(m, 0, 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ManifestError::Kind::Json);
    EXPECT_EQ(out.error().message(), "manifest json error: a text is not valid UTF-8");
  }
}

// The hand-written escaping is byte for byte what nlohmann's writer produces for the same text.
TEST(JsonWriter, EscapesLikeNlohmann) {
  std::string all;
  // Starts at 1 because the zero byte has its own string below, built with an explicit length
  // since a plain literal would end at it.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  for (const std::string& s : {all, std::string("\0x", 2), std::string()}) {
    std::string mine;
    ASSERT_TRUE(json::append_string(mine, s));
    EXPECT_EQ(mine, nlohmann::json(s).dump());
  }
  std::string out = "keep";
  // A refused text leaves the output as it was, without even the valid "ok" in front of the bad
  // byte.
  EXPECT_FALSE(json::append_string(out, "ok\xFF"));
  EXPECT_EQ(out, "keep");
}

TEST(ParseManifest, AcceptedForms) {
  // Another member order, whitespace, a line end after the value, extra keys with any value.
  auto m = parse_manifest_json(
      " {\r\n \"items\" : [ {\"x\":{\"y\":[1,{\"z\":null}]}, \"name\":\"n\", \"kind\":\"k\", \"id\":\"i0\",\n"
      "  \"entries\": [{\"p\":\"a\",\"t\":\"f\",\"size\":null,\"T\":\"x\",\"mtime\":-1},"
      " [\"d\",\"b\"], {\"t\":{\"d\":null},\"p\":\"c\",\"mode\":493}, "
      "[\"l\",\"e\",null,null,null,null,\"t\"]] } ],"
      " \"source_os\":\"windows\", \"extra\":[true,false,\"s\",1.5e3,{}], \"tool\":\"t\", \"created\":\"c\","
      " \"v\":2 }\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->v, 2u);
  EXPECT_EQ(m->archive_len, 0u);
  EXPECT_EQ(m->data_chunks, 0u);
  ASSERT_EQ(m->items.size(), 1u);
  const Item& it = m->items[0];
  EXPECT_EQ(it.id, "i0");
  EXPECT_FALSE(it.secret);
  EXPECT_TRUE(it.warnings.empty());
  ASSERT_EQ(it.entries.size(), 4u);
  // The key "T" counts as an unknown extra because names are case-sensitive, and "size":null reads
  // as absent.
  EXPECT_EQ(it.entries[0],
            (Entry{EntryKind::File, "a", std::nullopt, std::nullopt, -1, std::nullopt, std::nullopt}));
  // Came from the array ["d","b"], whose optional tail is left off.
  EXPECT_EQ(it.entries[1], (Entry{EntryKind::Folder, "b", {}, {}, {}, {}, {}}));
  // Came from {"t":{"d":null}}, the object form of a kind, which equals plain "d".
  EXPECT_EQ(it.entries[2], (Entry{EntryKind::Folder, "c", {}, 493, {}, {}, {}}));
  EXPECT_EQ(it.entries[3], (Entry{EntryKind::Link, "e", {}, {}, {}, {}, std::string("t")}));

  // The array form of the whole manifest, with the defaulted trailing fields left off.
  auto a = parse_manifest_json(R"([1,"c","t","windows"])");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->source_os, "windows");
  EXPECT_TRUE(a->items.empty());
  // Nothing beyond the types is checked.
  EXPECT_EQ(
      parse_outcome(R"({"v":4294967295,"created":"","tool":"","source_os":"","items":[)"
                    R"({"id":"x","kind":"?","name":"","entries":[{"t":"f","p":"b"},{"t":"f","p":"a"}]},)"
                    R"({"id":"x","kind":"?","name":""}]})"),
      "ok");
}

TEST(ParseManifest, RefusedWithTheirMessages) {
  // Left without its closing brace so that a case can add members or trailing text. It is 47
  // characters long, which fixes the columns below: with "} x" added, the brace is column 48 and
  // the stray x column 50.
  const std::string head = R"({"v":1,"created":"c","tool":"t","source_os":"w")";
  // The body continues an item that already has its three required members, so it starts with its
  // own comma, at column 90.
  auto item = [&](std::string_view body) {
    return head + R"(,"items":[{"id":"i0","kind":"k","name":"n")" + std::string(body) + "}]}";
  };
  // The body is one or more whole entry values and starts at column 102: {"p":"a"} is nine
  // characters, so its missing `t` is reported at the closing brace, column 110.
  auto entry = [&](std::string_view body) { return item(R"(,"entries":[)" + std::string(body) + "]"); };
  // Each row is a text and its whole message. With several members missing, the first in table
  // order is named: a text without `created` and `tool` reports `created`. The numeric rows sit
  // just past a limit, such as 4294967296 for u32, and a repeated key is refused even if its first
  // value was null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"v":1,"tool":"t","source_os":"w"})", "missing field `created` at line 1 column 34"},
      {R"({"v":1,"source_os":"w"})", "missing field `created` at line 1 column 23"},
      {R"({"created":"c","tool":"t","source_os":"w"})", "missing field `v` at line 1 column 42"},
      {head + R"(,"v":1})", "duplicate field `v` at line 1 column 52"},
      {head + R"(,"items":null})", "invalid type: null, expected a sequence at line 1 column 60"},
      {R"([1,"c","t"])", "invalid length 3, expected struct Manifest with 7 elements at line 1 column 11"},
      {R"([1,"c","t","w",0,0,[],8])", "trailing characters at line 1 column 22"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct Manifest at line 1 column 10"},
      {head + "} x", "trailing characters at line 1 column 50"},
      {head + "}{}", "trailing characters at line 1 column 49"},
      {R"({"v":-1,"created":"c","tool":"t","source_os":"w"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"v":4294967296,"created":"c","tool":"t","source_os":"w"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":1.0,"created":"c","tool":"t","source_os":"w"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {head + R"(,"archive_len":1e3})",
       "invalid type: floating point `1e3`, expected u64 at line 1 column 65"},
      {item(R"(,"secret":null)"), "invalid type: null, expected a boolean at line 1 column 103"},
      {item(R"(,"size":null)"), "invalid type: null, expected u64 at line 1 column 101"},
      {item(R"(,"entries":null)"), "invalid type: null, expected a sequence at line 1 column 104"},
      {item(R"(,"warnings":[null])"), "invalid type: null, expected a string at line 1 column 106"},
      {head + R"(,"items":[{"id":"i0","name":"n"}])", "missing field `kind` at line 1 column 79"},
      {head + R"(,"items":[["i0","k"]])",
       "invalid length 2, expected struct Item with 7 elements at line 1 column 67"},
      {head + R"(,"items":[7])", "invalid type: integer `7`, expected struct Item at line 1 column 58"},
      {entry(R"({"T":"f","p":"a"})"), "missing field `t` at line 1 column 118"},
      {entry(R"({"p":"a"})"), "missing field `t` at line 1 column 110"},
      {entry(R"({"t":"F","p":"a"})"),
       "unknown variant `F`, expected one of `f`, `d`, `l` at line 1 column 109"},
      {entry(R"({"t":"file","p":"a"})"),
       "unknown variant `file`, expected one of `f`, `d`, `l` at line 1 column 112"},
      {entry(R"({"t":1,"p":"a"})"),
       "invalid type: integer `1`, expected enum EntryKind at line 1 column 107"},
      {entry(R"({"t":{"d":0},"p":"a"})"),
       "invalid type: integer `0`, expected unit variant at line 1 column 112"},
      {entry(R"({"t":"f","p":"a","size":null,"size":1})"), "duplicate field `size` at line 1 column 137"},
      {entry(R"({"t":"f","p":"a","mtime":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 145"},
      {entry(R"({"t":"f","p":"a","mode":-1})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 127"},
      {entry(R"({"t":"f","p":7})"), "invalid type: integer `7`, expected a string at line 1 column 115"},
      {entry(R"(["f"])"), "invalid length 1, expected struct Entry with 7 elements at line 1 column 106"},
      {entry(R"(["f","a",1,2,3,4,"x",5])"), "trailing characters at line 1 column 122"},
      {head + ",\"items\":[{\"id\":\"i\\q\"}]}", "invalid escape at line 1 column 67"},
      {"{\n\"v\":1,\n\"created\":\"c\",\n\"tool\":\"t\"\n}", "missing field `source_os` at line 5 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF" + head + "}", "expected value at line 1 column 1"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed text tells which row it
  // was.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_outcome(text), expected) << text;
}

TEST(ParseManifest, DeepExtraValuesAreBoundedNotFatalToTheProcess) {
  // The brackets sit under an unknown key, so the depth limit must hold for skipped values as
  // well; recursion without a limit could exhaust the stack and end the test process.
  std::string deep = R"({"v":1,"created":"c","tool":"t","source_os":"w","x":)" + std::string(100000, '[');
  auto m = parse_manifest_json(deep);
  ASSERT_FALSE(m);
  // Compares text() rather than message(), so the test does not depend on the position at which
  // the limit is reached.
  EXPECT_EQ(m.error().text(), "recursion limit exceeded");
}

}  // namespace
}  // namespace carrivo::manifest
