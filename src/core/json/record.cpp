/*
 * Supplies the phrases used in error messages, a reader for lists of strings, and a reader for
 * enumerations without data. read_variant peeks at the next value and takes one of three paths: a
 * string, an object read strictly member by member, or an object read to its end with only its
 * last value checked. All three look the name up through the same search, so an unknown name gives
 * the same message in every form.
 */
#include "core/json/record.hpp"

#include "core/text/text.hpp"

namespace carrivo::json {

std::string record_text(std::string_view record) { return fmt::format("struct {}", record); }

std::string record_length_text(std::string_view record, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", record, fields, fields == 1 ? "" : "s");
}

Result<std::vector<std::string>> read_string_list(Reader& r) {
  return read_list(r, [](Reader& rr) { return rr.read_string(); });
}

namespace {

std::string expected_variants(std::span<const std::string_view> variants) {
  if (variants.size() == 1) return fmt::format("`{}`", variants[0]);
  if (variants.size() == 2) return fmt::format("`{}` or `{}`", variants[0], variants[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", variants[i]);
  }
  return out;
}

}  // namespace

Result<std::size_t> read_variant(Reader& r, std::string_view enum_name,
                                 std::span<const std::string_view> variants, Duplicates duplicates) {
  // Names must match byte for byte. A rejected name is input text quoted in a message, so it
  // passes through the sanitizer first.
  auto find = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    return std::unexpected(r.error(
        fmt::format("unknown variant `{}`, expected {}", text::sanitize_for_terminal(name), expected_variants(variants))));
  };
  auto type = r.peek();
  if (!type) return std::unexpected(type.error());
  const std::string expected = fmt::format("enum {}", enum_name);
  if (*type == Type::String) {
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    return find(*s);
  }
  if (*type != Type::Object) return std::unexpected(r.invalid_type(expected));
  if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
  // With {"a":1,"a":null} this branch gives the index of a, because the 1 is only skipped; the
  // strict path below stops at the 1, which is not null.
  if (duplicates == Duplicates::LastWins) {
    // One name, given once or more often; only its last value counts.
    std::optional<std::string> name;
    std::string_view value;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (name && *name != **key)
        return std::unexpected(r.error(fmt::format("invalid type: map, expected {}", expected)));
      name = std::move(**key);
      auto raw = r.skip_value();
      if (!raw) return std::unexpected(raw.error());
      value = *raw;
    }
    if (!name) return std::unexpected(r.error(fmt::format("invalid type: map, expected {}", expected)));
    auto index = find(*name);
    if (!index) return index;
    // The last value's raw text gets a reader of its own, since r has already gone past the end of
    // the object.
    Reader unit(value);
    auto null = unit.take_null();
    if (!null) return std::unexpected(null.error());
    if (!*null) return std::unexpected(unit.invalid_type("unit variant"));
    return index;
  }
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.error(fmt::format("invalid type: map, expected {}", expected)));
  auto index = find(**key);
  if (!index) return index;
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (!*null) return std::unexpected(r.invalid_type("unit variant"));
  // One more key must be asked for, both to reach the end of the object and to refuse a second
  // member, even one that repeats the same name.
  auto end = r.next_key();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error(fmt::format("invalid type: map, expected {}", expected)));
  return index;
}

}  // namespace carrivo::json
