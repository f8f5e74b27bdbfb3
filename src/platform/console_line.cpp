/*
 * Finishes console lines that were cut to a length limit, and collects console input one wide
 * character at a time up to a newline.
 */
#include "platform/console_line.hpp"

namespace carrivo::platform::console {

std::string LineKeeper::take() {
  if (!cut_) return std::move(line_);
  const bool newline = !line_.empty() && line_.back() == '\n';
  if (newline) line_.pop_back();
  // Drop a character whose bytes the cut split.
  std::size_t lead = line_.size();
  while (lead > 0 && (static_cast<unsigned char>(line_[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const auto b = static_cast<unsigned char>(line_[lead - 1]);
    const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // E2 82 at the cut has a lead byte announcing 3 bytes but holds 2, so both are dropped.
    if (line_.size() - (lead - 1) < len) line_.resize(lead - 1);
  }
  if (newline) line_.push_back('\n');
  return std::move(line_);
}

bool ConsoleLine::take(wchar_t unit) {
  if (end_of_input_) return unit == L'\n';
  // Ctrl+Z ends the input only at the start of a line.
  if (unit == 0x1A && text_.empty()) {
    end_of_input_ = true;
    return false;
  }
  if (text_.size() < kMaxLineKept / 3 || unit == L'\n') text_ += unit;
  return unit == L'\n';
}

}  // namespace carrivo::platform::console
