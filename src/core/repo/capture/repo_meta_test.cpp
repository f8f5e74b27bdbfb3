/*
 * Pins down the bytes of repo.json and the way it is read back. One exact text and one record with
 * nearly every field filled cover the writer; a round trip, short arrays and spliced objects cover
 * the reader. The refusal cases build on minimal(), a record with just the early keys, so that
 * each input differs from a readable one in a single point or is a small broken text of its own.
 * Error texts are compared word for word, so rewording a message in the reader breaks them.
 */
#include "core/repo/capture/repo_meta.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace carrivo::repo {
namespace {

// The exact output for a record where only the two names are set: unset texts are null, empty
// lists stay on one line as [], and no line end follows the last brace.
constexpr std::string_view kEmptyRecord = R"({
  "v": 1,
  "name": "app",
  "dir_name": "app",
  "remote_url": null,
  "remote_name": null,
  "branch": null,
  "head": null,
  "upstream": null,
  "unpushed": false,
  "bundle": null,
  "bundle_kind": null,
  "staged": [],
  "deleted": [],
  "worktree": false,
  "submodules": false,
  "lfs": false,
  "stash_count": 0,
  "notes": [],
  "branches": [],
  "submodule_paths": [],
  "is_shallow": false,
  "bundle_base_remote": null,
  "tags": [],
  "head_tree": null,
  "config": {
    "autocrlf": null,
    "eol": null,
    "filemode": null
  },
  "staged_diff": null,
  "unstaged_diff": null,
  "intent_to_add": [],
  "files_secret_hint": false,
  "operation_in_progress": null,
  "annotated_tags": [],
  "partial_clone": false
})";

// Picks values that are easy to get wrong: text outside ASCII, characters that need escaping, the
// largest 32-bit count, an unset value between two set ones in config, and a tag without its
// message. submodules, lfs and unstaged_diff keep their defaults.
RepoMeta full_record() {
  RepoMeta m;
  m.name = "caf\xC3\xA9";
  m.dir_name = "cafe";
  m.remote_url = "https://example.org/a/b.git";
  m.remote_name = "origin";
  m.branch = "main";
  m.head = std::string(40, 'a');
  m.upstream = "origin/main";
  m.unpushed = true;
  m.bundle = "unpushed.bundle";
  m.bundle_kind = "unpushed";
  m.staged = {"src/x.c", "caf\xC3\xA9/y"};
  m.deleted = {"old"};
  m.worktree = true;
  // 2^32 - 1, the largest value the field and the reader's u32 can take; one more is among the
  // refused inputs further down.
  m.stash_count = 4294967295u;
  m.notes = {"quote \" backslash \\ tab \t ctl \x01 del \x7f"};
  m.branches = {{"main", std::string(40, 'a')}, {"feature/x", std::string(40, 'b')}};
  m.submodule_paths = {"vendor/lib"};
  m.is_shallow = true;
  m.bundle_base_remote = "origin";
  m.tags = {{"v1", std::string(40, 'c')}};
  m.head_tree = std::string(40, 'd');
  m.config = {"true", std::nullopt, "false"};
  m.staged_diff = "staged.diff";
  m.intent_to_add = {"new.txt"};
  m.files_secret_hint = true;
  m.operation_in_progress = "merge";
  m.annotated_tags = {{"v1", std::string(40, 'c'), std::string(40, 'a'), "dGFn"}, {"v2", "e", "f", std::nullopt}};
  m.partial_clone = true;
  return m;
}

TEST(RepoMeta, WritesTheFixedLayout) {
  RepoMeta m;
  m.name = "app";
  m.dir_name = "app";
  auto bytes = serialize_repo_meta(m);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kEmptyRecord);

  bytes = serialize_repo_meta(full_record());
  ASSERT_TRUE(bytes);
  // Line ends are a plain \n on every platform, so the bytes don't depend on where the capture
  // ran.
  EXPECT_EQ(bytes->find('\r'), std::string::npos);
  EXPECT_TRUE(bytes->ends_with("\n  \"partial_clone\": true\n}"));
  EXPECT_NE(bytes->find("  \"notes\": [\n    \"quote \\\" backslash \\\\ tab \\t ctl \\u0001 del \x7f\"\n  ],\n"),
            std::string::npos)
      << *bytes;
  EXPECT_NE(bytes->find("  \"branches\": [\n    {\n      \"name\": \"main\",\n      \"sha\": \"" + std::string(40, 'a') +
                        "\"\n    },\n    {\n"),
            std::string::npos);
  EXPECT_NE(bytes->find("\"staged\": [\n    \"src/x.c\",\n    \"caf\xC3\xA9/y\"\n  ],"), std::string::npos);
  EXPECT_NE(bytes->find("  \"config\": {\n    \"autocrlf\": \"true\",\n    \"eol\": null,\n"), std::string::npos);
  EXPECT_NE(bytes->find("\"stash_count\": 4294967295,"), std::string::npos);
}

TEST(RepoMeta, RoundTripAndTheArrayForm) {
  const RepoMeta m = full_record();
  auto bytes = serialize_repo_meta(m);
  ASSERT_TRUE(bytes);
  auto back = parse_repo_meta_json(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  RepoMeta bad = m;
  // The byte 0xFF can't occur in UTF-8, so the writer must fail rather than replace or drop it.
  bad.notes.push_back("\xff");
  auto refused = serialize_repo_meta(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), git::RepoError::Kind::Json);

  // The first 18 values in field order; the rest take their defaults.
  auto short_form = parse_repo_meta_json(
      R"([1, "n", "d", null, null, "main", null, null, false, null, null, [], ["gone"], false, true, false, 2, ["a"]])");
  ASSERT_TRUE(short_form) << short_form.error().message();
  // Values are matched by position: "main" is the 6th, ["gone"] the 13th, true the 15th and 2 the
  // 17th.
  EXPECT_EQ(short_form->branch, "main");
  EXPECT_EQ(short_form->deleted, std::vector<std::string>{"gone"});
  EXPECT_TRUE(short_form->submodules);
  EXPECT_EQ(short_form->stash_count, 2u);
  EXPECT_TRUE(short_form->branches.empty());
  EXPECT_FALSE(short_form->partial_clone);
  EXPECT_EQ(short_form->config, GitConfigFacts{});
}

// The first 18 keys, with `remote_url` left out and `extra` spliced in before `notes`.
std::string minimal(std::string_view extra = {}, std::string_view notes = "\"notes\": []") {
  // Doubled braces are fmt's escape for literal ones; the two single pairs near the end take
  // `extra` and `notes`. A non-empty `extra` must end with a comma and a space, or the text is no
  // valid JSON where `notes` follows.
  return fmt::format(
      R"({{"v": 1, "name": "n", "dir_name": "d", "remote_name": null, "branch": null, "head": null, "upstream": null,
"unpushed": false, "bundle": null, "bundle_kind": null, "staged": [], "deleted": [], "worktree": false,
"submodules": false, "lfs": false, "stash_count": 0, {}{}}})",
      extra, notes);
}

std::string without_notes() {
  std::string s = minimal();
  // 13 is the length of the searched text, comma and space included, so the object stays well
  // formed and only the key is missing.
  s.replace(s.find(", \"notes\": []"), 13, "");
  return s;
}

TEST(RepoMeta, ReadsDefaultsForTheLaterFields) {
  auto m = parse_repo_meta_json(minimal());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->remote_url, std::nullopt);
  EXPECT_TRUE(m->tags.empty() && m->annotated_tags.empty() && m->intent_to_add.empty());
  EXPECT_FALSE(m->is_shallow || m->files_secret_hint || m->partial_clone);

  // Unknown keys are skipped at every level, whatever they hold: "zz" with nested values, "other"
  // in config, "x" in a branch. The two tags show that object and array forms may be mixed within
  // one list.
  m = parse_repo_meta_json(minimal(
      R"("zz": {"deep": [1, {"x": null}]}, "config": {"eol": "lf", "other": 1}, "branches": [{"name": "b", "sha": "s", "x": 2}],
"annotated_tags": [{"name": "t", "sha": "s", "target_sha": "u"}, ["t2", "s", "u", null]], )"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->config.eol, "lf");
  EXPECT_EQ(m->branches, (std::vector<BranchRef>{{"b", "s"}}));
  ASSERT_EQ(m->annotated_tags.size(), 2u);
  // Unset because the key was left out, which the object form allows.
  EXPECT_EQ(m->annotated_tags[0].tagger_message_b64, std::nullopt);
  EXPECT_EQ(m->annotated_tags[1].name, "t2");
}

TEST(RepoMeta, RefusesWithTheReadersMessages) {
  // Each input goes with the message text it must give, without the position. Several pin down
  // which error comes first: a second "unpushed" counts as a duplicate although its null would be
  // wrong as well, {"dir_name": "d"} names the first missing field in table order, and {"v": -1}
  // fails on the value before missing keys matter. An array of 33 values gives "trailing
  // characters", not a length error.
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {" \n\t", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"null", "invalid type: null, expected struct RepoMeta"},
      {minimal() + " x", "trailing characters"},
      {without_notes(), "missing field `notes`"},
      {R"({"dir_name": "d"})", "missing field `v`"},
      {minimal(R"("head": "a", "head": "a", )"), "duplicate field `head`"},
      {minimal(R"("config": null, )"), "invalid type: null, expected struct GitConfigFacts"},
      {minimal(R"("branches": null, )"), "invalid type: null, expected a sequence"},
      {minimal(R"("annotated_tags": [{"name": "t", "sha": "s"}], )"), "missing field `target_sha`"},
      {minimal(R"("annotated_tags": [["t", "s", "u"]], )"),
       "invalid length 3, expected struct AnnotatedTag with 4 elements"},
      {minimal(R"("branches": [["a", "b", "c"]], )"), "trailing characters"},
      {minimal(R"("config": ["a"], )"), "invalid length 1, expected struct GitConfigFacts with 3 elements"},
      {minimal(R"("unpushed": null, )"), "duplicate field `unpushed`"},
      {R"({"v": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"v": 1, "stash_count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"v": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"v": 1e0})", "invalid type: floating point `1e0`, expected u32"},
      {R"({"v": "1"})", "invalid type: string \"1\", expected u32"},
      {R"({"v": 1, "worktree": 0})", "invalid type: integer `0`, expected a boolean"},
      {R"([1, "n", "d", null, null, null, null, null, false, null, null, [], [], false, false, false, 0])",
       "invalid length 17, expected struct RepoMeta with 32 elements"},
      {R"([1, "n", "d", null, null, null, null, null, false, null, null, [], [], false, false, false, 0, [],
           [], [], false, null, [], null, [null, null, null], null, null, [], false, null, [], false, 1])",
       "trailing characters"},
      {R"({"v": 1,})", "trailing comma"},
      {R"({"v" 1})", "expected `:`"},
  };
  for (const auto& c : cases) {
    auto m = parse_repo_meta_json(c.input);
    ASSERT_FALSE(m) << c.input;
    EXPECT_EQ(m.error().text(), c.text) << c.input;
    // message() is the text with the position added; only its beginning is checked here, since the
    // place differs from case to case.
    EXPECT_TRUE(m.error().message().starts_with(c.text + " at line ")) << m.error().message();
  }
  // One position checked in full. On the third line the key "v" fills columns 3 to 5, so column 6
  // is the colon after it: the duplicate is reported before its value is read.
  auto m = parse_repo_meta_json("{\n  \"v\": 1,\n  \"v\": 1}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "duplicate field `v` at line 3 column 6");
}

}  // namespace
}  // namespace carrivo::repo
