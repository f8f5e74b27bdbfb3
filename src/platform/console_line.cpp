#include "platform/console.hpp"

namespace carrivo::platform::console {

bool ConsoleLine::take(wchar_t unit) {
  if (end_of_input_) return unit == L'\n';
  if (unit == 0x1A && text_.empty()) {
    end_of_input_ = true;
    return false;
  }
  text_ += unit;
  return unit == L'\n';
}

}  // namespace carrivo::platform::console
