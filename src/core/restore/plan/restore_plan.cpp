/*
 * Turns a staged backup and a target folder into plan entries, each with a destination and an
 * action, by inspecting the disk without changing it. The target is settled first, then each item
 * is placed and its entries are planned in manifest order. That order matters: a folder due to be
 * replaced is remembered and changes the decision for later entries below it. One Planner serves
 * all items, caching folder states and tracking which skip records were used, so that the rest can
 * become warnings at the end. Planning consumes the manifest's entries as it goes.
 */
#include "core/manifest/item_names.hpp"
#include "core/restore/plan/restore_plan.hpp"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/restore/plan/real_locations.hpp"

namespace carrivo::restore::plan {

namespace fs = platform::fs;

namespace {

std::string shown(const fs::Path& p) { return fs::path_to_utf8(p); }

// Merges several lambdas into one callable for std::visit, which then picks the overload by
// alternative. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

bool is_reparse(const fs::FileInfo& i) { return i.type == fs::EntryType::Link || i.reparse_tag != 0; }
// Narrower than is_reparse: a reparse point may carry a tag without the name surrogate bit, and
// then it does not stand for another path. compare_destination treats such a point by the entry's
// kind instead of comparing link targets.
bool is_name_surrogate(const fs::FileInfo& i) {
  return i.type == fs::EntryType::Link || (i.reparse_tag & fs::kReparseNameSurrogate) != 0;
}

// Lets link targets that differ only in the separator compare equal, such as "a\b" and "a/b".
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string cannot_inspect_note(const fs::Path& p, const platform::IoError& e) {
  return "cannot inspect: " + plan_error(p, e).message();
}

// The standard library has no hash for pairs. The factor makes the order of the two strings count.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>{}(p.first) * 31 + std::hash<std::string>{}(p.second);
  }
};

// Other is whatever exists without being a plain folder, including a folder with a reparse tag.
enum class FolderState { Missing, RealFolder, Other };

// Carries what must outlast a single entry: used skip records, folder states seen on disk and
// folders the plan will replace. It keeps a reference to the staged backup, which has to outlive
// it, and used_ runs parallel to staged.skips, so that list must not change length meanwhile.
class Planner {
 public:
  Planner(const stage::StagedBackup& staged) : staged_(staged), used_(staged.skips.size(), false) {
    for (const auto& s : staged.skipped) skipped_.emplace(s.item, s.path);
  }

  // The first record for (item, path), marked used; its reason.
  std::optional<std::string> take_skip(std::string_view item, std::string_view path) {
    for (std::size_t i = 0; i < staged_.skips.size(); ++i) {
      const auto& s = staged_.skips[i];
      if (s.item == item && s.path == path) {
        // Only the first match is marked. A second record for the same pair stays unused and can
        // still show up among the warnings.
        used_[i] = true;
        return s.reason;
      }
    }
    return std::nullopt;
  }
  // Unlike take_skip this marks nothing, so the caller can look a record up early and call
  // mark_used only if its reason is really used.
  std::optional<std::size_t> find_skip(std::string_view item, std::string_view path) const {
    for (std::size_t i = 0; i < staged_.skips.size(); ++i)
      if (staged_.skips[i].item == item && staged_.skips[i].path == path) return i;
    return std::nullopt;
  }

  bool skipped(const std::string& item, const std::string& path) const { return skipped_.contains({item, path}); }

  // Walks the folders between `base` and the destination's parent; decides the action when the
  // walk ends it (nothing when the destination is to be compared). A missing folder on the way
  // decides it too: nothing can be below it, so the entry is created.
  std::optional<std::pair<PlanAction, std::optional<std::string>>> walk_parents(const fs::Path& base,
                                                                                 const std::vector<std::string>& rel) {
    fs::Path::string_type cur = base.native();
    // The last component is the entry itself and is left to compare_destination. With {"a", "b",
    // "c"} the walk looks at a and a/b; with a single component it looks at nothing.
    for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
      // Adds a separator only where the text does not already end in one, so a base such as "/"
      // does not produce a doubled separator and a second spelling of the same folder.
      if (!cur.empty() && cur.back() != fs::Path::preferred_separator && cur.back() != '/')
        cur += fs::Path::preferred_separator;
      cur += fs::path_from_utf8(rel[i]).native();
      FolderState state;
      if (auto it = cache_.find(cur); it != cache_.end()) {
        state = it->second;
      } else {
        // Looks at the entry itself without following it, since a link on the way must be noticed.
        auto info = fs::symlink_status(fs::Path(cur));
        if (!info) {
          // A failed inspection returns before the cache is filled, so the next entry below this
          // folder asks the disk again.
          if (info.error().kind != platform::IoKind::NotFound)
            return std::pair{PlanAction::overwrite(), std::optional(cannot_inspect_note(fs::Path(cur), info.error()))};
          state = FolderState::Missing;
        } else {
          state = fs::is_real_folder(*info) && info->reparse_tag == 0 ? FolderState::RealFolder : FolderState::Other;
        }
        // The cache holds what is on disk, which planning does not alter. Planned replacements are
        // kept apart in replaced_.
        cache_.emplace(cur, state);
      }
      switch (state) {
        case FolderState::RealFolder: continue;
        case FolderState::Missing: return std::pair{PlanAction::create(), std::optional<std::string>()};
        case FolderState::Other:
          // An earlier folder entry will put a real folder here, so what lies below can be created
          // although the disk still shows a link or file.
          if (replaced_.contains(cur))
            return std::pair{PlanAction::create(), std::optional<std::string>("parent will be replaced")};
          // With no replacement planned, writing on would go through the link to some other
          // folder, or fail at a file.
          return std::pair{PlanAction::not_restored("path goes through a symlink or a file"),
                           std::optional<std::string>()};
      }
    }
    return std::nullopt;
  }

  // The text must be spelled just as walk_parents builds it. Otherwise the lookup misses and the
  // entries below the folder are refused instead of created.
  void will_replace(const fs::Path& folder) { replaced_.insert(folder.native()); }

  std::vector<std::string> unused_skip_warnings() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < staged_.skips.size(); ++i) {
      const auto& s = staged_.skips[i];
      // Records are told apart by the start of their reason, so this text has to match the wording
      // that staging uses.
      if (used_[i] || s.reason.starts_with("symlink not restored in staging")) continue;
      out.push_back(fmt::format("{}/{}: {}", s.item, s.path, s.reason));
    }
    return out;
  }

  void mark_used(std::size_t i) { used_[i] = true; }

 private:
  const stage::StagedBackup& staged_;
  std::vector<bool> used_;
  std::unordered_set<std::pair<std::string, std::string>, PairHash> skipped_;
  // Keyed by the path's text as the walk builds it (base, then one separator per component).
  std::unordered_map<fs::Path::string_type, FolderState> cache_;
  std::set<fs::Path::string_type> replaced_;
};

// `existing_is_reparse` tells whether what is at the destination is a link or other reparse point.
std::pair<PlanAction, std::optional<std::string>> compare_destination(const PlanEntry& e, bool& existing_is_reparse) {
  auto info = fs::symlink_status(e.destination);
  existing_is_reparse = info && is_reparse(*info);
  if (!info) {
    if (info.error().kind == platform::IoKind::NotFound) return {PlanAction::create(), std::nullopt};
    return {PlanAction::overwrite(), cannot_inspect_note(e.destination, info.error())};
  }
  // What is there stands for another path. It is identical only to a link entry with the same
  // target text; the targets are compared as text and not resolved. An unreadable link or an entry
  // without a target gives an overwrite.
  if (is_name_surrogate(*info)) {
    if (e.kind != EntryKind::Link || !e.link_target) return {PlanAction::overwrite(), std::nullopt};
    auto existing = fs::read_link(e.destination);
    if (existing && slashes(*existing) == slashes(*e.link_target)) return {PlanAction::identical(), std::nullopt};
    return {PlanAction::overwrite(), std::nullopt};
  }
  switch (e.kind) {
    case EntryKind::Folder:
      return {fs::is_real_folder(*info) && info->reparse_tag == 0 ? PlanAction::identical() : PlanAction::overwrite(),
              std::nullopt};
    case EntryKind::Link: return {PlanAction::overwrite(), std::nullopt};
    case EntryKind::File: break;
  }
  // Only a plain file is read: a FIFO or device at the destination would block or never end.
  if (info->reparse_tag != 0 || info->type != fs::EntryType::File || info->size != e.size)
    return {PlanAction::overwrite(), std::nullopt};
  // The sizes agree from here on, so only the contents can tell the files apart. If either one
  // cannot be read, the result is an overwrite with a note, never identical.
  const auto staged = e.staged();
  if (!staged) return {PlanAction::overwrite(), std::nullopt};
  auto staged_hash = hash_existing_file(*staged);
  if (!staged_hash) return {PlanAction::overwrite(), cannot_inspect_note(*staged, staged_hash.error())};
  auto dest_hash = hash_existing_file(e.destination);
  if (!dest_hash) return {PlanAction::overwrite(), cannot_inspect_note(e.destination, dest_hash.error())};
  return {*staged_hash == *dest_hash ? PlanAction::identical() : PlanAction::overwrite(), std::nullopt};
}

// Flattens a path into one file name: item "i2" with path "a:b/c" becomes "i2-a_b_c". The id in
// front tells the items apart, as they share one _invalid_ folder below the same base.
std::string invalid_name(std::string_view item_id, std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/' || c == ':' || c == '\\') c = '_';
  return fmt::format("{}-{}", item_id, p);
}

// place_item combines this with the manifest's own flag, so these groups and every history count
// as secret even when the flag is not set.
bool is_secret_name(std::string_view name) {
  const auto group = manifest::config_group_of(name);
  return (group && (*group == "ssh" || *group == "claude" || *group == "codex")) ||
         manifest::history_tool_of(name).has_value();
}


std::expected<void, PlanError> settle_target(RestorePlan& plan, const fs::Path& target) {
  plan.target = target;
  auto info = fs::symlink_status(target);
  if (!info) {
    if (info.error().kind != platform::IoKind::NotFound)
      return std::unexpected(plan_error(target, info.error()));
    // A missing target is no error; the plan just records that it does not exist yet.
    plan.target_exists = false;
  } else if (is_reparse(*info)) {
    // Tested before the folder type, because a folder can carry a reparse tag as well and would
    // otherwise pass as a real one.
    return std::unexpected(PlanError(PlanError::TargetIsLink{target}));
  } else if (info->type == fs::EntryType::Folder) {
    plan.target_exists = true;
  } else {
    return std::unexpected(PlanError(PlanError::TargetNotDir{target}));
  }
  return {};
}

// Where an item's entries go: below its base, under the components of its name (none for an item
// restored to its real location), or below _invalid_ when its name cannot be a path here.
struct ItemPlacement {
  // One record shared by all entries of the item, so its id, name and folders are held once.
  std::shared_ptr<const EntryItem> record;
  fs::Path base;
  std::vector<std::string> comps;
  bool unusable = false;
  std::optional<std::string> location_problem;
  // Index into the staged skips of a record that concerns the item as a whole.
  std::optional<std::size_t> item_skip;
};

std::expected<ItemPlacement, PlanError> place_item(RestorePlan& plan, const manifest::Item& item,
                                                   const stage::StagedBackup& staged,
                                                   const std::map<std::string, fs::Path>& locations,
                                                   const Planner& planner) {
  plan.items.push_back(PlanItem{item.id, item.name, item.secret || is_secret_name(item.name)});
  ItemPlacement out;
  out.base = plan.target;
  if (auto loc = locations.find(item.name); loc != locations.end()) {
    // A problem here is kept instead of returned: the item's entries become not restored while the
    // other items are planned as usual.
    out.location_problem = check_real_location(loc->second);
    plan.redirected.insert(item.name);
    plan.warnings.push_back(
        fmt::format("{} is restored to its real location: {}", item.name, shown(loc->second)));
    // The components stay empty, so an entry "x/y" of a redirected item goes to x/y right below
    // the real folder, without the item's name in between.
    out.base = loc->second;
  } else {
    auto split = split_stored_path(item.id, item.name);
    if (!split) return std::unexpected(split.error());
    if (!*split)
      out.unusable = true;
    else
      out.comps = std::move(**split);
  }
  // A record for the whole item carries the item's name where others carry an entry's path. It is
  // marked only once plan_entry uses its reason.
  out.item_skip = planner.find_skip(item.id, item.name);
  out.record = make_entry_item(item.id, item.name, out.base, staged.folder / fs::path_from_utf8(item.id));
  return out;
}

// Decides what the apply does with an entry that can be written: by the folders on its way, else
// by what is at its destination.
void decide_by_disk(Planner& planner, const ItemPlacement& item, const std::vector<std::string>& rel,
                    PlanEntry& e) {
  auto walked = planner.walk_parents(item.base, rel);
  bool existing_is_reparse = false;
  // The destination is compared only if the walk found real folders all the way; otherwise the
  // walk's own answer stands.
  auto [action, note] = walked ? std::move(*walked) : compare_destination(e, existing_is_reparse);
  e.action = std::move(action);
  e.note = std::move(note);
  // An overwrite that already has a note comes from a failed inspection or read. Its note is kept,
  // and the folder is not announced as replaced.
  if (e.action.is(ActionKind::Overwrite) && !e.note) {
    // If a file sits where the folder "sub" belongs, this makes a later "sub/a.txt" a create
    // instead of a refusal, which is why a folder must be planned before what it holds.
    if (e.kind == EntryKind::Folder) planner.will_replace(e.destination);
    if (existing_is_reparse)
      e.note = "existing item is a symbolic link; it will be renamed to .bak and replaced";
  }
}

// One manifest entry made a plan entry; its texts are moved over, not copied.
std::expected<PlanEntry, PlanError> plan_entry(Planner& planner, const ItemPlacement& item,
                                               manifest::Entry&& me,
                                               const std::vector<stage::StagingSkip>& skips) {
  const std::string& item_id = item.record->id;
  // Must run before the path text is moved into the entry. An unsafe path ends the whole plan,
  // while one that is merely unusable here affects this entry alone.
  auto split = split_stored_path(item_id, me.p);
  if (!split) return std::unexpected(split.error());
  const bool unusable = item.unusable || !*split;
  PlanEntry e;
  e.item = item.record;
  e.stored_path = std::move(me.p);
  e.kind = me.t;
  std::vector<std::string> rel;
  if (unusable) {
    // Such an entry still needs a destination for the plan, but the branch below always makes it
    // not restored.
    e.destination = item.base / "_invalid_" / fs::path_from_utf8(invalid_name(item_id, e.stored_path));
  } else {
    rel = item.comps;
    rel.insert(rel.end(), std::make_move_iterator((*split)->begin()),
               std::make_move_iterator((*split)->end()));
    fs::Path destination = item.base;
    for (const auto& c : rel) destination /= fs::path_from_utf8(c);
    e.destination = destination;
  }
  e.size = me.t == EntryKind::File ? me.size.value_or(0) : 0;
  e.mode = me.mode;
  e.mtime = me.mtime;
  e.link_target = std::move(me.target);

  // A bad location outranks the skip records. They are not consulted here, so they stay unused and
  // can appear as warnings.
  if (!unusable && item.location_problem) {
    e.action =
        PlanAction::not_restored(fmt::format("restore location is not safe: {}", *item.location_problem));
  } else if (unusable || planner.skipped(item_id, e.stored_path)) {
    // The entry's own record comes first, then the one for the whole item, then a general text.
    std::optional<std::string> reason = planner.take_skip(item_id, e.stored_path);
    if (!reason && item.item_skip) {
      reason = skips[*item.item_skip].reason;
      planner.mark_used(*item.item_skip);
    }
    e.action = PlanAction::not_restored(reason.value_or("not restorable on this system"));
  } else {
    decide_by_disk(planner, item, rel, e);
  }
  return e;
}

}  // namespace

// Does not check the components: a ".." would be appended as it is. The text should have passed
// split_stored_path first.
fs::Path staged_path_of(const fs::Path& item_root, std::string_view stored) {
  fs::Path s = item_root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = stored.find('/', start);
    s /= fs::path_from_utf8(
        stored.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return s;
}

std::string PlanError::message() const {
  return std::visit(
      Overload{
          [](const TargetNotDir& e) { return fmt::format("the target {} exists but is not a folder", shown(e.path)); },
          [](const TargetIsLink& e) {
            return fmt::format("the target {} is a symbolic link or junction; choose a real folder, not a link",
                               shown(e.path));
          },
          [](const UnsafePath& e) { return fmt::format("unsafe path in item {}: {}", e.item, e.path); },
          [](const Io& e) { return fmt::format("cannot inspect {}: {}", shown(e.path), platform::system_text(e.source)); },
      },
      value_);
}

// The pointer refers into this error and is valid only as long as it lives. It is null for errors
// that no failed disk access caused.
const platform::IoError* PlanError::cause() const {
  if (auto* io = std::get_if<Io>(&value_)) return &io->source;
  return nullptr;
}

PlanError plan_error(const fs::Path& path, platform::IoError source) {
  return PlanError(PlanError::Io{path, std::move(source)});
}

// Has three outcomes. "a/b" gives its components. "/a", "a//b", "a/" and "a/../b" are errors,
// because an empty or dot component could change where the path leads. "a:b" or a name with a
// backslash gives an empty optional: harmless in form, but not usable as a path here.
std::expected<std::optional<std::vector<std::string>>, PlanError> split_stored_path(std::string_view item_id,
                                                                                     std::string_view text) {
  std::vector<std::string> comps;
  bool unusable = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view c = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty() || c == "." || c == ".." || c.find('\0') != std::string_view::npos)
      return std::unexpected(PlanError(PlanError::UnsafePath{std::string(item_id), std::string(text)}));
    // The loop goes on after this, so that "a:b/../c" is still reported as unsafe and not just as
    // unusable.
    if (c.find('\\') != std::string_view::npos || c.find(':') != std::string_view::npos) unusable = true;
    comps.emplace_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (unusable) return std::optional<std::vector<std::string>>();
  return std::optional(std::move(comps));
}

// Reads in pieces of 64 KiB, so memory use does not grow with the file. A read of 0 bytes is the
// end; a failure midway returns the error and no partial hash.
platform::IoResult<std::array<std::uint8_t, 32>> hash_existing_file(const fs::Path& path) {
  auto f = fs::File::open(path, fs::OpenMode::Read);
  if (!f) return std::unexpected(f.error());
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = f->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    crypto_hash_sha256_update(&st, buf.data(), *n);
  }
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

// The result points into the caller's entries and becomes invalid when they are moved or freed.
std::vector<const PlanEntry*> filter_entries_by_action(std::span<const PlanEntry> entries, const PlanAction& action) {
  std::vector<const PlanEntry*> out;
  for (const auto& e : entries)
    if (e.action.same_kind(action)) out.push_back(&e);
  return out;
}

// Takes the staged backup by mutable reference because the entries' texts are moved out and their
// lists freed. After a failure the manifest may be partly consumed, so a second plan needs a
// freshly staged backup.
std::expected<RestorePlan, PlanError> build_restore_plan(stage::StagedBackup& staged, const fs::Path& target,
                                                         const std::map<std::string, fs::Path>& locations) {
  RestorePlan plan;
  if (auto settled = settle_target(plan, target); !settled)
    return std::unexpected(std::move(settled.error()));

  // One allocation for all entries: growing by doubling would hold two copies at once.
  std::size_t entry_count = 0;
  for (const auto& item : staged.manifest.items) entry_count += item.entries.size();
  plan.entries.reserve(entry_count);
  plan.items.reserve(staged.manifest.items.size());

  Planner planner(staged);
  for (auto& item : staged.manifest.items) {
    auto placed = place_item(plan, item, staged, locations, planner);
    if (!placed) return std::unexpected(std::move(placed.error()));
    for (auto& me : item.entries) {
      auto e = plan_entry(planner, *placed, std::move(me), staged.skips);
      if (!e) return std::unexpected(std::move(e.error()));
      plan.entries.push_back(std::move(*e));
    }
    // Planned: what is left of the item's entries is of no further use.
    std::vector<manifest::Entry>().swap(item.entries);
  }
  // Has to wait until all items are planned, since each entry may still mark a record as used.
  for (auto& w : planner.unused_skip_warnings()) plan.warnings.push_back(std::move(w));
  // Only the entry lists were emptied above, so the names and warnings of the items can still be
  // read.
  for (const auto& item : staged.manifest.items)
    for (const auto& w : item.warnings) plan.warnings.push_back(fmt::format("{}: {}", item.name, w));
  return plan;
}

std::shared_ptr<const EntryItem> make_entry_item(std::string id, std::string name, fs::CompactPath base,
                                                 fs::CompactPath staged_root) {
  return std::make_shared<const EntryItem>(
      EntryItem{std::move(id), std::move(name), std::move(base), std::move(staged_root)});
}

const EntryItem& PlanEntry::item_record() const {
  // Stands in for an entry without an item, so the returned reference is valid in that case too.
  static const EntryItem none;
  return item ? *item : none;
}

// Folders get a path as well as files. Because the action is consulted, an entry stops having a
// staged path once it is marked not restored.
std::optional<fs::Path> PlanEntry::staged() const {
  if (kind == EntryKind::Link || action.is(ActionKind::NotRestored) || !item || item->staged_root.empty())
    return std::nullopt;
  return staged_path_of(item->staged_root, stored_path);
}

}  // namespace carrivo::restore::plan
