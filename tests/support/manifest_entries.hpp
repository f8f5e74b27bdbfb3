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

inline manifest::Item folder_item(std::string id, std::string name, std::vector<manifest::Entry> entries) {
  manifest::Item i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.kind = "folder";
  i.entries = std::move(entries);
  return i;
}

}  // namespace carrivo::testing
