// The one strict JSON reader of the program: the manifest, state.json, repo.json and the server's
// replies are all read through it, so that they share one set of rules and one set of messages.
//
// No packaged library reads JSON to these rules (nlohmann keeps the last of a duplicate key silently
// and has no positions for type errors), so the reader is written here; nlohmann stays for writing.
//
// Rules:
//  - The text is exactly one JSON value; space, tab, line feed and carriage return may stand around
//    any token. `finish()` refuses anything else after the value with "trailing characters".
//  - Strings must be valid UTF-8 and their escapes valid (surrogate pairs joined, lone surrogates
//    refused). Keys are compared byte for byte after their escapes are decoded.
//  - Integers are refused in fraction or exponent form ("1.0", "1e3") and outside the range of the
//    type asked for.
//  - Arrays and objects nest at most `kMaxDepth` deep, skipped values included.
//  - Every error's text is followed by " at line {} column {}" (both from 1; the column counts the
//    bytes of the line up to where reading stopped).
//
// Two layers:
//  - `Reader`, a pull reader over the bytes: typed reads (`read_string`, `read_u64`, ...), objects
//    and arrays walked with `begin_object`/`next_key` and `begin_array`/`next_element`, and
//    `skip_value`. A typed read of the wrong JSON type fails with "invalid type: {}, expected {}".
//  - `read_record` (record.hpp): binds a field table to a struct, so that each record reader is a
//    few lines, with the record rules (object or positional-array form, unknown keys skipped,
//    duplicate/missing field messages).
//
// Typical use:
//    json::Reader r(bytes);
//    auto value = read_my_record(r);          // or r.read_u64(), ...
//    if (!value) return error(value.error().message());
//    if (auto end = r.finish(); !end) return error(end.error().message());
// or, the same in one call: `json::parse(bytes, read_my_record)`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace carrivo::json {

// A reading failure: the bare text ("missing field `t`") and where reading stopped.
class Error {
 public:
  Error(std::string text, std::size_t line, std::size_t column)
      : text_(std::move(text)), line_(line), column_(column) {}

  // The bare text, without the position.
  const std::string& text() const { return text_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // The full message: "<text> at line <line> column <column>".
  std::string message() const;

 private:
  std::string text_;
  std::size_t line_;
  std::size_t column_;
};

template <class T>
using Result = std::expected<T, Error>;

// The JSON type of the next value.
enum class Type { Null, Bool, Number, String, Array, Object };

inline constexpr std::size_t kMaxDepth = 128;

// Reads over the caller's bytes, which must outlive the reader (no copy is made).
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  explicit Reader(std::span<const std::uint8_t> bytes)
      : text_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

  // Skips whitespace and tells the type of the next value without consuming it.
  // Fails on the end of the text ("EOF while parsing a value") or a byte that starts no value.
  Result<Type> peek();

  // Each reads the next value, which must be of the named JSON type; otherwise
  // "invalid type: <what was found>, expected <what>" (what: "null", "a boolean", "a string", "u32",
  // "u64", "i64", "a sequence", "a map"). Integers out of range fail with
  // "invalid value: integer `<n>`, expected <type>".
  Result<void> read_null();
  Result<bool> read_bool();
  Result<std::string> read_string();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  Result<std::int64_t> read_i64();

  // True (and the null consumed) when the next value is null; false, nothing consumed, otherwise.
  // For fields where null means absent: `if (*r.take_null()) x = std::nullopt; else x = *r.read_u64();`
  Result<bool> take_null();

  // Objects: `begin_object` consumes '{'; each `next_key` returns the next member's decoded key
  // (its ':' consumed, the reader then positioned at the value, which the caller must read or skip)
  // or nullopt once the closing '}' is consumed.
  //    if (auto b = r.begin_object(); !b) return b.error();
  //    while (true) { auto k = r.next_key(); if (!k) ...; if (!*k) break; ... read or skip ... }
  // `expected` names what the caller wanted, for the type error when the value is no object.
  Result<void> begin_object(std::string_view expected = "a map");
  Result<std::optional<std::string>> next_key();

  // Arrays: `begin_array` consumes '['; `next_element` returns true when another element follows
  // (the reader then stands at it) and false once the closing ']' is consumed.
  Result<void> begin_array(std::string_view expected = "a sequence");
  Result<bool> next_element();

  // Skips the next value whole, checking that it is well-formed, and returns its raw text.
  // The raw text can be read again by a fresh Reader (the lenient readers read a list element by
  // element that way and drop an element whose contents do not fit, while a syntax error still
  // fails the whole text).
  Result<std::string_view> skip_value();

  // The end of the text: only whitespace may follow the value ("trailing characters").
  Result<void> finish();

  // An error with the given text at the place where reading stopped.
  Error error(std::string text) const;
  // The type error for the next value ("invalid type: <found>, expected <expected>"); the value is
  // consumed to describe it, so the position is after it.
  Error invalid_type(std::string_view expected);

  // Depth of the arrays and objects currently open.
  std::size_t depth() const { return depth_; }
  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }

 private:
  struct Number {
    std::string_view text;
    bool negative = false;
    bool integer = true;  // no fraction, no exponent
  };

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  Error error_at(std::size_t pos, std::string text) const;
  Error peek_error(std::string text) const;  // includes the byte at the current position
  Result<void> expect_literal(std::string_view word);
  Result<Number> scan_number();
  Result<void> scan_string(std::string* out);  // after the opening quote; out may be null
  Result<void> enter();
  Result<std::string> describe_next();
  template <class T>
  Result<T> read_integer(std::string_view type_name);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // One flag per open level: has the first member/element been read (so a ',' is needed next).
  bool first_[kMaxDepth + 1] = {};
};

// Reads one whole text with `read` (a callable taking Reader& and returning Result<T>) and checks
// that nothing but whitespace follows.
template <class F>
auto parse(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader r(text);
  auto value = read(r);
  if (!value) return value;
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return value;
}
template <class F>
auto parse(std::span<const std::uint8_t> bytes, F&& read) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               std::forward<F>(read));
}

}  // namespace carrivo::json
