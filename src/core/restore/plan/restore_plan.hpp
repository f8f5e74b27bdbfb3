// The restore plan: where every file, folder and link of a staged backup goes on this PC and what the
// apply will do with it, decided by looking at the disk (contents compared by SHA-256) without
// changing anything.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/message.hpp"

#include "core/manifest/manifest.hpp"
#include "core/restore/stage/stage_backup.hpp"
#include "platform/fs.hpp"
#include "platform/io_error.hpp"

namespace carrivo::restore::plan {

using manifest::EntryKind;

enum class ActionKind { Create, Identical, Overwrite, NotRestored };

// What the apply does with one entry. Only NotRestored carries a reason.
struct PlanAction {
  ActionKind kind = ActionKind::Create;
  std::string reason;  // NotRestored only

  static PlanAction create() { return {ActionKind::Create, {}}; }
  static PlanAction identical() { return {ActionKind::Identical, {}}; }
  static PlanAction overwrite() { return {ActionKind::Overwrite, {}}; }
  static PlanAction not_restored(std::string why) { return {ActionKind::NotRestored, std::move(why)}; }

  bool is(ActionKind k) const { return kind == k; }
  // Same variant; NotRestored actions are of one kind whatever their reasons.
  bool same_kind(const PlanAction& other) const { return kind == other.kind; }
  bool operator==(const PlanAction&) const = default;
};

struct PlanItem {
  std::string id;
  std::string name;
  bool secret = false;
};

// What the entries of one item share: a plan holds it once per item, not once per entry.
struct EntryItem {
  std::string id;
  std::string name;
  platform::fs::CompactPath base;         // the target folder, or the item's real folder
  platform::fs::CompactPath staged_root;  // the item's folder in the staging folder; empty for none
};

// An item's files lie below its folder in the staging folder by their stored paths: the stored
// path `stored` (a file or a folder, '/'-separated, not empty) below `item_root`.
platform::fs::Path staged_path_of(const platform::fs::Path& item_root, std::string_view stored);

std::shared_ptr<const EntryItem> make_entry_item(std::string id, std::string name,
                                                 platform::fs::CompactPath base = {},
                                                 platform::fs::CompactPath staged_root = {});

// A text that most entries lack, held as one pointer instead of a whole string.
class OptionalText {
 public:
  OptionalText() = default;
  OptionalText(std::nullopt_t) {}  // NOLINT: stands in for an optional
  OptionalText(std::string s) : text_(std::make_unique<std::string>(std::move(s))) {}  // NOLINT
  OptionalText(const char* s) : OptionalText(std::string(s)) {}                        // NOLINT
  OptionalText(std::optional<std::string> s) {                                         // NOLINT
    if (s) text_ = std::make_unique<std::string>(std::move(*s));
  }
  OptionalText(const OptionalText& o) : text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(const OptionalText& o) {
    if (this != &o) text_ = o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr;
    return *this;
  }
  OptionalText& operator=(OptionalText&&) noexcept = default;

  explicit operator bool() const { return text_ != nullptr; }
  bool has_value() const { return text_ != nullptr; }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  std::string value_or(std::string_view fallback) const { return text_ ? *text_ : std::string(fallback); }
  void reset() { text_.reset(); }
  friend bool operator==(const OptionalText& a, const OptionalText& b) {
    return a.text_ ? (b.text_ && *a.text_ == *b.text_) : !b.text_;
  }

 private:
  std::unique_ptr<std::string> text_;
};

struct PlanEntry {
  std::shared_ptr<const EntryItem> item;
  std::string stored_path;
  // The full path the entry is written to, as its text alone: a plan has an entry per file of the
  // backup.
  platform::fs::CompactPath destination;
  PlanAction action;
  OptionalText link_target;
  OptionalText note;
  std::optional<std::uint32_t> mode;
  std::optional<std::int64_t> mtime;
  std::uint64_t size = 0;  // file entries only
  EntryKind kind = EntryKind::File;
  // The place of RestorePlan::real_places (counted from 1) that an entry of an item outside
  // `redirected` lands on; 0 for none.
  std::uint8_t real_place = 0;

  const std::string& item_id() const { return item_record().id; }
  const std::string& item_name() const { return item_record().name; }
  const platform::fs::CompactPath& base() const { return item_record().base; }
  // The entry's file in the staging folder: none for links, for entries that are not restored and
  // for an item with no staging folder.
  std::optional<platform::fs::Path> staged() const;

 private:
  const EntryItem& item_record() const;
};

// A place on this PC that a configuration group or history keeps: its whole folder, or one file of
// a group kept in the home folder itself.
struct RealPlace {
  std::string group;  // the group id ("ssh", "git", ...)
  platform::fs::Path path;
};

struct RestorePlan {
  platform::fs::Path target;
  bool target_exists = false;
  std::vector<PlanItem> items;
  std::vector<PlanEntry> entries;
  std::vector<std::string> warnings;
  std::set<std::string> redirected;
  // The places that entries of other items land on (a folder named .ssh restored into the home
  // folder): those entries are written at a real location too.
  std::vector<RealPlace> real_places;

  bool is_redirected(std::string_view item_name) const { return redirected.contains(std::string(item_name)); }
  // Written at a real location: an entry of a redirected item, or one that lands on a real place.
  bool at_real_location(const PlanEntry& e) const { return e.real_place != 0 || is_redirected(e.item_name()); }
  const RealPlace* real_place_of(const PlanEntry& e) const {
    if (e.real_place == 0 || e.real_place > real_places.size()) return nullptr;
    return real_places.data() + (e.real_place - 1);
  }
};

class PlanError {
 public:
  struct TargetNotDir {
    platform::fs::Path path;
  };
  struct TargetIsLink {
    platform::fs::Path path;
  };
  struct UnsafePath {
    std::string item;
    std::string path;
  };
  struct Io {
    platform::fs::Path path;
    platform::IoError source;
  };
  using Value = std::variant<TargetNotDir, TargetIsLink, UnsafePath, Io>;

  PlanError(Value v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant
  const Value& value() const { return value_; }
  std::string message() const;
  // The system error of Io; none for the others.
  const platform::IoError* cause() const;

 private:
  Value value_;
};

// Io for `path` and its error.
PlanError plan_error(const platform::fs::Path& path, platform::IoError source);

// The target folder and the real folders of redirected items (RealLocations::locations). Takes the
// manifest's entries over as it goes: each item's entries are gone from `staged` once planned, so the
// plan and the parsed manifest are never held whole side by side.
std::expected<RestorePlan, PlanError> build_restore_plan(stage::StagedBackup& staged,
                                                         const platform::fs::Path& target,
                                                         const std::map<std::string, platform::fs::Path>& locations);

// The components of a '/'-separated item name or stored path; nothing (unusable here) when a
// component holds '\' or ':'; UnsafePath when a component is empty, ".", ".." or holds NUL.
std::expected<std::optional<std::vector<std::string>>, PlanError> split_stored_path(std::string_view item_id,
                                                                                     std::string_view text);

// SHA-256 of a file's contents, read in 64 KiB blocks.
platform::IoResult<std::array<std::uint8_t, 32>> hash_existing_file(const platform::fs::Path& path);

// The entries whose action is of the same kind as `action`, in plan order.
std::vector<const PlanEntry*> filter_entries_by_action(std::span<const PlanEntry> entries, const PlanAction& action);

}  // namespace carrivo::restore::plan
