/*
 * Turns a Manifest into compact JSON text and reads such text back. Writing appends to one string
 * through a Writer that remembers a refused text, so failure is checked once, at the end. Reading
 * runs on three field tables: the manifest's calls read_item, and the item's calls read_entry. A
 * table's names must match the keys the Writer emits, and its order is also the element order of
 * the record's array form, so a changed member touches both halves.
 */
#include "core/manifest/manifest.hpp"

#include <array>

#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace carrivo::manifest {

using json::Field;
using json::Reader;
using json::store;

std::string_view entry_kind_letter(EntryKind kind) {
  switch (kind) {
    case EntryKind::File:
      return "f";
    case EntryKind::Folder:
      return "d";
    case EntryKind::Link:
      return "l";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind lacks a case.
  return "f";
}

namespace {

// Writes the members in their fixed order; the first text that is not UTF-8 stops it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // A refused text does not interrupt the writing, and later members are still appended, so the
  // string may be used only if this holds at the end.
  bool ok() const { return !bad_; }

  // The writer does not track nesting, so the caller passes `first` for the first member of each
  // object: key("v", true) gives "v": and key("tool") gives ,"tool":.
  void key(std::string_view k, bool first = false) {
    if (!first) out_.push_back(',');
    out_.push_back('"');
    out_.append(k);  // the keys need no escapes
    out_ += "\":";
  }
  // A refused text appends nothing, which leaves its key without a value; the flag is never
  // cleared, so a later good text cannot hide it.
  void text(std::string_view s) {
    if (!json::append_string(out_, s) && !bad_) bad_ = true;
  }
  void uint(std::uint64_t v) { json::append_uint(out_, v); }

  void entry(const Entry& e) {
    out_.push_back('{');
    key("t", true);
    out_.push_back('"');
    out_.append(entry_kind_letter(e.t));
    out_.push_back('"');
    key("p");
    text(e.p);
    // The test is for presence, not for zero: an empty file still gets "size":0, while an absent
    // member is left out rather than written as null.
    if (e.size) {
      key("size");
      uint(*e.size);
    }
    if (e.mode) {
      key("mode");
      uint(*e.mode);
    }
    if (e.mtime) {
      key("mtime");
      json::append_int(out_, *e.mtime);
    }
    if (e.off) {
      key("off");
      uint(*e.off);
    }
    if (e.target) {
      key("target");
      text(*e.target);
    }
    out_.push_back('}');
  }

  void item(const Item& it) {
    out_.push_back('{');
    key("id", true);
    text(it.id);
    key("kind");
    text(it.kind);
    key("name");
    text(it.name);
    key("secret");
    out_ += it.secret ? "true" : "false";
    key("size");
    uint(it.size);
    key("entries");
    out_.push_back('[');
    for (std::size_t i = 0; i < it.entries.size(); ++i) {
      if (i) out_.push_back(',');
      entry(it.entries[i]);
    }
    out_ += "]";
    key("warnings");
    out_.push_back('[');
    for (std::size_t i = 0; i < it.warnings.size(); ++i) {
      if (i) out_.push_back(',');
      text(it.warnings[i]);
    }
    out_ += "]}";
  }

 private:
  std::string& out_;
  bool bad_ = false;
};

}  // namespace

std::expected<std::string, ManifestError> serialize_manifest_text(const Manifest& m, std::uint64_t data_chunks,
                                                                  std::uint64_t archive_len) {
  // One allocation for the whole text in the usual case: members and numbers take at most about
  // 128 bytes per entry besides the texts.
  std::size_t estimate = 256;
  // Only a reservation, so a low guess costs a reallocation and nothing else. An item "i0",
  // "folder", "work" without entries or warnings adds 160 + 2 + 6 + 4 = 172; escapes are not
  // counted, though a control character can take six bytes.
  for (const Item& it : m.items) {
    estimate += 160 + it.id.size() + it.kind.size() + it.name.size();
    for (const std::string& w : it.warnings) estimate += 4 + w.size();
    for (const Entry& e : it.entries) estimate += 128 + e.p.size() + (e.target ? e.target->size() : 0);
  }
  std::string out;
  out.reserve(estimate);
  Writer w(out);
  out.push_back('{');
  w.key("v", true);
  w.uint(m.v);
  w.key("created");
  w.text(m.created);
  w.key("tool");
  w.text(m.tool);
  w.key("source_os");
  w.text(m.source_os);
  // The text has archive_len before data_chunks, the reverse of the parameters; both are 64-bit,
  // so a swap would compile unnoticed.
  w.key("archive_len");
  w.uint(archive_len);
  w.key("data_chunks");
  w.uint(data_chunks);
  w.key("items");
  out.push_back('[');
  for (std::size_t i = 0; i < m.items.size(); ++i) {
    if (i) out.push_back(',');
    w.item(m.items[i]);
  }
  out += "]}";
  if (!w.ok()) return std::unexpected(ManifestError::json("a text is not valid UTF-8"));
  return out;
}

std::expected<std::vector<std::uint8_t>, ManifestError> serialize_manifest(const Manifest& m,
                                                                           std::uint64_t data_chunks,
                                                                           std::uint64_t archive_len) {
  auto text = serialize_manifest_text(m, data_chunks, archive_len);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

namespace {

// X is deduced from both the target and the reader method, so pairing a 64-bit member with
// read_u32 does not compile. A JSON null leaves the member absent.
template <class X>
json::Result<void> optional_field(Reader& r, std::optional<X>& into, json::Result<X> (Reader::*read)()) {
  return json::read_optional(r, into, [read](Reader& in) { return (in.*read)(); });
}

json::Result<void> read_kind(Reader& r, EntryKind& into) {
  // The position is cast straight to EntryKind, so the letters must keep the enumerators' order:
  // "d" is at index 1, which is Folder.
  static constexpr std::array<std::string_view, 3> kLetters{"f", "d", "l"};
  auto index = json::read_variant(r, "EntryKind", kLetters);
  if (!index) return std::unexpected(index.error());
  into = static_cast<EntryKind>(*index);
  return {};
}

// The flag marks a required member. By this order the array ["l","e",null,null,null,null,"t"] is a
// link "e" with target "t", and ["d","b"] may stop after the required two.
constexpr std::array<Field<Entry>, 7> kEntryFields{{
    {"t", true, [](Reader& r, Entry& e) { return read_kind(r, e.t); }},
    {"p", true, [](Reader& r, Entry& e) { return store(r.read_string(), e.p); }},
    {"size", false, [](Reader& r, Entry& e) { return optional_field(r, e.size, &Reader::read_u64); }},
    {"mode", false, [](Reader& r, Entry& e) { return optional_field(r, e.mode, &Reader::read_u32); }},
    {"mtime", false, [](Reader& r, Entry& e) { return optional_field(r, e.mtime, &Reader::read_i64); }},
    {"off", false, [](Reader& r, Entry& e) { return optional_field(r, e.off, &Reader::read_u64); }},
    {"target", false, [](Reader& r, Entry& e) { return optional_field(r, e.target, &Reader::read_string); }},
}};

// A missing optional member here keeps the struct's default, but unlike an entry's optional
// members it may not be null.
constexpr std::array<Field<Item>, 7> kItemFields{{
    {"id", true, [](Reader& r, Item& it) { return store(r.read_string(), it.id); }},
    {"kind", true, [](Reader& r, Item& it) { return store(r.read_string(), it.kind); }},
    {"name", true, [](Reader& r, Item& it) { return store(r.read_string(), it.name); }},
    {"secret", false, [](Reader& r, Item& it) { return store(r.read_bool(), it.secret); }},
    {"size", false, [](Reader& r, Item& it) { return store(r.read_u64(), it.size); }},
    {"entries", false, [](Reader& r, Item& it) { return store(json::read_list(r, read_entry), it.entries); }},
    {"warnings", false, [](Reader& r, Item& it) { return store(json::read_string_list(r), it.warnings); }},
}};

constexpr std::array<Field<Manifest>, 7> kManifestFields{{
    {"v", true, [](Reader& r, Manifest& m) { return store(r.read_u32(), m.v); }},
    {"created", true, [](Reader& r, Manifest& m) { return store(r.read_string(), m.created); }},
    {"tool", true, [](Reader& r, Manifest& m) { return store(r.read_string(), m.tool); }},
    {"source_os", true, [](Reader& r, Manifest& m) { return store(r.read_string(), m.source_os); }},
    {"archive_len", false, [](Reader& r, Manifest& m) { return store(r.read_u64(), m.archive_len); }},
    {"data_chunks", false, [](Reader& r, Manifest& m) { return store(r.read_u64(), m.data_chunks); }},
    {"items", false, [](Reader& r, Manifest& m) { return store(json::read_list(r, read_item), m.items); }},
}};

}  // namespace

// The record names given here appear in the error messages, as in "expected struct Entry with 7
// elements", which the tests compare exactly.
json::Result<Entry> read_entry(Reader& r) { return json::read_record(r, "Entry", kEntryFields); }
json::Result<Item> read_item(Reader& r) { return json::read_record(r, "Item", kItemFields); }
json::Result<Manifest> read_manifest(Reader& r) { return json::read_record(r, "Manifest", kManifestFields); }

json::Result<Manifest> parse_manifest_json(std::string_view text) { return json::parse(text, read_manifest); }
json::Result<Manifest> parse_manifest_json(std::span<const std::uint8_t> bytes) {
  return json::parse(bytes, read_manifest);
}

}  // namespace carrivo::manifest
