// Before an update replaces a stored backup: the per-item change counts of the fresh manifest
// against the stored one, the notes on items that moved or went, and the reasons to refuse the
// update unless it is forced (no files, under 20 % of the stored size, items that would be lost).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/manifest/manifest.hpp"

namespace carrivo::backup {

struct ItemChanges {
  std::string name;
  std::uint64_t added = 0;
  std::uint64_t changed = 0;
  std::uint64_t removed = 0;
  bool no_longer_included = false;  // a stored item the fresh backup lacks: all its files are removed
};

// A stored item the fresh backup lacks that is no loss: its raw copy is no longer needed, or the
// folder is now captured as a git repository.
struct MovedItem {
  enum class Kind { RawCopyGone, NowRepository };
  Kind kind;
  std::string name;
  std::string repository;  // the "repos/" item, for NowRepository
};

struct Refusals {
  bool no_files = false;
  bool under_a_fifth = false;
  std::vector<std::string> lacking;  // the stored items that would be lost
  bool lacks_history = false;        // one of them is conversation history

  bool any() const { return no_files || under_a_fifth || !lacking.empty(); }
};

struct UpdateComparison {
  // The fresh items in their order, then the stored ones no longer included.
  std::vector<ItemChanges> items;
  std::uint64_t added = 0;
  std::uint64_t changed = 0;
  std::uint64_t removed = 0;
  std::uint64_t stored_size = 0;  // archive lengths
  std::uint64_t fresh_size = 0;
  bool drops_extension_list = false;
  std::vector<MovedItem> moved;  // in the stored backup's order
  Refusals refusals;
};

// A file counts as changed when its size or time differs; a path listed twice counts once.
UpdateComparison compare_manifests(const manifest::Manifest& stored, const manifest::Manifest& fresh);

}  // namespace carrivo::backup
