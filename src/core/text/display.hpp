// The character test behind the strict display filter, and the call through which the commands
// pass labels, keys, paths and names before printing them.
#pragma once

#include <string>
#include <string_view>

namespace carrivo::text {

// True when the character may be shown as it is: printable ASCII, letters and digits of any
// script, Latin-1 punctuation and symbols, and a few blocks of punctuation, symbols and
// pictographs. Controls, invisible formatting and direction characters answer false.
bool is_displayable_char(char32_t c);

// The strict display filter: every character that is_displayable_char refuses (an ill-formed
// UTF-8 part reads as U+FFFD, which it refuses) written as \u{HEX}; the controls-only one is
// text::sanitize_for_terminal.
std::string display_text(std::string_view s);

}  // namespace carrivo::text
