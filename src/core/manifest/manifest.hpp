// The manifest: the description of one backup and the only index of its archive (which items, which
// files, folders and links, where each file's bytes lie), and its exact compact JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.hpp"
#include "core/manifest/manifest_error.hpp"

namespace carrivo::manifest {

inline constexpr std::uint32_t kManifestVersion = 1;

enum class EntryKind { File, Folder, Link };

// One file, folder or link of an item; `p` is relative to the item's root, '/' between components.
struct Entry {
  EntryKind t = EntryKind::File;
  std::string p;
  std::optional<std::uint64_t> size;  // File: bytes held in the archive
  std::optional<std::uint32_t> mode;  // POSIX permission bits (420 files, 493 folders)
  std::optional<std::int64_t> mtime;  // File: seconds since 1970 UTC, negative before
  std::optional<std::uint64_t> off;   // File: offset of the first byte in the archive
  std::optional<std::string> target;  // Link: the target, '\' written as '/'

  bool operator==(const Entry&) const = default;
};

struct Item {
  std::string id;    // "i<position>"
  std::string kind;  // "folder", "config", "history", "repo", "repofiles"; any text is read
  std::string name;  // archive name, a relative path with '/'
  bool secret = false;
  std::uint64_t size = 0;  // sum of the item's File sizes
  std::vector<Entry> entries;
  std::vector<std::string> warnings;

  bool operator==(const Item&) const = default;
};

struct Manifest {
  std::uint32_t v = kManifestVersion;
  std::string created;    // "2026-01-01T00:00:00Z"
  std::string tool;       // "carrivo 0.1.0"
  std::string source_os;  // "windows"
  std::uint64_t archive_len = 0;
  std::uint64_t data_chunks = 0;
  std::vector<Item> items;

  bool operator==(const Manifest&) const = default;
};

// The one-letter JSON form of a kind: "f", "d", "l".
std::string_view entry_kind_letter(EntryKind kind);

// The compact JSON text of `manifest`, with `data_chunks` and `archive_len` taken from the
// arguments rather than the record. Fails (ManifestError Json) only for a text that is not well-formed
// UTF-8, which could not be read back.
std::expected<std::vector<std::uint8_t>, ManifestError> serialize_manifest(const Manifest& manifest,
                                                                           std::uint64_t data_chunks,
                                                                           std::uint64_t archive_len);
// The same text as a string, for a caller that hands it on as one: no second copy of a text that
// holds every entry.
std::expected<std::string, ManifestError> serialize_manifest_text(const Manifest& manifest,
                                                                  std::uint64_t data_chunks,
                                                                  std::uint64_t archive_len);

// Reads a whole manifest text by the strict JSON rules (core/json/reader.hpp). The readers check
// types only; the rules of meaning (version, ids, offsets) are the restore's.
json::Result<Manifest> parse_manifest_json(std::span<const std::uint8_t> bytes);
json::Result<Manifest> parse_manifest_json(std::string_view text);

// The record readers, for texts that embed a manifest record.
json::Result<Manifest> read_manifest(json::Reader& r);
json::Result<Item> read_item(json::Reader& r);
json::Result<Entry> read_entry(json::Reader& r);

}  // namespace carrivo::manifest
