// Fuzz target: any text typed as a backup code. parse_code must never crash, and what it accepts
// must be a canonical code that its display form gives back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/code/code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace carrivo::code;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto code = parse_code(input);
  if (!code) {
    const std::string message = code.error().message();
    if (message.empty()) std::abort();
    if (code.error().kind() == CodeError::Kind::WrongLength && code.error().count() == kCodeLength)
      std::abort();
    return 0;
  }
  const std::string_view text = code->text();
  if (text.size() != kCodeLength) std::abort();
  for (char c : text) {
    if (kAlphabet.find(c) == std::string_view::npos) std::abort();
  }
  const std::string shown = format_code(*code);
  if (shown.size() != 19 || shown[4] != '-' || shown[9] != '-' || shown[14] != '-') std::abort();
  auto again = parse_code(shown);
  if (!again || again->text() != text) std::abort();
  return 0;
}
