/*
 * Puts context before the one-argument os_error's message, leaving its kind and code unchanged.
 */
#include "platform/io_error.hpp"

namespace carrivo::platform {

IoError os_error(int code, std::string_view what) {
  IoError e = os_error(code);
  e.message = fmt::format("{}: {}", what, e.message);
  return e;
}

}  // namespace carrivo::platform
