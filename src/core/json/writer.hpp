// Compact JSON text written by hand into one growing buffer, for texts whose exact bytes are fixed
// (the manifest). Everything else is written with nlohmann's ordered_json, whose escaping is the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace carrivo::json {

// Appends `s` as a JSON string: '"', '\\' and the control characters U+0008, U+0009, U+000A, U+000C,
// U+000D as \" \\ \b \t \n \f \r, every other character below U+0020 as \u00xx (lowercase hex);
// U+007F, '/' and non-ASCII characters as their UTF-8 bytes. Returns false, leaving `out` as it
// was, when `s` is not well-formed UTF-8: such a text could not be read back.
bool append_string(std::string& out, std::string_view s);

void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);

}  // namespace carrivo::json
