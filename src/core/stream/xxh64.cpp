/*
 * Computes XXH64 over input that arrives in pieces of any length. update feeds whole 32-byte
 * stripes to four accumulators and holds back the rest, always fewer than 32 bytes; digest folds
 * the accumulators together and mixes in that rest. Unsigned arithmetic wraps modulo 2^64
 * throughout, as the algorithm requires.
 */
#include "core/stream/xxh64.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace carrivo::stream {

namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

// The hash reads its input as little-endian words, as every platform we build for stores them.
static_assert(std::endian::native == std::endian::little);

// memcpy, because `p` may have any alignment.
std::uint64_t read64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint64_t round(std::uint64_t acc, std::uint64_t input) {
  acc += input * P2;
  acc = std::rotl(acc, 31);
  return acc * P1;
}

std::uint64_t merge(std::uint64_t h, std::uint64_t acc) {
  h ^= round(0, acc);
  return h * P1 + P4;
}

// Every whole stripe of 32 bytes at `p`; returns where the rest begins.
const std::uint8_t* stripes(std::array<std::uint64_t, 4>& acc, const std::uint8_t* p, const std::uint8_t* end) {
  std::uint64_t a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
  while (end - p >= 32) {
    a0 = round(a0, read64(p));
    a1 = round(a1, read64(p + 8));
    a2 = round(a2, read64(p + 16));
    a3 = round(a3, read64(p + 24));
    p += 32;
  }
  acc = {a0, a1, a2, a3};
  return p;
}

}  // namespace

Xxh64::Xxh64(std::uint64_t seed) : acc_{seed + P1 + P2, seed + P2, seed, seed - P1}, seed_(seed) {}

// With 20 bytes held, 45 new ones first give 12 to complete the stripe; of the 33 left, one stripe
// is hashed in place and 1 byte is held.
void Xxh64::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  total_ += bytes.size();
  if (held_ > 0) {
    const std::size_t take = std::min<std::size_t>(32 - held_, bytes.size());
    std::memcpy(stripe_.data() + held_, p, take);
    held_ += take;
    p += take;
    if (held_ < 32) return;
    (void)stripes(acc_, stripe_.data(), stripe_.data() + 32);
    held_ = 0;
  }
  p = stripes(acc_, p, end);
  held_ = static_cast<std::size_t>(end - p);
  if (held_ > 0) std::memcpy(stripe_.data(), p, held_);
}

// Changes no state, so more input may follow a digest.
std::uint64_t Xxh64::digest() const {
  std::uint64_t h;
  // Under 32 bytes in total no stripe was ever taken, so the accumulators are skipped and the seed
  // enters directly.
  if (total_ >= 32) {
    h = std::rotl(acc_[0], 1) + std::rotl(acc_[1], 7) + std::rotl(acc_[2], 12) + std::rotl(acc_[3], 18);
    for (std::uint64_t a : acc_) h = merge(h, a);
  } else {
    h = seed_ + P5;
  }
  h += total_;
  const std::uint8_t* p = stripe_.data();
  const std::uint8_t* end = p + held_;
  // The rest goes in by eights, then one four, then single bytes: 31 bytes are three eights, a
  // four and three singles.
  for (; end - p >= 8; p += 8) h = std::rotl(h ^ round(0, read64(p)), 27) * P1 + P4;
  if (end - p >= 4) {
    h = std::rotl(h ^ (static_cast<std::uint64_t>(read32(p)) * P1), 23) * P2 + P3;
    p += 4;
  }
  for (; p < end; ++p) h = std::rotl(h ^ (*p * P5), 11) * P1;
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

}  // namespace carrivo::stream
