/*
 * Zeroes secrets through libsodium and grows secret buffers by hand, so that the vector never
 * reallocates on its own and frees an old block still holding secret bytes.
 */
#include "core/secret/secret.hpp"

#include <sodium.h>

#include <algorithm>

namespace carrivo {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p && n) sodium_memzero(p, n);
}

void wipe_string(std::string& s) noexcept {
  // data() covers the whole capacity (plus the terminator) of the current buffer.
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

void wipe_bytes(std::vector<std::uint8_t>& v) noexcept {
  secure_wipe(v.data(), v.capacity());
  v.clear();
}

void SecretBuffer::reserve(std::size_t n) {
  if (n <= bytes_.capacity()) return;
  std::vector<std::uint8_t> grown;
  grown.reserve(n);
  grown.assign(bytes_.begin(), bytes_.end());
  // The old block is wiped after its bytes are copied and before the move below lets go of it.
  wipe_bytes(bytes_);
  bytes_ = std::move(grown);
}

void SecretBuffer::resize(std::size_t n) {
  // Doubling keeps repeated growth cheap: at capacity 64, a resize to 65 asks for 128, one to 200
  // for 200.
  if (n > bytes_.capacity()) reserve(std::max(n, bytes_.capacity() * 2));
  bytes_.resize(n);
}

void SecretBuffer::append(std::span<const std::uint8_t> data) {
  if (bytes_.size() + data.size() > bytes_.capacity())
    reserve(std::max(bytes_.size() + data.size(), bytes_.capacity() * 2));
  bytes_.insert(bytes_.end(), data.begin(), data.end());
}

}  // namespace carrivo
