/*
 * Pins down what the JSON reader and the record functions accept and the exact wording and
 * position of their errors. The helpers outcome and rec_outcome turn a complete read into one
 * string, either the decoded value or the error message, so tables of input and expected text
 * cover most cases. The remaining tests drive a Reader by hand to check the order of calls, the
 * nesting depth and the decoding of list elements one at a time. Changing a message, or the place
 * where reading stops, makes these comparisons fail.
 */
#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace carrivo::json {
namespace {

// The message of reading `text` whole as one value of `what`, or "ok:<value>".
std::string outcome(std::string_view text, const std::string& what) {
  Reader r(text);
  std::string shown;
  // Starts as success, since a default Result<void> holds no error; the branches below only
  // replace it on failure.
  Result<void> step;
  if (what == "u64") {
    auto v = r.read_u64();
    if (v)
      shown = std::to_string(*v);
    else
      step = std::unexpected(v.error());
  } else if (what == "u32") {
    auto v = r.read_u32();
    if (v)
      shown = std::to_string(*v);
    else
      step = std::unexpected(v.error());
  } else if (what == "i64") {
    auto v = r.read_i64();
    if (v)
      shown = std::to_string(*v);
    else
      step = std::unexpected(v.error());
  } else if (what == "string") {
    auto v = r.read_string();
    if (v)
      shown = *v;
    else
      step = std::unexpected(v.error());
  } else if (what == "bool") {
    auto v = r.read_bool();
    if (v)
      shown = *v ? "true" : "false";
    else
      step = std::unexpected(v.error());
  } else {
    // Every other name, "skip" in the tables, lands here and shows the raw text that skip_value
    // returns.
    auto v = r.skip_value();
    if (v)
      shown = std::string(*v);
    else
      step = std::unexpected(v.error());
  }
  // finish runs only after a successful read, so the first error is the one reported; "1 2" read
  // as u64 passes the read and fails here.
  if (step) step = r.finish();
  if (!step) return step.error().message();
  // The prefix keeps a string value that happens to look like an error message from matching one.
  return "ok:" + shown;
}

// One table row: the input, the name of the read that outcome should use, and the complete string
// it must return.
struct Case {
  std::string text;
  std::string what;
  std::string expected;
};

// Fixes the columns as well as the words. An error about a whole scalar counts all its bytes, so
// "-1" as u64 reports column 2. An error about a single byte points at that byte, so "1.x" reports
// column 3. At the end of the text the column is the number of bytes on the last line, which is 0
// for empty input.
TEST(JsonReader, ValuesSyntaxAndMessages) {
  // Inputs with escapes are raw string literals, so the reader sees the backslashes; inputs with
  // raw bytes use ordinary literals, where the C++ compiler has already turned \xC3 into one byte.
  // The rows that read a string as u64 go through the type error, which shows decoded control
  // characters as visible escapes.
  const std::vector<Case> cases = {
      // Integers: exact ranges, no fraction or exponent forms.
      {"18446744073709551615", "u64", "ok:18446744073709551615"},
      {"18446744073709551616", "u64",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"4294967295", "u32", "ok:4294967295"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", "u64", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-0", "u64", "ok:0"},
      {"-9223372036854775808", "i64", "ok:-9223372036854775808"},
      {"-9223372036854775809", "i64",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"9223372036854775808", "i64",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"1.0", "u64", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e3", "u64", "invalid type: floating point `1e3`, expected u64 at line 1 column 3"},
      {"\"12\"", "u64", "invalid type: string \"12\", expected u64 at line 1 column 4"},
      {"null", "u64", "invalid type: null, expected u64 at line 1 column 4"},
      {"true", "u64", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"[1]", "u64", "invalid type: sequence, expected u64 at line 1 column 1"},
      {"{}", "string", "invalid type: map, expected a string at line 1 column 1"},
      {"5", "string", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"01", "skip", "invalid number at line 1 column 2"},
      {"1.", "skip", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "skip", "invalid number at line 1 column 3"},
      {"-", "skip", "EOF while parsing a value at line 1 column 1"},
      {"1e+", "skip", "EOF while parsing a value at line 1 column 3"},
      {"-12.5e-3", "skip", "ok:-12.5e-3"},
      // Whole text: one value, whitespace only around it.
      {"", "skip", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r", "skip", "EOF while parsing a value at line 2 column 2"},
      {" true \r\n", "bool", "ok:true"},
      {"1 2", "u64", "trailing characters at line 1 column 3"},
      {"{} x", "skip", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "skip", "expected value at line 1 column 1"},
      {"tru", "bool", "EOF while parsing a value at line 1 column 3"},
      {"trux", "bool", "expected ident at line 1 column 4"},
      {"nul", "skip", "EOF while parsing a value at line 1 column 3"},
      {"x", "skip", "expected value at line 1 column 1"},
      // Arrays and objects.
      {"[1,]", "skip", "trailing comma at line 1 column 4"},
      {"[1 2]", "skip", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "skip", "expected value at line 1 column 2"},
      {"[1", "skip", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1,}", "skip", "trailing comma at line 1 column 8"},
      {"{a:1}", "skip", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "skip", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "skip", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":", "skip", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "skip", "EOF while parsing an object at line 1 column 4"},
      {"{\n  \"a\": x\n}", "skip", "expected value at line 2 column 8"},
      {" [ {\"k\" : [ ] , \"l\":{}} , null ] ", "skip", "ok:[ {\"k\" : [ ] , \"l\":{}} , null ]"},
      // Strings: escapes decoded, UTF-8 checked, control characters refused.
      {R"("a\"b\\c\/d\b\f\n\r\t")", "string", "ok:a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\uD83D\uDE00")", "string", "ok:A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\x")", "string", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "string", "invalid escape at line 1 column 6"},
      {R"("\uD800")", "string", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800\u0041")", "string", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uDC00")", "string", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800", "string", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"", "string",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\x7F\"", "string", "ok:\x7F"},
      {"\"\xC3\x28\"", "string", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "string", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "string", "invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "string", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82\"", "string", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "string", "EOF while parsing a string at line 1 column 4"},
      {"\"esc\x1B[31m\"", "skip",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"\"\x1B\"", "u64",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {R"("\u001B[2J")", "u64", "invalid type: string \"\\u{1B}[2J\", expected u64 at line 1 column 11"},
      // DEL and the C1 controls (here U+009B, a one-character CSI) are controls too.
      {R"("\u007F\u009B2J")", "u64",
       "invalid type: string \"\\u{7F}\\u{9B}2J\", expected u64 at line 1 column 16"},
  };
  for (const auto& c : cases) {
    // Both the input and the kind of read are printed, because one loop runs all the rows and the
    // failing line alone would not tell which row it was.
    EXPECT_EQ(outcome(c.text, c.what), c.expected) << "input: " << c.text << " as " << c.what;
  }
}

// Tests the limit from both sides: kMaxDepth levels pass and one more fails. The error stands on
// the first bracket too many, so after 128 accepted brackets it reports column 129, however many
// follow.
TEST(JsonReader, NestingIsLimitedAlsoInSkippedValues) {
  // Builds n opening brackets followed by n closing ones, so nested(2) is "[[]]".
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(outcome(nested(kMaxDepth), "skip"), "ok:" + nested(kMaxDepth));
  EXPECT_EQ(outcome(nested(kMaxDepth + 1), "skip"), "recursion limit exceeded at line 1 column 129");
  // A deep value far beyond the limit fails cleanly instead of exhausting the stack.
  EXPECT_EQ(outcome(std::string(1'000'000, '['), "skip"), "recursion limit exceeded at line 1 column 129");
  // The depth counts from the top, so a record's own levels take their share.
  const std::string text = "{\"x\":" + nested(kMaxDepth) + "}";
  // The object takes level 1, leaving 127 for the value. The 128 nested arrays would fit on their
  // own, but here the last of them is refused.
  Reader r(text);
  ASSERT_TRUE(r.begin_object());
  // Moves past the key and its colon, without which skip_value would stand at the key. The
  // assertion says only that no error came back; the key itself is not compared.
  ASSERT_TRUE(r.next_key());
  auto skipped = r.skip_value();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().text(), "recursion limit exceeded");
}

// Walks one object by hand through a decoded key, an array read element by element, an object
// skipped whole and a string. Each value must be consumed before the next next_key call, or the
// reader would not find the comma it expects.
TEST(JsonReader, WalksObjectsAndArrays) {
  Reader r(R"({"a\u0062": [1, 2], "c": {"d": [null, true]}, "e": "x"})");
  ASSERT_TRUE(r.begin_object());
  auto k = r.next_key();
  // Two checks: k holds no error, and *k holds a key and not the nullopt that marks the end of the
  // object.
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "ab");
  ASSERT_TRUE(r.begin_array());
  std::vector<std::uint64_t> seen;
  while (true) {
    auto more = r.next_element();
    ASSERT_TRUE(more);
    if (!*more) break;
    // next_element has only moved to the element; this read consumes it, and the next call then
    // looks for a comma or the closing bracket.
    seen.push_back(*r.read_u64());
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  k = r.next_key();
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "c");
  auto raw = r.skip_value();
  ASSERT_TRUE(raw);
  // The skipped text keeps its inner spacing but not the space between the colon and the value.
  EXPECT_EQ(*raw, R"({"d": [null, true]})");
  k = r.next_key();
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(*r.read_string(), "x");
  k = r.next_key();
  ASSERT_TRUE(k);
  // The closing brace was reached: no error, but no key either.
  EXPECT_FALSE(*k);
  EXPECT_TRUE(r.finish());
  // Each closing bracket lowers the depth, so a complete walk ends where it began.
  EXPECT_EQ(r.depth(), 0u);
}

// A record with the shapes the program's records have.
struct Rec {
  std::string name;
  std::uint64_t size = 0;
  // Empty both when the key is missing and when its value is null; the tables show the two cases
  // giving the same output.
  std::optional<std::int64_t> mtime;
  std::vector<std::string> tags;
};

// Binds the four fields of Rec through a table. The entries are in the order of the array form, so
// ["a",1,5,["t"]] fills name, size, mtime and tags; reordering them would change what such arrays
// mean. Name and size are marked true and their absence is refused, while mtime and tags may be
// left out.
Result<Rec> read_rec(Reader& r, Duplicates d) {
  // The lambdas capture nothing and get the reader and the record as arguments, so one constant
  // table serves all calls.
  static constexpr std::array<Field<Rec>, 4> kFields{{
      {"name", true, [](Reader& in, Rec& x) { return store(in.read_string(), x.name); }},
      {"size", true, [](Reader& in, Rec& x) { return store(in.read_u64(), x.size); }},
      {"mtime", false,
       [](Reader& in, Rec& x) { return read_optional(in, x.mtime, [](Reader& v) { return v.read_i64(); }); }},
      {"tags", false, [](Reader& in, Rec& x) { return store(read_string_list(in), x.tags); }},
  }};
  // The name given here turns up in messages as "struct Rec".
  return read_record(r, "Rec", kFields, d);
}

// Joins the fields with '|', writes "-" for an empty mtime and puts a comma after each tag. A
// record b with size 2, mtime -1 and tags x and y becomes "b|2|-1|x,y,". Reading goes through
// parse, so text after the record is refused too.
std::string rec_outcome(std::string_view text, Duplicates d = Duplicates::Refuse) {
  auto rec = parse(text, [d](Reader& r) { return read_rec(r, d); });
  if (!rec) return rec.error().message();
  std::string out = rec->name + "|" + std::to_string(rec->size) + "|" +
                    (rec->mtime ? std::to_string(*rec->mtime) : "-") + "|";
  for (const auto& t : rec->tags) out += t + ",";
  return out;
}

// Repeated known keys are refused here, since rec_outcome uses Duplicates::Refuse unless told
// otherwise. Null is accepted for mtime but not for size or tags.
TEST(JsonRecord, ObjectAndArrayForms) {
  // The columns show when each error is raised. A repeated key is refused once its colon is read
  // and before its value, at column 19 for the second "name". A missing field is noticed only
  // after the closing brace, at column 12 for {"name":"a"}. A fifth array element stops reading at
  // the comma before it, also column 12.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"a","size":1})", "a|1|-|"},
      {R"( { "tags" : ["x","y"] , "mtime" : -1 , "size" : 2 , "name" : "b" } )", "b|2|-1|x,y,"},
      {R"({"name":"a","size":1,"mtime":null})", "a|1|-|"},
      {R"({"name":"a","size":1,"mtime":0})", "a|1|0|"},
      // Unknown keys are skipped, whatever their value, as often as they occur; case matters.
      {R"({"x":{"y":[1,{"z":null}]},"name":"a","Size":"?","x":1,"size":3})", "a|3|-|"},
      {R"({"n\u0061me":"a","size":1})", "a|1|-|"},
      {R"({"name":"a","size":1,"x":[1,})", "expected value at line 1 column 29"},
      {R"({"name":"a"})", "missing field `size` at line 1 column 12"},
      {R"({"tags":[]})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","name":"b","size":1})", "duplicate field `name` at line 1 column 19"},
      {R"({"mtime":null,"mtime":1,"name":"a","size":1})", "duplicate field `mtime` at line 1 column 22"},
      {R"({"name":"a","size":null})", "invalid type: null, expected u64 at line 1 column 23"},
      {R"({"name":"a","size":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"name":"a","size":1,"tags":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      // Array form.
      {R"(["a",1])", "a|1|-|"},
      {R"(["a",1,5,["t"]])", "a|1|5|t,"},
      {R"(["a"])", "invalid length 1, expected struct Rec with 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Rec with 4 elements at line 1 column 2"},
      {R"(["a",1,5,[],6])", "trailing characters at line 1 column 12"},
      // Any other type.
      {R"("a")", "invalid type: string \"a\", expected struct Rec at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Rec at line 1 column 4"},
      {R"({"name":"a","size":1} {})", "trailing characters at line 1 column 23"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(rec_outcome(text), expected) << text;
}

// The second "tags" list replaces the first instead of adding to it, so the result ends in "y,"
// and not "x,y,". Size occurs once and keeps its value.
TEST(JsonRecord, LastWinsKeepsTheLastValueOfARepeatedKey) {
  EXPECT_EQ(
      rec_outcome(R"({"name":"a","size":1,"name":"b","tags":["x"],"tags":["y"]})", Duplicates::LastWins),
      "b|1|-|y,");
}

// Checks that one field gives "element" and any other tested count "elements".
TEST(JsonRecord, LengthTexts) {
  EXPECT_EQ(record_length_text("EtagBody", 1), "struct EtagBody with 1 element");
  EXPECT_EQ(record_length_text("Meta", 5), "struct Meta with 5 elements");
}

// A variant may be written as a plain string or as an object with that one key and a null value.
// Either way the result is the position of the name in the list, so "d" gives 1 and {"l":null}
// gives 2.
TEST(JsonRecord, Variants) {
  static constexpr std::array<std::string_view, 3> kLetters{"f", "d", "l"};
  static constexpr std::array<std::string_view, 2> kKinds{"Create", "Update"};
  // Turns the index or the error into a string, so that both can be compared in the same way.
  auto letters = [&](std::string_view text) -> std::string {
    auto v = parse(text, [&](Reader& r) { return read_variant(r, "EntryKind", kLetters); });
    return v ? std::to_string(*v) : v.error().message();
  };
  EXPECT_EQ(letters(R"("d")"), "1");
  EXPECT_EQ(letters(R"({"l":null})"), "2");
  EXPECT_EQ(letters(R"( { "f" : null } )"), "0");
  EXPECT_EQ(letters(R"("F")"), "unknown variant `F`, expected one of `f`, `d`, `l` at line 1 column 3");
  // An unknown name used as a key is refused right after the colon, at column 5, before its value
  // is looked at.
  EXPECT_EQ(letters(R"({"x":null})"),
            "unknown variant `x`, expected one of `f`, `d`, `l` at line 1 column 5");
  EXPECT_EQ(letters(R"({"d":1})"), "invalid type: integer `1`, expected unit variant at line 1 column 6");
  EXPECT_EQ(letters(R"({})"), "invalid type: map, expected enum EntryKind at line 1 column 2");
  // A second member is refused as soon as its key and colon are read, at column 14, although both
  // names are known.
  EXPECT_EQ(letters(R"({"d":null,"f":null})"),
            "invalid type: map, expected enum EntryKind at line 1 column 14");
  EXPECT_EQ(letters("0"), "invalid type: integer `0`, expected enum EntryKind at line 1 column 1");
  // Two names are listed with "or" where three are listed after "one of", so the short list gets
  // its own check.
  auto kinds = [&](std::string_view text) -> std::string {
    auto v = parse(text, [&](Reader& r) { return read_variant(r, "ResumeKind", kKinds); });
    return v ? std::to_string(*v) : v.error().message();
  };
  // Names are compared with their case, so "update" does not match "Update".
  EXPECT_EQ(kinds(R"("update")"),
            "unknown variant `update`, expected `Create` or `Update` at line 1 column 8");
}

// How the lenient resume list of state.json reads a list: each element is checked for syntax in
// place, then decoded on its own; one that does not fit is dropped.
TEST(JsonRecord, LenientListDropsBadElementsButNotBadSyntax) {
  auto lenient = [](std::string_view text) -> Result<std::vector<std::string>> {
    // Walks the outer list only; the records are decoded by a second reader below.
    Reader r(text);
    std::vector<std::string> names;
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // This moves the outer reader past the entire element and checks its syntax, so a later
      // failure to decode it cannot disturb the walk. A syntax error ends the function instead.
      auto raw = r.skip_value();
      if (!raw) return std::unexpected(raw.error());
      // Reads only the bytes of this element; raw is a view into text, which outlives the loop.
      Reader one(*raw);
      auto rec = read_rec(one, Duplicates::LastWins);
      // An element counts only if it decodes and leaves nothing unread. Otherwise its error is
      // discarded and the loop goes on.
      if (rec && one.finish()) names.push_back(rec->name);
    }
    if (auto end = r.finish(); !end) return std::unexpected(end.error());
    return names;
  };
  // The middle element is valid JSON, but its size is a string, so it alone is dropped. The last
  // one shows that the array form is accepted in the same list.
  auto ok = lenient(R"([{"name":"a","size":1},{"name":"b","size":"2"},["c",3]])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "c"}));
  // The text stops after the comma inside the second object, 35 bytes in. Although "a" was already
  // collected, the result is the error and not a partial list.
  auto bad = lenient(R"([{"name":"a","size":1},{"name":"b",)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "EOF while parsing an object at line 1 column 35");
}

}  // namespace
}  // namespace carrivo::json
