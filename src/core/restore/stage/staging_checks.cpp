#include "core/restore/stage/staging_checks.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/paths/stored_path.hpp"
#include "core/text/text.hpp"

namespace carrivo::restore::stage {

namespace {

using manifest::Entry;
using manifest::EntryKind;
using manifest::Item;

enum class TableKind { ImplicitParent, Folder, File, Link };

struct TableEntry {
  std::string stored;  // the path as the entry writes it
  TableKind kind;
};

// The lengths of the proper prefixes of a '/'-separated path: "a", "a/b" for "a/b/c".
std::vector<std::size_t> prefix_lengths(std::string_view p) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/') out.push_back(i);
  }
  return out;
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

struct AcceptedName {
  const std::string* id;
  std::vector<std::string> components;  // lower case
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

    bool item_skipped = false;
    if (paths::check_windows_name(item.name)) {
      layout_.skips.push_back({id, item.name, "item skipped: name not valid on Windows"});
      item_skipped = true;
    } else {
      AcceptedName accepted{&id, {}};
      const std::string lower_name = text::lowercase(item.name);
      for (std::string_view c : paths::split_stored_path(lower_name)) accepted.components.emplace_back(c);
      for (const AcceptedName& earlier : accepted_) {
        const std::size_t n = std::min(earlier.components.size(), accepted.components.size());
        if (std::equal(accepted.components.begin(),
                       accepted.components.begin() + static_cast<std::ptrdiff_t>(n),
                       earlier.components.begin())) {
          return std::unexpected(RestoreError::invalid_manifest(fmt::format(
              "item names of {} and {} are equal or nested (case-insensitive)", id, *earlier.id)));
        }
      }
      accepted_.push_back(std::move(accepted));
    }

    table_.clear();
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
    const std::string lower = text::lowercase(entry.p);
    std::optional<std::string> reason;

    for (std::size_t len : prefix_lengths(lower)) {
      auto found = table_.find(lower.substr(0, len));
      if (found == table_.end()) continue;
      if (found->second.kind == TableKind::File) {
        reason = fmt::format("lies under file {}", found->second.stored);
      } else if (found->second.kind == TableKind::Link) {
        return std::unexpected(
            stage_path_collision_error(item, entry, fmt::format("lies under link {}", found->second.stored)));
      }
    }

    const auto self = table_.find(lower);
    bool over_implicit_parent = false;
    if (self != table_.end()) {
      if (self->second.stored != entry.p) {
        reason = fmt::format("case-insensitive collision with {}", self->second.stored);
      } else if (self->second.kind != TableKind::ImplicitParent) {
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
      skip(i, j, item, entry);
      layout_.skips.push_back({item.id, entry.p, std::move(*reason)});
      return {};
    }

    if (over_implicit_parent) {
      self->second.kind = TableKind::Folder;
    } else {
      table_.emplace(lower, TableEntry{entry.p, table_kind_of(entry.t)});
    }
    // Lower-casing may change byte lengths but never a '/', and its context rules (final sigma) do
    // not reach across one: the k-th prefix of the lowered path is the lowered k-th prefix.
    const std::vector<std::size_t> stored_lengths = prefix_lengths(entry.p);
    const std::vector<std::size_t> lower_lengths = prefix_lengths(lower);
    for (std::size_t k = 0; k < lower_lengths.size(); ++k) {
      table_.try_emplace(lower.substr(0, lower_lengths[k]),
                         TableEntry{entry.p.substr(0, stored_lengths[k]), TableKind::ImplicitParent});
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
  std::vector<AcceptedName> accepted_;
  std::uint64_t position_ = 0;
  std::unordered_map<std::string, TableEntry> table_;
};

}  // namespace

std::expected<StagingLayout, RestoreError> validate_and_lay_out_staging(const manifest::Manifest& manifest,
                                                                        std::uint32_t stream_chunk_count) {
  return Checker(manifest).run(stream_chunk_count);
}

}  // namespace carrivo::restore::stage
