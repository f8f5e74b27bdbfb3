// Manifest records written by hand, for tests that need manifests the pack would never make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/manifest/manifest.hpp"

namespace carrivo::testing {

inline manifest::Entry file_entry(std::string p, std::uint64_t off, std::uint64_t size) {
  manifest::Entry e;
  e.t = manifest::EntryKind::File;
  e.p = std::move(p);
  e.off = off;
  e.size = size;
  return e;
}

inline manifest::Entry dir_entry(std::string p) {
  manifest::Entry e;
  e.t = manifest::EntryKind::Folder;
  e.p = std::move(p);
  return e;
}

inline manifest::Entry link_entry(std::string p, std::string target) {
  manifest::Entry e;
  e.t = manifest::EntryKind::Link;
  e.p = std::move(p);
  e.target = std::move(target);
  return e;
}

// A file as a backup's comparison with the stored one reads it: its size and time, no offset.
inline manifest::Entry sized_file(std::string p, std::uint64_t size, std::int64_t mtime) {
  manifest::Entry e;
  e.p = std::move(p);
  e.size = size;
  e.mtime = mtime;
  return e;
}

inline manifest::Item named_item(std::string name, std::vector<manifest::Entry> entries) {
  manifest::Item i;
  i.name = std::move(name);
  i.entries = std::move(entries);
  return i;
}

inline manifest::Manifest manifest_of(std::vector<manifest::Item> items, std::uint64_t archive_len) {
  manifest::Manifest m;
  m.items = std::move(items);
  m.archive_len = archive_len;
  return m;
}

inline manifest::Item folder_item(std::string id, std::string name, std::vector<manifest::Entry> entries) {
  manifest::Item i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.kind = "folder";
  i.entries = std::move(entries);
  return i;
}

}  // namespace carrivo::testing
