// Small UTF-8 helpers of the state and client code: validity and Unicode white-space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace carrivo::state {

bool is_valid_utf8(std::string_view s);
// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace carrivo::state
