#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text/text.hpp"

namespace carrivo::text {

// Hand-written case tables would drift from Unicode; ICU carries the full mapping with its
// context rules (final sigma), so the root locale's mapping is used as it stands.
std::string lowercase(std::string_view s) {
  bool ascii_lower = true;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || (b >= 'A' && b <= 'Z')) {
      ascii_lower = false;
      break;
    }
  }
  if (ascii_lower) return std::string(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace carrivo::text
