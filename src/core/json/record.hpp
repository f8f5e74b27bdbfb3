// Binding of JSON records to structs: a field table per record, so that each record reader is a
// few lines and every record follows the same rules and messages.
//
// A record is read from either form:
//  - an object: members in any order; keys compared byte for byte after unescaping; a key that is
//    not in the table is skipped with its value (which must still be well-formed); a table key given
//    twice fails with "duplicate field `{}`" (or, with Duplicates::LastWins, only the last value is
//    read, so an earlier value of the wrong type does not count);
//    after the object, the first missing required field in table order fails with
//    "missing field `{}`";
//  - an array of the field values in table order: it may stop early only where every remaining field
//    is optional, else "invalid length {}, expected struct X with N elements"; a value beyond the
//    last field fails with "trailing characters".
// Any other JSON type fails with "invalid type: {}, expected struct X".
// A field that is not required keeps the value it has in a default-constructed T when absent.
// Null is not special here: a field's reader decides (use `read_optional` where null means absent).
//
// Example:
//    struct Part { std::uint32_t n = 0; std::string etag; };
//    Result<Part> read_part(Reader& r) {
//      static constexpr std::array<Field<Part>, 2> kFields{{
//          {"n", true, [](Reader& in, Part& p) { return store(in.read_u32(), p.n); }},
//          {"etag", true, [](Reader& in, Part& p) { return store(in.read_string(), p.etag); }},
//      }};
//      return read_record(r, "PartRef", kFields);
//    }
// and for a whole text: `json::parse(bytes, read_part)`.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/reader.hpp"

namespace carrivo::json {

template <class T>
struct Field {
  std::string_view name;
  bool required;
  Result<void> (*read)(Reader&, T&);
};

// How short the array form of a record may be.
enum class ArrayLength {
  Required,  // it may stop early where every remaining field is optional
  All,       // every field must be there (the part records of repo.json)
};

enum class Duplicates {
  Refuse,    // "duplicate field `{}`": every record read by the program, except:
  LastWins,  // what the lenient resume list of state.json does (a generic value keeps the last)
};

// "struct X" and "struct X with N elements" / "struct X with 1 element".
std::string record_text(std::string_view record);
std::string record_length_text(std::string_view record, std::size_t fields);

// Moves a read value into a field: `return store(r.read_u64(), rec.size);`.
template <class X, class Y>
Result<void> store(Result<X>&& value, Y& into) {
  if (!value) return std::unexpected(std::move(value).error());
  into = std::move(*value);
  return {};
}

// A field where null means absent: `read` (Reader& -> Result<X>) reads a present value.
template <class X, class F>
Result<void> read_optional(Reader& r, std::optional<X>& into, F&& read) {
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    into.reset();
    return {};
  }
  return store(read(r), into);
}

// A JSON array whose every element is read by `read` (Reader& -> Result<X>).
template <class F>
auto read_list(Reader& r, F&& read) -> Result<std::vector<typename decltype(read(r))::value_type>> {
  using X = typename decltype(read(r))::value_type;
  if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
  std::vector<X> out;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto v = read(r);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
}

Result<std::vector<std::string>> read_string_list(Reader& r);

// A unit enumeration, written as one of `variants` (a string) or as an object with exactly one
// member named by a variant whose value is null. Returns the variant's index.
// An unknown name fails with "unknown variant `{}`, expected {}" (`a`, "`a` or `b`",
// "one of `a`, `b`, `c`"); any other JSON type with "invalid type: {}, expected enum <name>".
// With Duplicates::LastWins the object form keeps the last value of a repeated key.
Result<std::size_t> read_variant(Reader& r, std::string_view enum_name,
                                 std::span<const std::string_view> variants,
                                 Duplicates duplicates = Duplicates::Refuse);

namespace detail {
// Shared by every record: the object/array walk; `read_field(i, in)` reads field i's value from `in`.
template <class ReadField>
Result<void> read_fields(Reader& r, std::string_view record, std::span<const std::string_view> names,
                         std::span<const bool> required, Duplicates duplicates, ArrayLength length,
                         ReadField&& read_field);
}  // namespace detail

template <class T, std::size_t N>
Result<T> read_record(Reader& r, std::string_view record, const std::array<Field<T>, N>& fields,
                      Duplicates duplicates = Duplicates::Refuse, ArrayLength length = ArrayLength::Required) {
  static_assert(N <= 64);
  std::array<std::string_view, N> names;
  std::array<bool, N> required;
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = fields[i].name;
    required[i] = fields[i].required;
  }
  T value{};
  auto done = detail::read_fields(r, record, names, required, duplicates, length,
                                  [&](std::size_t i, Reader& in) { return fields[i].read(in, value); });
  if (!done) return std::unexpected(std::move(done).error());
  return value;
}

template <class ReadField>
Result<void> detail::read_fields(Reader& r, std::string_view record, std::span<const std::string_view> names,
                                 std::span<const bool> required, Duplicates duplicates, ArrayLength length,
                                 ReadField&& read_field) {
  const std::size_t n = names.size();
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  if (*type == Type::Array) {
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    for (std::size_t i = 0; i < n; ++i) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        for (std::size_t j = i; j < n; ++j) {
          if (required[j] || length == ArrayLength::All) {
            return std::unexpected(
                r.error(fmt::format("invalid length {}, expected {}", i, record_length_text(record, n))));
          }
        }
        return {};
      }
      if (auto v = read_field(i, r); !v) return v;
    }
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(r.error("trailing characters"));
    return {};
  }
  if (*type != Type::Object) return std::unexpected(r.invalid_type(record_text(record)));
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  std::bitset<64> seen;
  // LastWins: each field's raw text, read once the object is through.
  std::vector<std::string_view> last(duplicates == Duplicates::LastWins ? n : 0);
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < n && names[i] != **key) ++i;
    if (i == n) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[i] && duplicates == Duplicates::Refuse) {
      return std::unexpected(r.error(fmt::format("duplicate field `{}`", names[i])));
    }
    seen[i] = true;
    if (duplicates == Duplicates::LastWins) {
      auto raw = r.skip_value();
      if (!raw) return std::unexpected(raw.error());
      last[i] = *raw;
      continue;
    }
    if (auto v = read_field(i, r); !v) return v;
  }
  if (duplicates == Duplicates::LastWins) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i]) continue;
      Reader value(last[i]);
      if (auto v = read_field(i, value); !v) return v;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (required[i] && !seen[i]) return std::unexpected(r.error(fmt::format("missing field `{}`", names[i])));
  }
  return {};
}

}  // namespace carrivo::json
