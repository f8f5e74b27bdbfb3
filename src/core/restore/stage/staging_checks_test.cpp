/*
 * Feeds small hand-written manifests to validate_and_lay_out_staging and compares the exact
 * refusal text, skip records or skipped entries that come back. The cases are strings: build turns
 * item specs into a manifest, parse_entry turns each entry spec into an entry, and refusal or
 * skips_of reduce the outcome to something comparable. Plain specs give offsets and a total that
 * agree, so a case breaks a rule by writing an offset, passing a length or chunk count, or editing
 * the built manifest. Most messages are compared whole, so rewording a check means changing the
 * expectations here too.
 */
#include "core/restore/stage/staging_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace manifest = carrivo::manifest;
using carrivo::restore::RestoreError;
using namespace carrivo::restore::stage;

namespace carrivo::restore::stage {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of the
// record and not in the unnamed one below. Without it a failed comparison would show the record as
// raw bytes.
void PrintTo(const StagingSkip& s, std::ostream* os) {
  *os << "{" << s.item << ", " << s.path << ", " << s.reason << "}";
}
void PrintTo(const SkippedEntry& s, std::ostream* os) { *os << "{" << s.item << ", " << s.path << "}"; }
}  // namespace carrivo::restore::stage

namespace {

// A small manifest language for the cases below: "f:path:size", "d:path", "l:path:target" (target
// "-" for none). File offsets follow one another unless written as "f:path:size@off".
manifest::Entry parse_entry(const std::string& spec, std::uint64_t& pos) {
  manifest::Entry e;
  const char kind = spec[0];
  // Drops the kind letter and the colon after it; substr throws on a spec shorter than two
  // characters.
  std::string rest = spec.substr(2);
  if (kind == 'f') {
    e.t = manifest::EntryKind::File;
    // Splits at the last colon, because a file's path may hold one itself: "f:C:x:1" gives the
    // path "C:x" and the size "1".
    const auto colon = rest.rfind(':');
    e.p = rest.substr(0, colon);
    std::string size = rest.substr(colon + 1);
    std::uint64_t off = pos;
    // From "2@3" the offset 3 is read first and then the text is cut down to the size "2"; cutting
    // first would lose the offset.
    if (auto at = size.find('@'); at != std::string::npos) {
      off = std::stoull(size.substr(at + 1));
      size = size.substr(0, at);
    }
    e.size = std::stoull(size);
    e.off = off;
    // Goes on from the offset that was written, not from the sum of the sizes: after "f:b:2@3" the
    // next file would start at 5.
    pos = off + *e.size;
  } else if (kind == 'd') {
    e.t = manifest::EntryKind::Folder;
    e.p = rest;
  } else {
    e.t = manifest::EntryKind::Link;
    // Splits at the first colon, the opposite of the file case, because here the target may hold
    // one: "l:drive:C:/Windows" gives the path "drive" and the target "C:/Windows". A link path in
    // a spec can therefore not contain a colon.
    const auto colon = rest.find(':');
    e.p = rest.substr(0, colon);
    // "-" leaves the target unset while "l:empty:" sets it to an empty string, so a missing target
    // and an empty one can be tested apart.
    if (std::string target = rest.substr(colon + 1); target != "-") e.target = target;
  }
  return e;
}

// One item of a test manifest with its entries still in the spec language. Leaving `entries` empty
// tests the rules for ids and names alone.
struct ItemSpec {
  std::string id;
  std::string name;
  std::vector<std::string> entries;
};

// The chunk count of 1 written here matches what `refusal` passes by default and `skips_of` passes
// as the stream's count, so a case fails on the chunk count only when it asks for it.
// `archive_len` overrides the computed total.
manifest::Manifest build(const std::vector<ItemSpec>& items, std::optional<std::uint64_t> archive_len = {}) {
  manifest::Manifest m;
  m.v = 1;
  m.created = "2026-01-01T00:00:00Z";
  m.tool = "carrivo 0.1.0";
  m.source_os = "windows";
  m.data_chunks = 1;
  // One position serves the whole manifest, not one per item: the first file of the second item
  // starts where the last file of the first item ended.
  std::uint64_t pos = 0;
  for (const ItemSpec& s : items) {
    manifest::Item item;
    item.id = s.id;
    item.name = s.name;
    item.kind = "folder";
    for (const std::string& e : s.entries) item.entries.push_back(parse_entry(e, pos));
    m.items.push_back(std::move(item));
  }
  // The end position equals the sum of the sizes only while no offset is written by hand. For
  // "f:a:1@1" it is 2 against a sum of 1, which does not disturb that case, as the wrong offset is
  // the finding it expects.
  m.archive_len = archive_len.value_or(pos);
  return m;
}

// Reduces both outcomes to one string. Skipped entries do not count as a refusal: a manifest with
// skips still gives "accepted".
std::string refusal(const manifest::Manifest& m, std::uint32_t chunks = 1) {
  auto r = validate_and_lay_out_staging(m, chunks);
  return r ? "accepted" : r.error().message();
}

// A refusal is recorded as a failure and the test goes on with an empty list; ASSERT_TRUE cannot
// be used in a function that returns a value. The text after << is evaluated only when the check
// fails, so error() is not called on a result that holds a layout.
std::vector<StagingSkip> skips_of(const manifest::Manifest& m) {
  auto r = validate_and_lay_out_staging(m, 1);
  EXPECT_TRUE(r) << r.error().message();
  return r ? r->skips : std::vector<StagingSkip>{};
}

}  // namespace

TEST(StagingChecks, RefusalsEndTheCheckWithTheirMessage) {
  struct Case {
    std::vector<ItemSpec> items;
    std::string message;
  };
  // Where two items clash, the later one is named first. Ids are compared without regard to case,
  // as "a" and "A" show. A link with something beneath it is refused in either order: "x" then
  // "x/y" is reported for the entry, "a/b" then "a" for the link. An entry beneath a plain file is
  // only skipped, as a later test shows.
  const std::vector<Case> cases{
      {{{"a/b", "n", {}}}, "unsafe path in item a/b: a/b: item id is not a single path component"},
      {{{"a\\b", "n", {}}}, "unsafe path in item a\\b: a\\b: item id contains a backslash or ':'"},
      {{{"c:", "n", {}}}, "unsafe path in item c:: c:: item id contains a backslash or ':'"},
      {{{"..", "n", {}}}, "unsafe path in item ..: ..: '..' component"},
      {{{"", "n", {}}}, "unsafe path in item : : empty path"},
      {{{"con", "n", {}}}, "unsafe path in item con: con: reserved Windows device name"},
      {{{"a", "x", {}}, {"A", "y", {}}}, "invalid manifest: duplicate item id A"},
      {{{"i0", "/etc", {}}}, "unsafe path in item i0: /etc: absolute path"},
      {{{"i0", "a/../../b", {}}}, "unsafe path in item i0: a/../../b: '..' component"},
      {{{"i0", "Docs", {}}, {"i1", "docs/notes", {}}},
       "invalid manifest: item names of i1 and i0 are equal or nested (case-insensitive)"},
      {{{"i0", "same", {}}, {"i1", "SAME", {}}},
       "invalid manifest: item names of i1 and i0 are equal or nested (case-insensitive)"},
      {{{"i0", "n", {"f:../escape:1"}}}, "unsafe path in item i0: ../escape: '..' component"},
      {{{"i0", "n", {"f:/abs:1"}}}, "unsafe path in item i0: /abs: absolute path"},
      {{{"i0", "n", {"f:a//b:1"}}}, "unsafe path in item i0: a//b: empty path component"},
      {{{"i0", "n", {"f:a:1@1"}}},
       "invalid manifest: file entry a of item i0 has off 1 but the stream position is 0"},
      {{{"i0", "n", {"f:a:2", "f:b:2@3"}}},
       "invalid manifest: file entry b of item i0 has off 3 but the stream position is 2"},
      {{{"i0", "n", {"f:a:2", "f:b:2@1"}}},
       "invalid manifest: file entry b of item i0 has off 1 but the stream position is 2"},
      {{{"i0", "n", {"l:x:target", "f:x/y:1"}}}, "colliding paths in item i0: x/y: lies under link x"},
      {{{"i0", "n", {"l:X:target", "d:x/y/z"}}}, "colliding paths in item i0: x/y/z: lies under link X"},
      {{{"i0", "n", {"f:a:1", "f:a:1"}}}, "colliding paths in item i0: a: duplicate entry"},
      {{{"i0", "n", {"d:a", "f:a:1"}}}, "colliding paths in item i0: a: duplicate entry"},
      {{{"i0", "n", {"f:a/b:1", "l:a:t"}}}, "colliding paths in item i0: a: a link with entries beneath it"},
  };
  // The failure output takes the id and name of the first item to tell the cases apart, so a case
  // needs at least one item.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(build(c.items)), c.message) << c.items[0].id << " " << c.items[0].name;
  }
}

TEST(StagingChecks, ManifestTotals) {
  // The only file has 3 bytes, so a declared length of 4 is refused as too long and one of 2 as
  // too short.
  EXPECT_EQ(refusal(build({{"i0", "n", {"f:a:3"}}}, 4)),
            "invalid manifest: archive_len 4 does not equal the total size of file entries 3");
  EXPECT_EQ(refusal(build({{"i0", "n", {"f:a:3"}}}, 2)),
            "invalid manifest: archive_len 2 does not equal the total size of file entries 3");
  // The 2 belongs to `refusal` and not to `build`: the manifest keeps its chunk count of 1 while
  // the stream claims 2.
  EXPECT_EQ(refusal(build({{"i0", "n", {"f:a:3"}}}), 2),
            "invalid manifest: manifest data_chunks 1 does not match the stream's 2");
  auto v2 = build({});
  v2.v = 2;
  EXPECT_EQ(refusal(v2), "invalid manifest: unsupported manifest version 2");

  // A file needs both values, and the same message covers either one missing.
  auto no_size = build({{"i0", "n", {"f:a:3"}}});
  no_size.items[0].entries[0].size.reset();
  EXPECT_EQ(refusal(no_size), "invalid manifest: file entry a of item i0 lacks size or off");
  auto no_off = build({{"i0", "n", {"f:a:3"}}});
  no_off.items[0].entries[0].off.reset();
  EXPECT_EQ(refusal(no_off), "invalid manifest: file entry a of item i0 lacks size or off");

  auto overflow = build({{"i0", "n", {"f:a:3", "f:b:1"}}});
  // The offset stays right at 3, so the size alone is at fault: 3 + (2^64 - 2) is 2^64 + 1, which
  // would wrap round to 1 in 64 bits. The expected message shows that the overflow is caught
  // before a wrapped total is compared with archive_len.
  overflow.items[0].entries[1].size = UINT64_MAX - 1;
  EXPECT_EQ(refusal(overflow), "invalid manifest: archive size overflows");

  // Folders and links only: nothing to cut, archive_len 0; sizes on folders are ignored.
  auto folders = build({{"i0", "n", {"d:a", "l:b:a"}}});
  // If this counted, the total would be 99 against an archive_len of 0.
  folders.items[0].entries[0].size = 99;
  EXPECT_EQ(refusal(folders), "accepted");
  EXPECT_EQ(refusal(build({})), "accepted");
}

// Nesting is judged by whole components: "docs2" begins with the letters of "docs" but is another
// folder, and two names below "configs" do not contain each other. The Kelvin sign's literal is
// split before "ey" because the hex escape would otherwise take the 'e' as one more digit.
TEST(StagingChecks, ItemNamesMayShareAPrefixButNotAComponent) {
  EXPECT_EQ(refusal(build({{"i0", "docs", {}}, {"i1", "docs2", {}}})), "accepted");
  EXPECT_EQ(refusal(build({{"i0", "configs/ssh", {}}, {"i1", "configs/claude", {}}})), "accepted");
  // Full Unicode lower-casing: the Kelvin sign lowers to k, capital Greek to small Greek.
  EXPECT_NE(refusal(build({{"i0",
                            "\xE2\x84\xAA"
                            "ey",
                            {}},
                           {"i1", "key", {}}})),
            "accepted");
  // Lower-casing that knows only ASCII would leave these two names different and accept them.
  EXPECT_NE(refusal(build({{"i0", "\xCE\xA3\xCE\x9F", {}}, {"i1", "\xCF\x83\xCE\xBF", {}}})), "accepted");
}

// These findings leave the manifest accepted and add one record each, in manifest order.
TEST(StagingChecks, SkipsWhatCanBeLeftOutSafely) {
  using S = StagingSkip;
  // An entry below an earlier file is skipped naming the deepest file; later siblings are fine.
  EXPECT_EQ(skips_of(build({{"i0", "n", {"f:x:1", "f:x/y:1", "f:z:1"}}})),
            (std::vector<S>{{"i0", "x/y", "lies under file x"}}));
  // The first spelling wins: "Readme" is staged and "README" left out, since on a case-insensitive
  // file system both would be the same file.
  EXPECT_EQ(skips_of(build({{"i0", "n", {"f:Readme:1", "f:README:1"}}})),
            (std::vector<S>{{"i0", "README", "case-insensitive collision with Readme"}}));
  // The same two names in two items are both staged.
  EXPECT_TRUE(skips_of(build({{"i0", "a", {"f:Readme:1"}}, {"i1", "b", {"f:README:1"}}})).empty());
  // A folder entry may follow something beneath it, because "a" exists so far only as the parent
  // of "a/b". A file in that place cannot be staged, as the next case shows.
  EXPECT_TRUE(skips_of(build({{"i0", "n", {"f:a/b:1", "d:a"}}})).empty());
  EXPECT_EQ(skips_of(build({{"i0", "n", {"f:a/b:1", "f:a:1"}}})),
            (std::vector<S>{{"i0", "a", "file where a directory is needed"}}));
  // As an entry, a reserved device name costs only that entry, even with an extension as in
  // "con.txt"; as an item id, "con" refuses the whole manifest.
  EXPECT_EQ(skips_of(build({{"i0", "n", {"f:con.txt:1", "f:dot.:1", "f:q?:1", "f:C:x:1", "f:b\\s:1"}}})),
            (std::vector<S>{{"i0", "con.txt", "reserved Windows device name"},
                            {"i0", "dot.", "name ends with '.' or space (not allowed on Windows)"},
                            {"i0", "q?", "character not allowed on Windows in name"},
                            {"i0", "C:x", "drive letter in name"},
                            {"i0", "b\\s", "backslash in name"}}));
  // No link is made in staging, so even the good target "sub/file" leaves a record, but its reason
  // differs and quotes the target. "a\..\b" holds no '/', so a check that split at '/' alone would
  // miss its '..' component.
  EXPECT_EQ(skips_of(build({{"i0",
                             "n",
                             {"l:up:../../etc", "l:drive:C:/Windows", "l:back:\\\\server\\share",
                              "l:empty:", "l:none:-", "l:mixed:a\\..\\b", "l:ok:sub/file"}}})),
            (std::vector<S>{{"i0", "up", "link not restored: unsafe target"},
                            {"i0", "drive", "link not restored: unsafe target"},
                            {"i0", "back", "link not restored: unsafe target"},
                            {"i0", "empty", "link not restored: unsafe target"},
                            {"i0", "none", "link not restored: unsafe target"},
                            {"i0", "mixed", "link not restored: unsafe target"},
                            {"i0", "ok", "symlink not restored in staging (target sub/file)"}}));
  // An item that would put a .git folder into the staging folder or the target, in any spelling
  // of it; a name that only contains the letters is fine.
  EXPECT_EQ(skips_of(build({{"i0", ".git", {"f:config:1"}},
                            {"i1", "a/.Git", {"f:config:1"}},
                            {"i2", "b/GIT~1/c", {"f:x:1"}},
                            {".GIT", "d", {"f:x:1"}},
                            {"i4", "my.git/x.git", {"f:x:1"}}})),
            (std::vector<S>{{"i0", ".git", "item skipped: '.git' component in the name"},
                            {"i1", "a/.Git", "item skipped: '.git' component in the name"},
                            {"i2", "b/GIT~1/c", "item skipped: '.git' component in the name"},
                            {".GIT", "d", "item skipped: the item id is a spelling of .git"}}));
  // The last reason set wins: an unsafe link target over a Windows name rule.
  EXPECT_EQ(skips_of(build({{"i0", "n", {"l:aux:/etc/passwd"}}})),
            (std::vector<S>{{"i0", "aux", "link not restored: unsafe target"}}));
}

TEST(StagingChecks, SkippedEntriesAreListedAndIndexed) {
  // Item i1 falls out as a whole because "aux" is a device name. If it still counted, the name
  // "docs" of i2 would contain "docs/aux" and the manifest would be refused.
  auto m = build({{"i0", "n", {"f:keep:2", "f:x:1", "f:x/y:4"}},
                  {"i1", "docs/aux", {"f:a:1", "d:b"}},
                  {"i2", "docs", {}}});
  auto r = validate_and_lay_out_staging(m, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->skipped, (std::vector<SkippedEntry>{{"i0", "x/y"}, {"i1", "a"}, {"i1", "b"}}));
  // Positions count from zero: {0, 2} is "x/y", the third entry of the first item. Both entries of
  // i1 are listed, though neither has a skip record of its own.
  EXPECT_EQ(r->skipped_index, (std::set<std::pair<std::size_t, std::size_t>>{{0, 2}, {1, 0}, {1, 1}}));
  // A whole item skipped for its name has one record, and takes no part in the nesting test.
  EXPECT_EQ(r->skips,
            (std::vector<StagingSkip>{{"i0", "x/y", "lies under file x"},
                                      {"i1", "docs/aux", "item skipped: name not valid on Windows"}}));

  // The entries of a skipped item still go through the offset checks.
  auto bad = build({{"i0", "nul", {"f:a:1@4"}}});
  // The files of a skipped item still take up their place in the stream, so the later offsets
  // depend on theirs.
  EXPECT_EQ(refusal(bad), "invalid manifest: file entry a of item i0 has off 4 but the stream position is 0");
  auto unsafe = build({{"i0", "nul", {"f:../a:1"}}});
  EXPECT_EQ(refusal(unsafe), "unsafe path in item i0: ../a: '..' component");
}

TEST(StagingChecks, PathsLongerThanWindowsHoldsAreRefused) {
  // 32,767 UTF-16 units is the most Windows holds in a path, wherever it is joined; a longer stored
  // path is refused before any table is made for it.
  const std::string fits = std::string(32767, 'a');
  // One unit over the limit. An entry's path and an item's name are both held to it, with "path"
  // or "name" in the message.
  const std::string too_long = std::string(32768, 'a');
  EXPECT_EQ(refusal(build({{"i0", "n", {"d:" + fits}}})), "accepted");
  EXPECT_EQ(refusal(build({{"i0", "n", {"d:" + too_long}}})),
            "unsafe path in item i0: " + too_long + ": path is longer than Windows allows");
  EXPECT_EQ(refusal(build({{"i0", too_long, {}}})),
            "unsafe path in item i0: " + too_long + ": name is longer than Windows allows");
  // Counted in UTF-16 units: a character beyond the Basic Multilingual Plane takes two.
  std::string wide;
  for (int i = 0; i < 16384; ++i) wide += "\xF0\x9F\x98\x80";  // 32,768 units, 65,536 bytes
  // Counting characters would accept this path, as 16,384 is well below the limit.
  EXPECT_NE(refusal(build({{"i0", "n", {"d:" + wide}}})), "accepted");
  std::string bmp;
  for (int i = 0; i < 16383; ++i) bmp += "\xE2\x82\xAC";  // 16,383 units, 49,149 bytes
  // Counting bytes would refuse this path, as 49,149 is above the limit.
  EXPECT_EQ(refusal(build({{"i0", "n", {"d:" + bmp}}})), "accepted");
}

TEST(StagingChecks, DeepPathsAndManyItemsKeepEveryRule) {
  // 16,000 components deep: the rules of the path table hold at every depth.
  std::string deep = "d";
  // 16,000 letters and 15,999 slashes make 31,999 units, which leaves room under the length limit
  // for the "/under" added below.
  for (int i = 1; i < 16000; ++i) deep += "/d";
  using S = StagingSkip;
  EXPECT_EQ(skips_of(build({{"i0", "n", {"f:" + deep + ":1", "f:" + deep + "/under:1", "d:" + deep + "/D"}}})),
            (std::vector<S>{{"i0", deep + "/under", "lies under file " + deep},
                            {"i0", deep + "/D", "lies under file " + deep}}));
  std::string upper = deep;
  // Only the last letter differs, so the clash appears at the deepest component. The other side of
  // it is a folder that was never listed and exists only as the parent of "/x".
  upper[upper.size() - 1] = 'D';
  EXPECT_EQ(skips_of(build({{"i0", "n", {"d:" + deep + "/x", "f:" + upper + ":1"}}})),
            (std::vector<S>{{"i0", upper, "case-insensitive collision with " + deep}}));
  EXPECT_EQ(refusal(build({{"i0", "n", {"l:" + deep + ":t", "d:" + deep + "/x"}}})),
            "colliding paths in item i0: " + deep + "/x: lies under link " + deep);

  // Nested names are found whichever came first, and the earliest clashing item is named.
  std::vector<ItemSpec> items;
  // Gives 200 parents with 200 items below each: i7 is "g7/n7", i207 is "g7/n207" and so on. No
  // name equals or contains another.
  for (int i = 0; i < 40000; ++i) {
    items.push_back({"i" + std::to_string(i), "g" + std::to_string(i % 200) + "/n" + std::to_string(i), {}});
  }
  EXPECT_EQ(refusal(build(items)), "accepted");
  // "G7" contains the names of 200 earlier items, of which i7 comes first and has to be the one
  // named.
  items.push_back({"late", "G7", {}});
  EXPECT_EQ(refusal(build(items)),
            "invalid manifest: item names of late and i7 are equal or nested (case-insensitive)");
  // Now the late name lies beneath an earlier one: 39999 % 200 is 199, so i39999 is "g199/n39999",
  // and the capital N must not hide the match.
  items.back() = {"late", "g199/N39999/deeper", {}};
  EXPECT_EQ(refusal(build(items)),
            "invalid manifest: item names of late and i39999 are equal or nested (case-insensitive)");
}
