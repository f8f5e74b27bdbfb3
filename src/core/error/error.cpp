/*
 * Lays out an error for printing: the message, then a blank line and the causes when there are
 * any. A single cause stands under four spaces, while several are numbered from 0, outermost
 * first.
 */
#include "core/error/error.hpp"

#include <string_view>

namespace carrivo {

namespace {

// A cause of several lines keeps its later lines under its first one.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
    // The caller has already written the prefix of the first line.
    if (!first) out += indent;
    out += line;
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = message_;
  out += '\n';
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  if (causes_.size() == 1) {
    out += "    ";
    append_indented(out, causes_.front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    // The number padded to five plus ": " is seven wide, the same as the indent given to later
    // lines.
    out += fmt::format("{:>5}: ", i);
    append_indented(out, causes_[i], "       ");
  }
  return out;
}

}  // namespace carrivo
