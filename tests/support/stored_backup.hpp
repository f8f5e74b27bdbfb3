// Puts a backup on a running carrivo-server under a code, the way the backup command stores one:
// create, then every part, then complete.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace carrivo::testing {

// Stores `bytes` as the backup of `code_text` and returns the code's lookup id. Fails the test when
// the server refuses.
std::string store_backup(const std::string& base_url, std::string_view code_text,
                         std::span<const std::uint8_t> bytes);
// The lookup id of a code.
std::string lookup_id_of(std::string_view code_text);
// The server's answer to a meta request for the id: its HTTP status.
long meta_status(const std::string& base_url, const std::string& lookup_id);

}  // namespace carrivo::testing
