// SHA-256 of part bytes. Built on OpenSSL's libcrypto where it is linked (SHA-NI, about 1.5 GB/s)
// and on libsodium elsewhere (the Windows build); the choice is made in sha256.cpp alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace carrivo::backup {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
// 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace carrivo::backup
