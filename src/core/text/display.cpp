/*
 * Decides by Unicode properties, with a short list of extra blocks, whether a character may be
 * printed; the checks run from the cheapest to the block table.
 */
#include "core/text/display.hpp"

#include <unicode/uchar.h>

namespace carrivo::text {

namespace {

struct Range {
  char32_t lo, hi;
};

// Blocks shown as they are although their characters are neither letters nor digits.
constexpr Range kShownBlocks[] = {
    {0x0300, 0x036F}, {0x0900, 0x0DFF}, {0x0E00, 0x0E7F}, {0x2010, 0x2027}, {0x2030, 0x205E},
    {0x20A0, 0x20CF}, {0x2100, 0x214F}, {0x3000, 0x303F}, {0xFF00, 0xFFEF}, {0x1F300, 0x1FAFF},
};

}  // namespace

bool is_displayable_char(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c <= 0x7E;
  // Refused before ICU is asked, as no code point lies above this.
  if (c > 0x10FFFF) return false;
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      break;
  }
  // 0xAD is the soft hyphen, normally invisible; 0x80 to 0xA0 fall through and are refused.
  if (c >= 0xA1 && c <= 0xFF) return c != 0xAD;
  for (const Range& r : kShownBlocks)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

}  // namespace carrivo::text
