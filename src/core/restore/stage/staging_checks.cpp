#include "core/restore/stage/staging_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/paths/stored_path.hpp"
#include "core/paths/components.hpp"
#include "core/text/text.hpp"

namespace carrivo::restore::stage {

namespace {

using manifest::Entry;
using manifest::EntryKind;
using manifest::Item;

enum class TableKind { ImplicitParent, Folder, File, Link };

// Windows holds no path longer than this (in UTF-16 code units), wherever it is joined.
constexpr std::size_t kMaxWindowsPathUnits = 32767;

std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // one unit per character ...
    if (c >= 0xF0) ++n;           // ... and two beyond the Basic Multilingual Plane
  }
  return n;
}

// Lower-case paths as a tree of components: each node is found from its parent and its component
// in one hash lookup, so that walking or adding a path costs its length whatever its depth. (A table
// keyed by whole prefixes holds and hashes the square of a deep path's length.) The components
// are views into texts kept by the caller for the life of the tree.
class ComponentTree {
 public:
  static constexpr std::uint32_t kRoot = 0;

  std::optional<std::uint32_t> child(std::uint32_t parent, std::string_view component) const {
    const auto it = children_.find(Key{parent, component});
    if (it == children_.end()) return std::nullopt;
    return it->second;
  }
  std::uint32_t add_child(std::uint32_t parent, std::string_view component) {
    const auto [it, added] = children_.try_emplace(Key{parent, component}, next_);
    if (added) ++next_;
    return it->second;
  }
  void clear() {
    children_.clear();
    next_ = kRoot + 1;
  }

 private:
  struct Key {
    std::uint32_t parent;
    std::string_view component;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string_view>{}(k.component) ^ (std::size_t{k.parent} * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::unordered_map<Key, std::uint32_t, KeyHash> children_;
  std::uint32_t next_ = kRoot + 1;
};

// The components of a '/'-separated path, as views into it.
std::vector<std::string_view> components_of(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The lengths of the proper prefixes of a '/'-separated path: "a", "a/b" for "a/b/c".
std::vector<std::size_t> prefix_lengths(std::string_view p) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/') out.push_back(i);
  }
  return out;
}

// Why an item name or id that would put a folder named .git (in any spelling git or Windows reads as
// it) into the staging folder or the target cannot be used; nothing when it can.
std::optional<std::string_view> git_dir_in_name(const Item& item) {
  if (paths::is_git_dir_spelling(item.id)) return "item skipped: the item id is a spelling of .git";
  for (std::string_view c : components_of(item.name))
    if (paths::is_git_dir_spelling(c)) return "item skipped: '.git' component in the name";
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A link target that could point outside the folder it is restored into, or name a device or drive.
bool is_unsafe_link_target(const std::optional<std::string>& target) {
  if (!target || target->empty()) return true;
  const std::string_view t = *target;
  if (t.find('\0') != std::string_view::npos) return true;
  if (t.front() == '/' || t.front() == '\\') return true;
  if (t.size() > 1 && is_ascii_letter(t[0]) && t[1] == ':') return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '/' || t[i] == '\\') {
      if (t.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

TableKind table_kind_of(EntryKind k) {
  switch (k) {
    case EntryKind::File:
      return TableKind::File;
    case EntryKind::Folder:
      return TableKind::Folder;
    case EntryKind::Link:
      return TableKind::Link;
  }
  return TableKind::File;
}

// A node of the path table of one item.
struct PathNode {
  TableKind kind;
  std::string_view stored;  // the path as the entry that made the node writes it (into the manifest)
};

// A node of the tree of accepted item names.
struct NameNode {
  std::optional<std::size_t> ends_here;  // the accepted name that ends at this node
  std::size_t first_below = SIZE_MAX;    // the earliest accepted name at or below this node
};

class Checker {
 public:
  Checker(const manifest::Manifest& m) : m_(m) {}

  std::expected<StagingLayout, RestoreError> run(std::uint32_t stream_chunk_count) {
    if (m_.v != 1)
      return std::unexpected(
          RestoreError::invalid_manifest(fmt::format("unsupported manifest version {}", m_.v)));
    if (m_.data_chunks != stream_chunk_count) {
      return std::unexpected(RestoreError::invalid_manifest(fmt::format(
          "manifest data_chunks {} does not match the stream's {}", m_.data_chunks, stream_chunk_count)));
    }
    for (std::size_t i = 0; i < m_.items.size(); ++i) {
      if (auto r = check_item(i); !r) return std::unexpected(std::move(r.error()));
    }
    if (position_ != m_.archive_len) {
      return std::unexpected(RestoreError::invalid_manifest(fmt::format(
          "archive_len {} does not equal the total size of file entries {}", m_.archive_len, position_)));
    }
    return std::move(layout_);
  }

 private:
  std::expected<void, RestoreError> check_item(std::size_t i) {
    const Item& item = m_.items[i];
    const std::string& id = item.id;
    if (id.find('/') != std::string::npos)
      return std::unexpected(stage_unsafe_name_error(id, "item id is not a single path component"));
    if (id.find('\\') != std::string::npos || id.find(':') != std::string::npos)
      return std::unexpected(stage_unsafe_name_error(id, "item id contains a backslash or ':'"));
    if (auto reason = paths::check_stored_path(id))
      return std::unexpected(stage_unsafe_name_error(id, std::string(*reason)));
    if (auto reason = paths::check_windows_name(id))
      return std::unexpected(stage_unsafe_name_error(id, std::string(*reason)));
    if (!ids_.insert(text::lowercase(id)).second)
      return std::unexpected(RestoreError::invalid_manifest(fmt::format("duplicate item id {}", id)));
    if (auto reason = paths::check_stored_path(item.name))
      return std::unexpected(stage_unsafe_item_error(item, std::string(*reason)));
    if (utf16_units(item.name) > kMaxWindowsPathUnits)
      return std::unexpected(stage_unsafe_item_error(item, "name is longer than Windows allows"));

    bool item_skipped = false;
    if (paths::check_windows_name(item.name)) {
      layout_.skips.push_back({id, item.name, "item skipped: name not valid on Windows"});
      item_skipped = true;
    } else if (auto git_dir = git_dir_in_name(item)) {
      // A folder named .git makes the folder above it a repository with the backup's config, and git
      // runs what that config names (core.fsmonitor) at the next status there.
      layout_.skips.push_back({id, item.name, std::string(*git_dir)});
      item_skipped = true;
    } else {
      // An earlier name is equal to or nested with this one when it ends on this name's way down
      // the tree, or when this name ends where an earlier one goes on.
      const std::string& lower_name = lowered_names_.emplace_back(text::lowercase(item.name));
      const std::vector<std::string_view> components = components_of(lower_name);
      std::size_t clash = SIZE_MAX;
      std::uint32_t node = ComponentTree::kRoot;
      bool whole_way = true;
      for (std::string_view c : components) {
        const auto next = names_.child(node, c);
        if (!next) {
          whole_way = false;
          break;
        }
        node = *next;
        if (name_nodes_[node].ends_here) clash = std::min(clash, *name_nodes_[node].ends_here);
      }
      if (whole_way) clash = std::min(clash, name_nodes_[node].first_below);
      if (clash != SIZE_MAX) {
        return std::unexpected(RestoreError::invalid_manifest(fmt::format(
            "item names of {} and {} are equal or nested (case-insensitive)", id, *accepted_ids_[clash])));
      }
      const std::size_t index = accepted_ids_.size();
      accepted_ids_.push_back(&id);
      node = ComponentTree::kRoot;
      for (std::string_view c : components) {
        node = names_.add_child(node, c);
        if (node >= name_nodes_.size()) name_nodes_.resize(node + 1);
        name_nodes_[node].first_below = std::min(name_nodes_[node].first_below, index);
      }
      name_nodes_[node].ends_here = index;
    }

    table_.clear();
    path_nodes_.assign(1, PathNode{TableKind::ImplicitParent, {}});
    lowered_paths_.clear();
    for (std::size_t j = 0; j < item.entries.size(); ++j) {
      const Entry& entry = item.entries[j];
      if (auto r = check_entry_offsets(item, entry); !r) return r;
      if (item_skipped) {
        skip(i, j, item, entry);
        continue;
      }
      if (auto r = place_entry(i, j, item, entry); !r) return r;
    }
    return {};
  }

  // Made for every entry, also of a skipped item, so that the archive is cut the same either way.
  std::expected<void, RestoreError> check_entry_offsets(const Item& item, const Entry& entry) {
    if (auto reason = paths::check_stored_path(entry.p))
      return std::unexpected(stage_unsafe_path_error(item.id, entry, std::string(*reason)));
    if (utf16_units(entry.p) > kMaxWindowsPathUnits)
      return std::unexpected(stage_unsafe_path_error(item.id, entry, "path is longer than Windows allows"));
    if (entry.t != EntryKind::File) return {};
    if (!entry.size || !entry.off) {
      return std::unexpected(RestoreError::invalid_manifest(
          fmt::format("file entry {} of item {} lacks size or off", entry.p, item.id)));
    }
    if (*entry.off != position_) {
      return std::unexpected(RestoreError::invalid_manifest(
          fmt::format("file entry {} of item {} has off {} but the stream position is {}", entry.p, item.id,
                      *entry.off, position_)));
    }
    if (*entry.size > UINT64_MAX - *entry.off) return std::unexpected(archive_size_overflow_error());
    position_ = *entry.off + *entry.size;
    return {};
  }

  void skip(std::size_t i, std::size_t j, const Item& item, const Entry& entry) {
    layout_.skipped.push_back({item.id, entry.p});
    layout_.skipped_index.emplace(i, j);
  }

  std::expected<void, RestoreError> place_entry(std::size_t i, std::size_t j, const Item& item,
                                                const Entry& entry) {
    const std::string& lower = lowered_paths_.emplace_back(text::lowercase(entry.p));
    // Lower-casing may change byte lengths but never a '/', and its context rules (final sigma) do
    // not reach across one: the k-th component of the lowered path is the lowered k-th component.
    const std::vector<std::string_view> components = components_of(lower);
    std::optional<std::string> reason;

    std::uint32_t node = ComponentTree::kRoot;
    bool ancestors_known = true;
    for (std::size_t k = 0; k + 1 < components.size(); ++k) {
      // Every proper prefix of a path in the table is there too: past a missing one, none is.
      const auto next = table_.child(node, components[k]);
      if (!next) {
        ancestors_known = false;
        break;
      }
      node = *next;
      const PathNode& found = path_nodes_[node];
      if (found.kind == TableKind::File) {
        reason = fmt::format("lies under file {}", found.stored);
      } else if (found.kind == TableKind::Link) {
        return std::unexpected(
            stage_path_collision_error(item, entry, fmt::format("lies under link {}", found.stored)));
      }
    }

    const std::optional<std::uint32_t> self =
        ancestors_known ? table_.child(node, components.back()) : std::nullopt;
    bool over_implicit_parent = false;
    if (self) {
      const PathNode& found = path_nodes_[*self];
      if (found.stored != entry.p) {
        reason = fmt::format("case-insensitive collision with {}", found.stored);
      } else if (found.kind != TableKind::ImplicitParent) {
        return std::unexpected(stage_path_collision_error(item, entry, "duplicate entry"));
      } else if (entry.t == EntryKind::File) {
        reason = "file where a directory is needed";
      } else if (entry.t == EntryKind::Link) {
        return std::unexpected(stage_path_collision_error(item, entry, "a link with entries beneath it"));
      } else {
        over_implicit_parent = true;
      }
    }

    if (auto windows = paths::check_windows_name(entry.p)) reason = std::string(*windows);
    if (entry.t == EntryKind::Link && is_unsafe_link_target(entry.target))
      reason = "link not restored: unsafe target";

    if (reason) {
      lowered_paths_.pop_back();  // nothing refers to it
      skip(i, j, item, entry);
      layout_.skips.push_back({item.id, entry.p, std::move(*reason)});
      return {};
    }

    if (over_implicit_parent) {
      path_nodes_[*self].kind = TableKind::Folder;
    } else {
      const std::string_view stored = entry.p;
      const std::vector<std::size_t> stored_lengths = prefix_lengths(stored);
      node = ComponentTree::kRoot;
      for (std::size_t k = 0; k < components.size(); ++k) {
        node = table_.add_child(node, components[k]);
        if (node < path_nodes_.size()) continue;  // there already: its first spelling stays
        const bool last = k + 1 == components.size();
        path_nodes_.push_back(last ? PathNode{table_kind_of(entry.t), stored}
                                   : PathNode{TableKind::ImplicitParent, stored.substr(0, stored_lengths[k])});
      }
    }
    if (entry.t == EntryKind::Link) {
      layout_.skips.push_back(
          {item.id, entry.p,
           fmt::format("symlink not restored in staging (target {})", entry.target.value_or(""))});
    }
    return {};
  }

  const manifest::Manifest& m_;
  StagingLayout layout_;
  std::unordered_set<std::string> ids_;
  std::uint64_t position_ = 0;
  // Accepted item names: their lower-case texts (which the tree's components view), the tree, what
  // each of its nodes knows, and the ids in acceptance order.
  std::deque<std::string> lowered_names_;
  ComponentTree names_;
  std::vector<NameNode> name_nodes_ = std::vector<NameNode>(1);
  std::vector<const std::string*> accepted_ids_;
  // The path table of the current item, likewise.
  std::deque<std::string> lowered_paths_;
  ComponentTree table_;
  std::vector<PathNode> path_nodes_;
};

}  // namespace

std::expected<StagingLayout, RestoreError> validate_and_lay_out_staging(const manifest::Manifest& manifest,
                                                                        std::uint32_t stream_chunk_count) {
  return Checker(manifest).run(stream_chunk_count);
}

}  // namespace carrivo::restore::stage
