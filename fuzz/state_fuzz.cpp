// Fuzz target: a state.json text (outside input: any program or person may have written it). The
// reader must never crash; every state it accepts must save to a text that reads back as the same
// state and saves to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace carrivo::state;
  auto parsed = parse_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    if (parsed.error().text().empty()) std::abort();
    return 0;
  }
  auto written = serialize_state(*parsed);
  if (!written) std::abort();
  auto back = parse_state(*written);
  if (!back || !(*back == *parsed)) std::abort();
  auto again = serialize_state(*back);
  if (!again || *again != *written) std::abort();
  return 0;
}
