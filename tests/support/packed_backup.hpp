// A complete backup file in memory, packed from folders by the archive writer and encrypted under a
// code's keys, the way the backup command makes one.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/pack/pack.hpp"

namespace carrivo::testing {

std::vector<std::uint8_t> packed_backup(std::string_view code_text, std::vector<pack::PackedItem> items);

}  // namespace carrivo::testing
