/*
 * Pins down the text helpers with tables of input and expected output: the two escaping filters,
 * case mapping, prefixes counted in characters, UTF-8 validity, trimming and a lookup by name.
 * Characters outside ASCII are mostly spelled as hex bytes, so a check compares exact UTF-8. The
 * tests share no state and can run in any order. The last one needs a formatter for a local type,
 * which is why the namespaces close and reopen near the end.
 */
#include "core/text/text.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text/display.hpp"
#include "core/text/utf8.hpp"

namespace carrivo::text {
namespace {

// One input with both expected results: sanitized from sanitize_for_terminal, unprintable from
// display_text.
struct EscapeCase {
  std::string in, sanitized, unprintable;
};

TEST(Text, EscapesTable) {
  const std::vector<EscapeCase> cases = {
      {"", "", ""},
      {"plain name.txt", "plain name.txt", "plain name.txt"},
      {"a\tb", "a\\u{9}b", "a\\u{9}b"},
      {"a\nb\rc", "a\\u{A}b\\u{D}c", "a\\u{A}b\\u{D}c"},
      {"\x1b[31mred", "\\u{1B}[31mred", "\\u{1B}[31mred"},
      {"del\x7f", "del\\u{7F}", "del\\u{7F}"},
      {"\xc2\x85x\xc2\x9f", "\\u{85}x\\u{9F}", "\\u{85}x\\u{9F}"},
      {std::string("nul\0x", 5), "nul\\u{0}x", "nul\\u{0}x"},
      // Left alone by the terminal filter, escaped by the strict one.
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b",
       "a\\u{A0}b"},
      {"soft\xc2\xad", "soft\xc2\xad", "soft\\u{AD}"},
      {"zw\xe2\x80\x8b", "zw\xe2\x80\x8b", "zw\\u{200B}"},
      // Direction controls would reorder the rest of the line: escaped by both.
      {"lre\xe2\x80\xaa", "lre\\u{202A}", "lre\\u{202A}"},
      {"rlo\xe2\x80\xae", "rlo\\u{202E}", "rlo\\u{202E}"},
      {"lri\xe2\x81\xa6pdi\xe2\x81\xa9", "lri\\u{2066}pdi\\u{2069}", "lri\\u{2066}pdi\\u{2069}"},
      // Their neighbours are not direction controls.
      {"nnbsp\xe2\x80\xaf", "nnbsp\xe2\x80\xaf", "nnbsp\\u{202F}"},
      {"ls\xe2\x80\xa8", "ls\xe2\x80\xa8", "ls\\u{2028}"},
      {"bom\xef\xbb\xbf", "bom\xef\xbb\xbf", "bom\\u{FEFF}"},
      {"pua\xee\x80\x80", "pua\xee\x80\x80", "pua\\u{E000}"},
      // Letters of any script pass both.
      {"\xc3\xa9\xd0\xb6\xe4\xb8\xad", "\xc3\xa9\xd0\xb6\xe4\xb8\xad", "\xc3\xa9\xd0\xb6\xe4\xb8\xad"},
      // A backslash is not doubled.
      {"\\u{1B}", "\\u{1B}", "\\u{1B}"},
      // Ill-formed input never passes through as raw bytes (0x9B would be a C1 CSI).
      {"a\x9b"
       "b",
       "a\xef\xbf\xbd"
       "b",
       "a\\u{FFFD}b"},
      {"\xe2\x82", "\xef\xbf\xbd", "\\u{FFFD}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_for_terminal(c.in), c.sanitized) << c.in;
    EXPECT_EQ(display_text(c.in), c.unprintable) << c.in;
  }
}

TEST(Text, AsciiCaseFoldingChangesOnlyAsciiLetters) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Folder:C:\\Work", "folder:c:\\work", "FOLDER:C:\\WORK"},
      {"@[`{09_", "@[`{09_", "@[`{09_"},  // the neighbours of A-Z and a-z
      {"\xc3\x84\xc3\xa4\xce\xa3", "\xc3\x84\xc3\xa4\xce\xa3", "\xc3\x84\xc3\xa4\xce\xa3"},  // UTF-8 untouched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lowercase(c.in), c.lower) << c.in;
    EXPECT_EQ(ascii_uppercase(c.in), c.upper) << c.in;
  }
  struct Pair {
    std::string_view a, b;
    bool equal;
  };
  // "@" and "`" differ only in bit 0x20, just as "A" and "a" do, and so do the last bytes of the
  // two UTF-8 letters. A comparison that merely ignored that bit would call these pairs equal.
  const Pair pairs[] = {
      {"Content-Type", "content-type", true}, {"GIT+SSH", "git+ssh", true}, {".Git", ".gIT", true},
      {"", "", true},  {"git", "gits", false}, {"@", "`", false}, {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(iequals_ascii(p.a, p.b), p.equal) << p.a << " " << p.b;
}

TEST(Text, EveryControlCharacterIsEscaped) {
  for (char32_t c = 0; c <= 0x9F; ++c) {
    if (c >= 0x20 && c < 0x7F) continue;
    std::string in;
    // Code points from 0x80 to 0x9F take two bytes in UTF-8, 0xC2 and then the value itself:
    // U+0085 is C2 85.
    if (c < 0x80) {
      in = std::string(1, static_cast<char>(c));
    } else {
      in = {static_cast<char>(0xC2), static_cast<char>(c)};
    }
    EXPECT_EQ(sanitize_for_terminal(in), fmt::format("\\u{{{:X}}}", static_cast<unsigned>(c)));
    EXPECT_FALSE(is_displayable_char(c));
  }
}

TEST(Text, DisplayableCharacters) {
  for (char32_t c : {U'a', U' ', U'~', U'\u00E9', U'\u0436', U'\u4E2D', U'\u0663', U'\u20AC', U'\U0001F600',
                     U'\u0E01', U'\u00A1', U'\u00FF', U'\u0301', U'\u2014', U'\u3001', U'\uFF01', U'\u2167'})
    EXPECT_TRUE(is_displayable_char(c)) << std::hex << static_cast<unsigned>(c);
  // 0x110000 lies one past the last code point and cannot be written as a \U escape, hence the
  // cast.
  for (char32_t c : {U'\t', U'\u007F', U'\u00A0', U'\u00AD', U'\u200B', U'\u200F', U'\u2028', U'\u2029',
                     U'\u202A', U'\u202E', U'\u205F', U'\u2066', U'\u2069', U'\uFEFF', U'\uE000',
                     U'\U0010FFFF', static_cast<char32_t>(0x110000)})
    EXPECT_FALSE(is_displayable_char(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, PrefixesCountCharacters) {
  // The newline is dropped and does not use up the count, so two printable characters still come
  // back.
  EXPECT_EQ(printable_prefix("a\nbc", 2), "ab");
  EXPECT_EQ(printable_prefix("\n\n\n", 2), "");
  EXPECT_EQ(printable_prefix("abc", 0), "");
  EXPECT_EQ(char_prefix("abc", 0), "");
  EXPECT_EQ(char_prefix("ab", 7), "ab");
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\xc3\xa9";
  // 200 characters of two bytes each make 400 bytes; a limit counted in bytes would stop at 200.
  const std::string cut = char_prefix(two_byte, 200);
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_EQ(cut, two_byte.substr(0, 400));
  EXPECT_EQ(char_prefix("\xf0\x9f\x98\x80z", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(printable_prefix("\xf0\x9f\x98\x80\t\xc3\xa9", 2), "\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(Text, DigitsHexAndCase) {
  EXPECT_EQ(digits_only("2026-01-02T03:04:05Z"), "20260102030405");
  EXPECT_EQ(digits_only("\xd9\xa3"
                        "1"),
            "1");  // Arabic-Indic three is not an ASCII digit
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(hex_encode(bytes), "00ab0ff0");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(lowercase("C:\\Users\\ABC"), "c:\\users\\abc");
  // Capital sigma maps to CF 82 at the end of a word and to CF 83 elsewhere, so lowercase has to
  // look at the neighbouring letters, not at one character alone.
  EXPECT_EQ(lowercase("\xce\x9f\xce\x94\xce\x9f\xce\xa3"),
            "\xce\xbf\xce\xb4\xce\xbf\xcf\x82");                 // final sigma
  EXPECT_EQ(lowercase("\xce\xa3\xce\x91"), "\xcf\x83\xce\xb1");  // sigma inside
  EXPECT_EQ(lowercase("\xc3\x84rger"), "\xc3\xa4rger");
  EXPECT_EQ(lowercase("\xc4\xb0"), "i\xcc\x87");  // full mapping: dotted capital I becomes two characters
}

TEST(Text, Utf8ValidityAndWhiteSpaceTrim) {
  struct ValidCase {
    std::string in;
    bool valid;
  };
  // for_each_char reports U+FFFD both for broken input and for a real one, so the check compares
  // the source bytes too.
  const std::vector<ValidCase> valid = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},       // a real U+FFFD is well-formed
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\xe2\x82", false},        // cut short at the end
      {"\x80", false},              // lone continuation byte
  };
  for (const auto& c : valid) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;

  struct TrimCase {
    std::string in, out;
  };
  // Only the ends are trimmed. In the row "a \xe3\x80" the cut-off sequence counts as text, so the
  // space before it is kept as well.
  const std::vector<TrimCase> trims = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"\t\n\r\v\f x \t", "x"},
      {"\xc2\x85\xc2\xa0\xe1\x9a\x80x\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80"
       "\x80",
       "x"},
      // Not White_Space: zero-width space, BOM.
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},
      // An ill-formed sequence is not white space: trimming stops at it.
      {" \xff ", "\xff"},
      {"a \xe3\x80", "a \xe3\x80"},
      {"\xe3\x80\x80", ""},
  };
  for (const auto& c : trims) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

struct Rec {
  std::string name;
  int value;
};

// pos is a cursor that carries over from call to call: after a hit the search resumes behind it,
// and a null result leaves it at the end. Names match exactly, so "B" is passed over.
TEST(Text, FindByName) {
  const std::vector<Rec> list = {{"a", 1}, {"B", 2}, {"b", 3}, {"a", 4}};
  const std::set<std::string, std::less<>> names = {"a", "b"};
  std::size_t pos = 0;
  std::vector<int> seen;
  while (const Rec* r = find_by_name<Rec>(list, pos, names)) seen.push_back(r->value);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(pos, list.size());
  // Without this reset the search would start at the end and return null for any set.
  pos = 0;
  EXPECT_EQ(find_by_name<Rec>(list, pos, std::set<std::string, std::less<>>{}), nullptr);
  EXPECT_EQ(pos, list.size());
}

struct Shown {
  std::string s;
};

}  // namespace
}  // namespace carrivo::text

// A specialisation has to be declared in a namespace that encloses fmt, so it stands outside
// carrivo. The base class supplies the parsing of format options.
template <>
struct fmt::formatter<carrivo::text::Shown> : fmt::formatter<std::string_view> {
  auto format(const carrivo::text::Shown& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.s, ctx);
  }
};

namespace carrivo::text {
namespace {
TEST(Text, SanitizedDisplayOfAFormattedValue) {
  EXPECT_EQ(sanitize_for_terminal(fmt::format("{}", Shown{"x\x1b]0;t\x07"})), "x\\u{1B}]0;t\\u{7}");
}
}  // namespace
}  // namespace carrivo::text
