// Holders of secrets (codes, keys, tokens, plaintext buffers): move-only, and wiped over their whole
// buffer with writes the compiler cannot remove when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace carrivo {

// Overwrites the bytes with zeros; never optimised away (sodium_memzero).
void secure_wipe(void* p, std::size_t n) noexcept;

// Wipes a string's whole capacity (spare bytes first, then the used ones) and empties it.
void wipe_string(std::string& s) noexcept;
// Wipes a vector's whole capacity and empties it.
void wipe_bytes(std::vector<std::uint8_t>& v) noexcept;

// A fixed-size secret such as a 32-byte key.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& o) noexcept : bytes_(o.bytes_) { secure_wipe(o.bytes_.data(), N); }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      secure_wipe(o.bytes_.data(), N);
    }
    return *this;
  }
  // An explicit copy, for the rare place that needs one (for example filling StreamKeys).
  SecretArray clone() const {
    SecretArray c;
    c.bytes_ = bytes_;
    return c;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  void wipe() noexcept { secure_wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A growable secret byte buffer whose whole capacity is wiped on release and before it regrows.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t capacity) { bytes_.reserve(capacity); }
  ~SecretBuffer() { wipe_bytes(bytes_); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      wipe_bytes(bytes_);
      bytes_ = std::move(o.bytes_);
    }
    return *this;
  }

  // Grows without leaving an unwiped copy behind.
  void reserve(std::size_t n);
  void resize(std::size_t n);
  void append(std::span<const std::uint8_t> data);
  void clear() noexcept { secure_wipe(bytes_.data(), bytes_.size()); bytes_.clear(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace carrivo
