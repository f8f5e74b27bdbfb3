// The part of a line read from standard input that is kept: the rest of an over-long line is read
// (so that the next question gets the next line) but dropped, so that a line of any length costs no
// more memory than this.
#pragma once

#include <cstddef>
#include <string>

namespace carrivo::platform::console {

inline constexpr std::size_t kMaxLineKept = 65536;

class LineKeeper {
 public:
  void add(char c) {
    if (line_.size() < kMaxLineKept || c == '\n') {
      line_.push_back(c);
    } else {
      cut_ = true;
    }
  }
  // The kept line; a cut one ends on a whole UTF-8 character (and keeps its line end).
  std::string take();

 private:
  std::string line_;
  bool cut_ = false;
};

// How a line typed on the Windows console is taken, one UTF-16 unit at a time (plain code, so that
// it is tested on every system). Ctrl-Z at the start of a line is the end of input; the rest of that
// line, its line end included, is taken with it, so that a later question waits for a line of its
// own instead of reading what was left as an empty answer. Of a long line only as many units are
// kept as fit in kMaxLineKept bytes of UTF-8, and its line end.
class ConsoleLine {
 public:
  // Takes one unit; true once the line is complete (its '\n' has been taken).
  bool take(wchar_t unit);
  bool end_of_input() const { return end_of_input_; }
  const std::wstring& text() const { return text_; }

 private:
  std::wstring text_;
  bool end_of_input_ = false;
};

}  // namespace carrivo::platform::console
