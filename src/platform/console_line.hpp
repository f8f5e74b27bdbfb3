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

}  // namespace carrivo::platform::console
