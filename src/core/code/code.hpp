// The backup code: the one secret of a backup. Generated at random, shown in four groups of four,
// parsed tolerantly from what a person typed, and wiped from memory when released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error/message.hpp"
#include "core/secret/secret.hpp"

namespace carrivo::code {

// The 32 symbols, in value order: the digits, then the upper-case letters without I, L, O and U.
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeLength = 16;

class CodeError {
 public:
  enum class Kind { WrongLength, InvalidCharacter };

  static CodeError wrong_length(std::size_t count) { return CodeError(Kind::WrongLength, count); }
  static CodeError invalid_character() { return CodeError(Kind::InvalidCharacter, 0); }

  Kind kind() const { return kind_; }
  // WrongLength: the number of characters that were neither white space nor '-'.
  std::size_t count() const { return count_; }
  // Never repeats any part of the input.
  std::string message() const;

  bool operator==(const CodeError&) const = default;

 private:
  CodeError(Kind kind, std::size_t count) : kind_(kind), count_(count) {}
  Kind kind_;
  std::size_t count_;
};

// The canonical code: exactly 16 upper-case symbols of the alphabet, no separators. Made only by
// parse_code and generate_code (and code_from_random_bytes); move-only; wiped when released.
class Code {
 public:
  Code(Code&&) noexcept = default;
  Code& operator=(Code&&) noexcept = default;
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  ~Code() = default;  // SecretArray wipes its bytes

  // The 16 symbols (the password of the key derivation).
  std::string_view text() const {
    return std::string_view(reinterpret_cast<const char*>(symbols_.data()), symbols_.size());
  }

 private:
  Code() = default;
  friend Code code_from_random_bytes(std::span<const std::uint8_t, 10> random);
  friend std::expected<Code, CodeError> parse_code(std::string_view input);
  friend void drop_code(Code& code) noexcept;

  SecretArray<kCodeLength> symbols_;
};

// A new random code from the operating system's generator (which ends the process if it fails).
Code generate_code();

// The code whose 80 bits are `random` read big-endian, five bits per symbol from the top.
Code code_from_random_bytes(std::span<const std::uint8_t, 10> random);

// The display form: four groups of four symbols joined by '-' (19 characters).
std::string format_code(const Code& code);

// Reads a typed code: Unicode white space and '-' anywhere are skipped, ASCII letters are folded to
// upper case, I and L read as 1 and O as 0. Any other character outside the alphabet gives
// InvalidCharacter (which wins over a wrong length); otherwise a count other than 16 gives
// WrongLength. The whole input is always read.
std::expected<Code, CodeError> parse_code(std::string_view input);

// Wipes the code now (its bytes read as zeros afterwards); release does the same.
void drop_code(Code& code) noexcept;

}  // namespace carrivo::code
