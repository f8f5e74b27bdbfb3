// Fuzz target: a Content-Range header value from a server. The parser must never crash; what it
// accepts must be an ordered range inside its total, and the same range written in the plain form
// must read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/client/remote_backup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using carrivo::client::parse_content_range;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = parse_content_range(text);
  if (!r) return 0;
  if (!(r->start <= r->end && r->end < r->total)) std::abort();
  if (text.find("bytes ") == std::string_view::npos || text.find('*') != std::string_view::npos) std::abort();
  const auto again = parse_content_range(fmt::format("bytes {}-{}/{}", r->start, r->end, r->total));
  if (!again || !(*again == *r)) std::abort();
  return 0;
}
