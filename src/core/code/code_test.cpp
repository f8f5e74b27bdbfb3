/*
 * Pins down how typed text becomes a code and back: which spellings are accepted, which error
 * wins, how random bits map to symbols, and that a dropped code reads as zeros. Most parsing cases
 * go through one helper that turns either outcome into a string, so a single comparison covers
 * success and failure. Fixed bytes go to code_from_random_bytes for exact results, while the
 * random output of generate_code is checked by formatting it and parsing it back.
 */
#include "core/code/code.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace carrivo::code {
namespace {

// A success gives the 16 symbols, a failure the message. The two cannot be confused, since the
// messages hold spaces and lower-case letters.
std::string parsed(std::string_view input) {
  auto c = parse_code(input);
  return c ? std::string(c->text()) : c.error().message();
}

TEST(ParseCode, TolerantSpellingsGiveTheSameCode) {
  const std::string canonical = "MNPQ4715VW2RH6JT";
  // Some literals are cut in two because a hex escape takes every hex digit that follows: \xA0
  // written directly before 4715 would become one oversized escape.
  for (std::string_view input : {
           "MNPQ-4715-VW2R-H6JT", "mnpq-4715-vw2r-h6jt", "MNPQ 4715 VW2R H6JT", "MNPQ4715VW2RH6JT",
           "  --MN-PQ47 15VW\t2RH6\r\nJT--  ",
           "MNPQ\xC2\xA0"
           "4715\xE3\x80\x80VW2R\xC2\x85H6JT",  // no-break space, ideographic space, NEL
           "MNPQ\xE2\x80\xAF"
           "4715\xE2\x80\x8AVW2R\xE2\x80\xA8H6JT",  // U+202F, U+200A, U+2028
       }) {
    EXPECT_EQ(parsed(input), canonical) << input;
  }
  // Look-alikes: I, i, L, l read as 1; O, o as 0.
  EXPECT_EQ(parsed("0000-1111-0000-1111"), "0000111100001111");
  EXPECT_EQ(parsed("OoOo-IiLl-0o0O-1I1L"), "0000111100001111");
}

TEST(ParseCode, ErrorsAndTheirMessages) {
  const std::string wrong0 = "the code must have 16 characters (got 0)";
  const std::string invalid = "the code contains a character that is not allowed";
  // The inputs are std::string so that one can carry a zero byte. That case passes its length, 5 +
  // 14 = 19, because a plain literal would end at the zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", wrong0},
      {" - -\t--\n", wrong0},
      {"MNPQ-4715-VW2R-H6J", "the code must have 16 characters (got 15)"},
      {"MNPQ-4715-VW2R-H6JTX", "the code must have 16 characters (got 17)"},
      {"MNPQ4715VW2RH6JTMNPQ4715VW2RH6JT", "the code must have 16 characters (got 32)"},
      {"MNPU-4715-VW2R-H6JT", invalid},
      {"mnpu-4715-vw2r-h6jt", invalid},
      {"MNPQ!4715-VW2R-H6JT", invalid},
      {"MNPQ_4715-VW2R-H6JT", invalid},
      {"MNPQ-4715-VW2R-H6J\xC3\x89", invalid},  // É
      {"MNPQ\xE2\x80\x93"
       "4715-VW2R-H6JT",
       invalid},  // en dash
      {"MNPQ\xE2\x80\x8B"
       "4715-VW2R-H6JT",
       invalid},  // zero-width space is no white space
      {std::string("MNPQ\x01"
                   "4715-VW2R-H6JT"),
       invalid},
      {std::string("MNPQ\0"
                   "4715-VW2R-H6JT",
                   19),
       invalid},
      {"MNPQ\xFF"
       "4715-VW2R-H6JT",
       invalid},  // not UTF-8
      // Overlong forms of a space, '-' and 'T' are ill-formed, never a separator or a symbol.
      {"MNPQ\xC0\xA0"
       "4715-VW2R-H6JT",
       invalid},
      {"MNPQ\xE0\x80\xAD"
       "4715-VW2R-H6JT",
       invalid},
      {"MNPQ\xF0\x80\x80\xA0"
       "4715-VW2R-H6JT",
       invalid},
      {"MNPQ-4715-VW2R-H6J\xC1\x94", invalid},
      {"MNPQ\xED\xA0\x80"
       "4715-VW2R-H6JT",
       invalid},                                        // a surrogate
      {"MNPQ-4715-VW2R-H6JT-U-MORE-SYMBOLS", invalid},  // invalid wins over the length
      {"U", invalid},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parsed(input), expected) << input;
  // All three letters are in the alphabet once folded, so only the length is wrong.
  auto e = parse_code("abc");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), CodeError::wrong_length(3));
  EXPECT_EQ(e.error().count(), 3u);
  EXPECT_EQ(fmt::format("{}", e.error()), "the code must have 16 characters (got 3)");
}

TEST(GenerateCode, SymbolsComeFromTheBitsBigEndian) {
  auto of = [](std::array<std::uint8_t, 10> bytes) {
    return std::string(code_from_random_bytes(bytes).text());
  };
  EXPECT_EQ(of({}), "0000000000000000");
  EXPECT_EQ(of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "ZZZZZZZZZZZZZZZZ");
  // Expected values computed independently as int.from_bytes(bytes, "big") >> (75 - 5k) & 31.
  EXPECT_EQ(of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "041061050R3GG28A");
  // The first two bytes are 10011100 00111010. Cut into fives they begin 10011, 10000, 11101, the
  // values 19, 16 and 29, which are K, G and X.
  EXPECT_EQ(of({0x9c, 0x3a, 0xff, 0x00, 0x12, 0x80, 0x7e, 0x55, 0xaa, 0x01}), "KGXFY00JG1Z5BAG1");
  // The first symbol is the top five bits of byte 0, so eight successive values share it. The 0xA5
  // filling keeps the other bytes from being zero, so bits taken from them would show.
  for (unsigned first = 0; first < 256; ++first) {
    std::array<std::uint8_t, 10> bytes{};
    bytes.fill(0xA5);
    bytes[0] = static_cast<std::uint8_t>(first);
    EXPECT_EQ(of(bytes)[0], kAlphabet[first >> 3]) << first;
  }
}

TEST(GenerateCode, DisplayFormParsesBack) {
  for (int i = 0; i < 50; ++i) {
    Code c = generate_code();
    std::string shown = format_code(c);
    ASSERT_EQ(shown.size(), 19u);
    // The separators follow each of the first three groups: 4, then 4 + 1 + 4 = 9, then 14.
    for (std::size_t p : {4u, 9u, 14u}) EXPECT_EQ(shown[p], '-') << shown;
    auto back = parse_code(shown);
    ASSERT_TRUE(back) << shown;
    EXPECT_EQ(back->text(), c.text());
    for (char s : c.text()) EXPECT_NE(kAlphabet.find(s), std::string_view::npos);
  }
}

TEST(DropCode, LeavesOnlyZeros) {
  auto c = parse_code("MNPQ-4715-VW2R-H6JT");
  ASSERT_TRUE(c);
  drop_code(*c);
  // The text keeps its length of 16; only its bytes change.
  EXPECT_EQ(c->text(), std::string(16, '\0'));
  // A moved-from code holds nothing either.
  auto d = parse_code("MNPQ-4715-VW2R-H6JT");
  Code moved = std::move(*d);
  EXPECT_EQ(d->text(), std::string(16, '\0'));
  EXPECT_EQ(moved.text(), "MNPQ4715VW2RH6JT");
}

}  // namespace
}  // namespace carrivo::code
