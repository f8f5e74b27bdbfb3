#include "core/restore/apply/apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/paths/paths.hpp"
#include "core/restore/apply/backup_names.hpp"
#include "core/restore/apply/emptied_folder_sweep.hpp"
#include "core/restore/apply/links.hpp"
#include "core/restore/apply/seals_ahead.hpp"
#include "core/restore/apply/write_file.hpp"
#include "core/restore/apply/write_file_steps.hpp"
#include "core/restore/plan/real_locations.hpp"
#include "core/time/time.hpp"
#include "core/text/text.hpp"

namespace carrivo::restore::apply {

namespace fs = platform::fs;
using plan::ActionKind;
using plan::EntryKind;
using plan::PlanEntry;
using plan::RestorePlan;

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string shown(const fs::Path& p) { return fs::path_to_utf8(p); }

// A destination's text with one kind of separator, for cheap comparisons of many paths that were
// built the same way.
using PathKey = fs::Path::string_type;
constexpr fs::Path::value_type kSeparator = fs::Path::preferred_separator;
PathKey key_of(const fs::Path::string_type& text) {
  PathKey k = text;
  if constexpr (kSeparator != '/') std::replace(k.begin(), k.end(), fs::Path::value_type('/'), kSeparator);
  return k;
}
PathKey key_of(const fs::Path& p) { return key_of(p.native()); }
// A plan's destinations are text: their keys are taken without building a path of each, which
// splits it into parts (an allocation per part) for every file of a restore.
PathKey key_of(const fs::CompactPath& p) { return key_of(p.native()); }
// The key of a destination's folder, as key_of(p.parent_path()) gives it. Near a root, where the
// folder's text keeps its separator, the path itself decides.
PathKey parent_key_of(const fs::CompactPath& p) {
  PathKey k = key_of(p);
  std::size_t cut = k.find_last_of(kSeparator);
  while (cut != PathKey::npos && cut > 0 && k[cut - 1] == kSeparator) --cut;
  if (cut == PathKey::npos || cut <= 3 || cut + 1 >= k.size()) return key_of(p.parent_path());
  k.resize(cut);
  return k;
}

bool is_reparse(const fs::FileInfo& i) { return i.type == fs::EntryType::Link || i.reparse_tag != 0; }
bool real_folder(const fs::FileInfo& i) { return i.type == fs::EntryType::Folder && i.reparse_tag == 0; }

// `path` equals `folder` or lies below it, component by component.
bool at_or_below(const fs::Path& path, const fs::Path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

bool contained(const fs::Path& destination, const fs::Path& base) {
  for (const auto& c : destination)
    if (c == "..") return false;
  return at_or_below(destination, base) && !paths::same_path(destination, base);
}

// Up to this many written files wait for their flush at once, each holding its temporary file open;
// the flushes run on the platform's flush workers while the next files are copied. A quarter of the
// process's open-file limit, so that the staged files and everything else still open.
std::size_t flush_window() { return std::clamp<std::size_t>(fs::open_file_limit() / 4, 16, 1024); }
constexpr unsigned kFlushWorkers = 16;
// Sealed files hold nothing open and wait for one volume flush each; this many at most, so that the
// report's parts waiting in plan order stay small.
constexpr std::size_t kSealedWindow = 4096;

// Staged files are sealed ahead of the moves on this many workers, at most this many ahead, where a
// plan has this many files at least.
constexpr unsigned kSealWorkers = 4;
constexpr std::size_t kSealAhead = 1024;
constexpr std::size_t kSealAheadFrom = 64;

// What one entry adds to the report. Entries of the file pass may finish later than they started
// (their flush overlaps the next files); their results are merged strictly in plan order.
struct EntryResult {
  ApplyReport part;
  bool stop = false;
};

struct Pending {
  PreparedFile file;
  fs::BackgroundFlush::Ticket ticket = 0;
  std::optional<fs::Path> backup;
  // Set instead of `file` for a staged file that moves straight to its name.
  std::optional<SealedFile> sealed;
  std::uint64_t seal_seq = 0;  // it is durable once a flush of its volume covers this number
};

// A flush of the staging volume running behind the apply, covering every file sealed before it
// began.
struct VolumeFlush {
  std::future<bool> done;
  std::uint64_t covers = 0;
};

struct Slot {
  std::size_t index = 0;
  EntryResult result;
  std::unique_ptr<Pending> pending;  // a file still to be flushed and moved into place
};

class Applier {
 public:
  Applier(const RestorePlan& plan, const ApplyOptions& options, std::string stamp)
      : plan_(plan), options_(options), stamp_(std::move(stamp)) {
    entries_total_ = plan.entries.size();
    for (const auto& e : plan.entries)
      if (e.kind == EntryKind::File && (e.action.is(ActionKind::Create) || e.action.is(ActionKind::Overwrite)))
        bytes_total_ += e.size;
  }

  ApplyReport run() {
    if (options_.move_staged && options_.move_straight) start_early_flush();
    for (EntryKind pass : {EntryKind::Folder, EntryKind::File, EntryKind::Link}) {
      if (pass == EntryKind::File && options_.move_staged && options_.move_straight) start_sealing_ahead();
      for (std::size_t i = 0; i < plan_.entries.size() && !stop_; ++i) {
        const PlanEntry& e = plan_.entries[i];
        if (e.kind != pass) continue;
        if (is_cancelled(options_.cancel)) {
          drain(queue_.size());
          if (!stop_) report_.interrupted = true;
          stop_ = true;
          break;
        }
        if (must_wait_for_pending(e)) drain(queue_.size());
        if (stop_) break;
        Slot slot = process(i);
        const bool stops_now = slot.result.stop;
        queue_.push_back(std::move(slot));
        if (stops_now)
          drain(queue_.size());
        else
          drain_to_limits();
        drain_finished_head();
      }
      drain(queue_.size());
      if (stop_) break;
    }
    seals_.reset();
    if (stop_)
      sweep_.drop_queue();
    else
      offer_swept_folder();
    flush_moved_volumes();
    sweep_.finish();
    return std::move(report_);
  }

 private:
  // A later entry that writes where a waiting file goes, into it, or above it waits for it first,
  // so that it meets the disk exactly as it would after that file.
  bool must_wait_for_pending(const PlanEntry& e) const {
    if (pending_destinations_.empty()) return false;
    const PathKey d = key_of(e.destination);
    // The entry itself and every folder above it, as prefixes of its text.
    for (std::size_t end = d.size(); end > 0;) {
      if (pending_destinations_.contains(d.substr(0, end))) return true;
      const std::size_t sep = d.find_last_of(kSeparator, end - 1);
      if (sep == PathKey::npos || sep == 0) break;
      end = sep;
    }
    const PathKey below = d + kSeparator;
    auto it = pending_destinations_.lower_bound(below);
    return it != pending_destinations_.end() && it->starts_with(below);
  }

  // Temporary files held open for their flush, and sealed files waiting for theirs, each within
  // its limit.
  void drain_to_limits() {
    while (!queue_.empty() && (open_pending_ > window_ || queue_.size() > kSealedWindow)) {
      if (stopping()) {
        roll_back_rest();
        return;
      }
      commit_front();
    }
  }

  // A Ctrl-C also ends the moves of sealed files still waiting: thousands may, and each of them is
  // still in staging, which goes as a whole. Temporary files already written are finished.
  bool stopping() {
    const bool sealed_next = !queue_.empty() && queue_.front().pending && queue_.front().pending->sealed;
    if (!stop_ && sealed_next && is_cancelled(options_.cancel)) {
      report_.interrupted = true;
      stop_ = true;
    }
    return stop_;
  }

  void drain_finished_head() {
    while (!queue_.empty() && !queue_.front().pending && !stop_) commit_front();
  }

  // Completes and merges the first `n` slots (all when n is the queue's size).
  void drain(std::size_t n) {
    while (n-- > 0 && !queue_.empty()) {
      if (stopping()) {
        roll_back_rest();
        return;
      }
      commit_front();
    }
  }

  void commit_front() {
    Slot slot = std::move(queue_.front());
    queue_.pop_front();
    const PlanEntry& e = plan_.entries[slot.index];
    if (slot.pending) {
      Pending& p = *slot.pending;
      auto done = p.sealed ? move_sealed(p, e) : finish_pending_copy(p);
      if (done) {
        if (*done) slot.result.part.warnings.push_back(std::move(**done));
        slot.result.part.created.push_back(apply_entry_label(e));
        if (options_.move_staged) left_staging(e);
      } else {
        write_failed(slot.result, e, p.backup, std::move(done.error()), false);
      }
      pending_destinations_.erase(key_of(e.destination));
    }
    merge(std::move(slot.result));
    ++entries_done_;
    if (e.kind == EntryKind::File && (e.action.is(ActionKind::Create) || e.action.is(ActionKind::Overwrite)))
      bytes_done_ += e.size;
    if (options_.progress)
      options_.progress(ApplyProgress{apply_entry_label(e), entries_done_, entries_total_, bytes_done_, bytes_total_});
  }

  std::expected<std::optional<std::string>, EntryFailure> finish_pending_copy(Pending& p) {
    --open_pending_;
    const platform::IoStatus flushed = flusher_->wait(p.ticket);
    return finish_staged_file(p.file, flushed);
  }

  std::expected<std::optional<std::string>, EntryFailure> move_sealed(Pending& p, const PlanEntry& e) {
    const platform::IoStatus flushed = staged_flushed(p);
    platform::IoStatus moved;
    if (flushed) moved = fs::rename_no_replace(p.sealed->staged, p.sealed->destination);
    // Folders of one device that no rename crosses (two mounts of one file system): copied instead.
    if (!moved && moved.error().kind != platform::IoKind::AlreadyExists)
      return write_staged_file(plan_, options_.cancel, e);
    auto done = move_sealed_into_place(*p.sealed, flushed, moved);
    if (done) {
      const std::uint64_t volume = parent_volume(e.destination);
      if (!moved_volumes_.contains(volume)) moved_volumes_.emplace(volume, e.destination.parent_path());
    }
    return done;
  }

  // A staged file that went to its name may have emptied its folder in staging. The files of a
  // folder follow one another in the plan, so a folder is offered for removal once the files move on
  // from it; one that still holds anything stays for the removal of the staging folder. The folder
  // is told by the entry's text, and its path is built only when it is offered.
  void left_staging(const PlanEntry& e) {
    if (!e.item || e.item->staged_root.empty()) return;
    const std::string_view stored = e.stored_path;
    const std::size_t slash = stored.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view{} : stored.substr(0, slash);
    if (e.item.get() == sweep_item_ && folder == sweep_folder_) return;
    offer_swept_folder();
    sweep_item_ = e.item.get();
    sweep_folder_.assign(folder);
  }

  void offer_swept_folder() {
    if (!sweep_item_) return;
    const fs::Path top = sweep_item_->staged_root.path();
    sweep_.offer(sweep_folder_.empty() ? top : plan::staged_path_of(top, sweep_folder_), top);
    sweep_item_ = nullptr;
  }

  // The flush that makes a sealed file durable: the staging volume's, shared by every file sealed
  // before it; while these files move, the next one runs for the files sealed since. Where a volume
  // flush fails, which file met the error is only learnt file by file.
  platform::IoStatus staged_flushed(const Pending& p) {
    while (!staging_per_file_ && flushed_seq_ < p.seal_seq) {
      if (!staging_flush_) start_staging_flush();
      if (!staging_flush_) break;
      const bool ok = staging_flush_->done.get();
      const std::uint64_t covers = staging_flush_->covers;
      staging_flush_.reset();
      if (ok)
        flushed_seq_ = covers;
      else
        staging_per_file_ = true;
    }
    if (!staging_per_file_ && !staging_flush_ && sealed_seq_ > flushed_seq_) start_staging_flush();
    if (flushed_seq_ >= p.seal_seq) return {};
    auto f = fs::File::open(p.sealed->staged, fs::OpenMode::Read);
    if (!f) return std::unexpected(f.error());
    return f->sync();
  }

  // The staged files that the file pass may seal, sealed on workers ahead of it: the folders are
  // made by now, so a worker finds the volume of a file's destination as this thread will.
  void start_sealing_ahead() {
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < plan_.entries.size(); ++i) {
      const PlanEntry& e = plan_.entries[i];
      if (e.kind == EntryKind::File && (e.action.is(ActionKind::Create) || e.action.is(ActionKind::Overwrite)) &&
          e.item && !e.item->staged_root.empty())
        files.push_back(i);
    }
    if (files.size() < kSealAheadFrom) return;
    seals_ = std::make_unique<SealsAhead>(plan_, options_.cancel, std::move(files), kSealWorkers, kSealAhead);
  }

  // The folder that holds the items' folders in staging: the sweep leaves it alone, so it stays to
  // be opened for each flush of the staging volume.
  static fs::Path staging_run_folder(const PlanEntry& e) { return e.item->staged_root.parent_path(); }

  // The staged data leaves for the disk at once, while folders are made and files sealed: the first
  // move waits for it, as the files' flushes would.
  void start_early_flush() {
    for (const auto& e : plan_.entries) {
      if (e.kind != EntryKind::File || !(e.action.is(ActionKind::Create) || e.action.is(ActionKind::Overwrite)))
        continue;
      std::optional<fs::Path> staged = e.staged();
      if (!staged) continue;
      staging_folder_ = staging_run_folder(e);
      // A folder that cannot be opened leaves the choice to the first sealed file.
      if (!staging_flush_started(false)) staging_folder_.clear();
      return;
    }
  }

  void start_staging_flush() { (void)staging_flush_started(true); }

  // `needed`: files wait for this flush, and each is flushed on its own where it cannot be made.
  bool staging_flush_started(bool needed) {
    auto dir = fs::File::open(staging_folder_, fs::OpenMode::Read);
    if (!dir) {
      if (needed) staging_per_file_ = true;
      return false;
    }
    try {
      staging_flush_ = VolumeFlush{
          std::async(std::launch::async, [d = std::move(*dir)]() mutable { return d.sync_volume(); }),
          sealed_seq_};
    } catch (const std::system_error&) {
      if (needed) staging_per_file_ = true;  // no thread to flush on: each file is flushed as it moves
      return false;
    }
    return true;
  }

  // The new names, once, on every volume that received files moved straight to them.
  void flush_moved_volumes() {
    staging_flush_.reset();
    for (const auto& [volume, folder] : moved_volumes_) {
      auto dir = fs::File::open(folder, fs::OpenMode::Read);
      if (dir && dir->sync_volume()) continue;
      report_.warnings.push_back(fmt::format("{}: cannot flush the restored files to disk", shown(folder)));
    }
    moved_volumes_.clear();
  }

  // The device of a destination's folder, looked up once per folder (0 when it cannot be).
  std::uint64_t parent_volume(const fs::CompactPath& destination) {
    PathKey k = parent_key_of(destination);
    if (auto it = parent_volume_.find(k); it != parent_volume_.end()) return it->second;
    auto info = fs::symlink_status(destination.parent_path());
    const std::uint64_t v = info ? info->device : 0;
    parent_volume_.emplace(std::move(k), v);
    return v;
  }

  // After a stop met while a file was moved into place, the entries queued behind it were processed
  // already. What they did stays in the report (a failure, an original left at its backup name
  // after a failed put-back); a file still waiting for its move is removed instead and an item
  // moved aside for it goes back, so that it appears nowhere.
  void roll_back_rest() {
    while (!queue_.empty()) {
      Slot slot = std::move(queue_.front());
      queue_.pop_front();
      if (!slot.pending) {
        merge(std::move(slot.result), false);
        continue;
      }
      Pending& p = *slot.pending;
      // A sealed file stays in staging, which goes as a whole.
      if (!p.sealed) {
        --open_pending_;
        (void)flusher_->wait(p.ticket);
        discard_prepared_file(p.file);
      }
      const PlanEntry& e = plan_.entries[slot.index];
      pending_destinations_.erase(key_of(e.destination));
      if (p.backup) {
        ApplyReport part;
        part.backed_up.emplace_back(e.destination, *p.backup);
        put_back_existing(part, e, *p.backup);
        // Only a failed put-back is worth a line: the item now is at its backup name.
        if (!part.failed.empty()) merge(EntryResult{std::move(part), false}, false);
      }
    }
  }

  void merge(EntryResult r, bool counts_stop = true) {
    ApplyReport& a = report_;
    ApplyReport& b = r.part;
    auto append = [](auto& to, auto& from) { std::move(from.begin(), from.end(), std::back_inserter(to)); };
    append(a.created, b.created);
    append(a.backed_up, b.backed_up);
    append(a.skipped_existing, b.skipped_existing);
    append(a.skipped_by_plan, b.skipped_by_plan);
    append(a.failed, b.failed);
    append(a.links_failed, b.links_failed);
    append(a.warnings, b.warnings);
    if (b.stop_reason) a.stop_reason = std::move(b.stop_reason);
    a.identical += b.identical;
    a.interrupted = a.interrupted || b.interrupted;
    if (counts_stop && r.stop) stop_ = true;
  }

  static void record_failure(EntryResult& r, const PlanEntry& e, EntryFailure f) {
    if (f.disk_full) {
      r.stop = true;
      r.part.stop_reason = "disk full";
    }
    r.part.failed.emplace_back(e.destination, std::move(f.message));
  }

  void write_failed(EntryResult& r, const PlanEntry& e, const std::optional<fs::Path>& backup, EntryFailure f,
                    bool link) {
    if (backup) put_back_existing(r.part, e, *backup);
    if (link) {
      r.part.links_failed.emplace_back(e.destination, std::move(f.message));
    } else if (f.cancelled) {
      r.part.interrupted = true;
      r.stop = true;
    } else {
      record_failure(r, e, std::move(f));
    }
  }

  // Step checks before a write; a failure, or nothing when the entry may go on.
  std::optional<EntryFailure> check_on_the_way(const PlanEntry& e) {
    if (!contained(e.destination, e.base()))
      return EntryFailure::fixed("destination is outside the target folder; not written");
    const fs::Path base_path = e.base();
    const PathKey base_key = key_of(base_path);
    // The base of an entry is checked once: the files of a plan share a handful of bases.
    if (!checked_bases_.contains(base_key)) {
      if (plan_.is_redirected(e.item_name()) || !paths::same_path(base_path, plan_.target)) {
        if (auto problem = plan::check_real_location(base_path)) return EntryFailure::fixed(*problem);
        if (auto info = fs::symlink_status(base_path); !info) {
          if (info.error().kind != platform::IoKind::NotFound)
            return path_error("cannot inspect " + shown(base_path), info.error());
          if (auto made = fs::create_dirs(base_path); !made)
            return path_error("cannot create " + shown(base_path), made.error());
        }
      }
      auto base = fs::symlink_status(base_path);
      if (!base) return path_error("cannot inspect the target folder", base.error());
      if (!real_folder(*base)) return EntryFailure::fixed("the target folder is no longer a real folder");
      checked_bases_.insert(base_key);
    }

    // The folders of one folder's files are looked at once: a folder found real (or made) on the way
    // from this base stays known until this apply moves something aside, which may have been one of
    // them. Another base (of another item) walks its own way.
    if (base_key != known_base_) {
      known_folders_.clear();
      known_base_ = base_key;
    }
    if (known_folders_.contains(parent_key_of(e.destination))) return std::nullopt;
    const fs::Path destination = e.destination;
    const fs::Path parent = destination.parent_path();
    if (parent.empty()) return EntryFailure::fixed("no parent folder");
    fs::Path level = base_path;
    auto it = destination.begin();
    for (auto b = base_path.begin(); b != base_path.end(); ++b) ++it;
    for (; it != destination.end() && std::next(it) != destination.end(); ++it) {
      level /= *it;
      PathKey level_key = key_of(level);
      if (known_folders_.contains(level_key)) continue;
      auto info = fs::symlink_status(level);
      if (!info) {
        if (info.error().kind != platform::IoKind::NotFound)
          return path_error("cannot inspect " + shown(level), info.error());
        if (auto made = fs::create_dirs(parent); !made) return path_error("cannot create " + shown(parent), made.error());
        // Every level from here down to the parent was made just now.
        for (;;) {
          known_folders_.insert(key_of(level));
          if (++it == destination.end() || std::next(it) == destination.end()) break;
          level /= *it;
        }
        break;
      }
      if (real_folder(*info)) {
        known_folders_.insert(std::move(level_key));
        continue;
      }
      if (is_reparse(*info))
        return EntryFailure::fixed(fmt::format("{} is a symlink or junction; refusing to write through it", shown(level)));
      return EntryFailure::fixed(fmt::format("{} is not a folder; refusing to write through it", shown(level)));
    }
    return std::nullopt;
  }

  Slot process(std::size_t index) {
    const PlanEntry& e = plan_.entries[index];
    Slot slot;
    slot.index = index;
    EntryResult& r = slot.result;
    switch (e.action.kind) {
      case ActionKind::Identical: ++r.part.identical; return slot;
      case ActionKind::NotRestored: r.part.skipped_by_plan.emplace_back(e.destination, e.action.reason); return slot;
      case ActionKind::Create:
      case ActionKind::Overwrite: break;
    }
    for (const auto& kept : kept_folders_) {
      if (at_or_below(e.destination, kept)) {
        r.part.skipped_existing.push_back(e.destination);
        return slot;
      }
    }
    if (auto f = check_on_the_way(e)) {
      record_failure(r, e, std::move(*f));
      return slot;
    }
    std::optional<fs::Path> backup;
    if (!make_way(e, r, backup)) return slot;
    switch (e.kind) {
      case EntryKind::File:
        write_file(slot, e, std::move(backup));
        return slot;
      case EntryKind::Folder:
        if (auto made = fs::create_dir(e.destination); !made) {
          write_failed(r, e, backup, path_error("cannot create the folder", made.error()), false);
          return slot;
        }
        known_folders_.insert(key_of(e.destination));
        break;
      case EntryKind::Link:
        if (auto made = create_link(e); !made) {
          write_failed(r, e, backup, EntryFailure::fixed(made.error().report_message()), true);
          return slot;
        }
        break;
    }
    r.part.created.push_back(apply_entry_label(e));
    return slot;
  }

  // What is at the destination: true when the entry goes on to be written (an existing item moved to
  // its backup name first), false when it ends here with its result in `r`.
  bool make_way(const PlanEntry& e, EntryResult& r, std::optional<fs::Path>& backup) {
    // A new file's destination is not looked at again: its move into place never replaces, and
    // reports whatever took the name since the preview.
    const bool new_file = e.kind == EntryKind::File && e.action.is(ActionKind::Create);
    if (new_file) return true;
    auto info = fs::symlink_status(e.destination);
    if (!info) {
      if (info.error().kind == platform::IoKind::NotFound) return true;
      record_failure(
          r, e,
          EntryFailure::fixed("cannot inspect the destination: " + platform::system_text(info.error())));
      return false;
    }
    if (e.kind == EntryKind::Folder && real_folder(*info)) {
      known_folders_.insert(key_of(e.destination));
      ++r.part.identical;
      return false;
    }
    if (e.action.is(ActionKind::Create)) {
      record_failure(
          r, e, EntryFailure::fixed("something appeared at the destination since the preview; not touched"));
      return false;
    }
    if (policy_for_entry(options_.policies, e) != ConflictPolicy::Backup) {
      r.part.skipped_existing.push_back(e.destination);
      if (e.kind == EntryKind::Folder) kept_folders_.push_back(e.destination);
      return false;
    }
    auto moved = rename_to_backup_name(stamp_, e.destination);
    if (!moved) {
      EntryFailure f{"cannot back up the existing item: " + platform::system_text(moved.error()),
                     is_disk_full(moved.error()), false};
      record_failure(r, e, std::move(f));
      return false;
    }
    r.part.backed_up.emplace_back(e.destination, *moved);
    backup = std::move(*moved);
    // What was known of the folders at and below it now holds for its backup name.
    forget_folders_at_or_below(key_of(e.destination));
    return true;
  }

  // A file waits in the slot for its flush and its move: a staged file on its destination's volume
  // sealed where it lies, any other copied into a temporary file beside its destination.
  void write_file(Slot& slot, const PlanEntry& e, std::optional<fs::Path> backup) {
    EntryResult& r = slot.result;
    const bool new_file = e.action.is(ActionKind::Create);
    auto pending = std::make_unique<Pending>();
    if (options_.move_staged && options_.move_straight) {
      const std::uint64_t volume = parent_volume(e.destination);
      std::optional<SealsAhead::Sealed> ahead = seals_ ? seals_->take(slot.index, volume) : std::nullopt;
      auto sealed = ahead ? std::move(*ahead) : seal_staged_file(plan_, options_.cancel, e, volume);
      if (!sealed) {
        write_failed(r, e, backup, std::move(sealed.error()), false);
        return;
      }
      if (*sealed) {
        if (staging_folder_.empty()) staging_folder_ = staging_run_folder(e);
        pending->sealed = std::move(**sealed);
        pending->sealed->planned_new = new_file;
        pending->seal_seq = ++sealed_seq_;
        if (sealed_seq_ == 1 && !staging_flush_) start_staging_flush();
      }
    }
    if (!pending->sealed) {
      if (!block_) block_.reset(new std::uint8_t[kCopyBlock]);  // pages only touched by a copy
      auto prepared = prepare_staged_file(
          plan_, options_.cancel, e,
          PrepareOptions{options_.move_staged && !options_.move_straight, {block_.get(), kCopyBlock}});
      if (!prepared) {
        write_failed(r, e, backup, std::move(prepared.error()), false);
        return;
      }
      // Half the window per volume flush: the next half is prepared while it runs.
      if (!flusher_) flusher_ = std::make_unique<fs::BackgroundFlush>(kFlushWorkers, window_ / 2);
      pending->file = std::move(*prepared);
      pending->file.planned_new = new_file;
      pending->ticket = flusher_->start(pending->file.file);
      ++open_pending_;
    }
    pending->backup = std::move(backup);
    slot.pending = std::move(pending);
    pending_destinations_.insert(key_of(e.destination));
  }

  void forget_folders_at_or_below(const PathKey& k) {
    known_folders_.erase(k);
    parent_volume_.erase(k);
    const PathKey below = k + kSeparator;
    std::erase_if(known_folders_, [&](const PathKey& f) { return f.starts_with(below); });
    std::erase_if(parent_volume_, [&](const auto& f) { return f.first.starts_with(below); });
  }

  const RestorePlan& plan_;
  const ApplyOptions& options_;
  std::string stamp_;
  ApplyReport report_;
  std::vector<fs::Path> kept_folders_;
  bool stop_ = false;
  std::uint64_t entries_done_ = 0, entries_total_ = 0, bytes_done_ = 0, bytes_total_ = 0;
  std::deque<Slot> queue_;
  std::set<PathKey> pending_destinations_;
  std::unordered_set<PathKey> checked_bases_;
  PathKey known_base_;
  std::unordered_set<PathKey> known_folders_;  // real folders below known_base_, on the way to entries
  std::unique_ptr<fs::BackgroundFlush> flusher_;
  std::size_t window_ = flush_window();
  // One copy block for the whole apply.
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t open_pending_ = 0;  // temporary files held open in the queue
  std::unordered_map<PathKey, std::uint64_t> parent_volume_;
  fs::Path staging_folder_;  // the staging folder, on the staging volume, for its flushes
  std::uint64_t sealed_seq_ = 0, flushed_seq_ = 0;
  bool staging_per_file_ = false;
  std::optional<VolumeFlush> staging_flush_;
  std::map<std::uint64_t, fs::Path> moved_volumes_;  // device -> a folder on it
  // The item of the last file moved out of staging, and that file's folder as stored.
  const plan::EntryItem* sweep_item_ = nullptr;  // one of the plan's, which outlives the apply
  std::string sweep_folder_;
  EmptiedFolderSweep sweep_;
  std::unique_ptr<SealsAhead> seals_;
};

}  // namespace

ConflictPolicy policy_for_entry(const PolicyTable& table, const PlanEntry& entry) {
  if (auto it = table.by_item.find(entry.item_name()); it != table.by_item.end()) return it->second;
  return table.default_policy;
}

std::string ApplyError::message() const {
  return std::visit(Overload{
                        [](const StoppedOnConflict& e) {
                          return fmt::format("stopped before writing anything: {} existing item(s) of '{}' differ "
                                             "(for example {}) and the policy for it is 'stop'",
                                             e.conflicts, e.item, shown(e.example));
                        },
                        [](const InvalidTarget& e) {
                          return fmt::format("the target {} cannot be used: {}", shown(e.path), e.reason);
                        },
                        [](const CreateTarget& e) {
                          return fmt::format("cannot create the target {}: {}", shown(e.path),
                                             platform::system_text(e.source));
                        },
                    },
                    value_);
}

const platform::IoError* ApplyError::cause() const {
  if (auto* c = std::get_if<CreateTarget>(&value_)) return &c->source;
  return nullptr;
}

std::string apply_entry_label(const PlanEntry& entry) {
  return fmt::format("{}/{}{}", entry.item_name(), entry.stored_path, entry.kind == EntryKind::Folder ? "/" : "");
}

std::string backup_stamp(std::string_view timestamp) {
  const std::string d = text::digits_only(timestamp);
  if (d.size() < 14) return "00000000-000000";
  return d.substr(0, 8) + "-" + d.substr(8, 6);
}

std::expected<ApplyReport, ApplyError> apply_restore_plan(const RestorePlan& plan, const ApplyOptions& options) {
  for (const auto& e : plan.entries) {
    if (!e.action.is(ActionKind::Overwrite) || policy_for_entry(options.policies, e) != ConflictPolicy::Stop) continue;
    const auto conflicts = static_cast<std::uint64_t>(std::count_if(plan.entries.begin(), plan.entries.end(), [&](const PlanEntry& o) {
      return o.action.is(ActionKind::Overwrite) && o.item_name() == e.item_name();
    }));
    return std::unexpected(ApplyError(ApplyError::StoppedOnConflict{e.item_name(), conflicts, e.destination}));
  }

  const bool check_target = plan.entries.empty() || std::any_of(plan.entries.begin(), plan.entries.end(), [&](const PlanEntry& e) {
                              return !plan.is_redirected(e.item_name()) && paths::same_path(e.base(), plan.target) &&
                                     !e.action.is(ActionKind::NotRestored);
                            });
  if (check_target) {
    auto info = fs::symlink_status(plan.target);
    if (!info) {
      if (info.error().kind != platform::IoKind::NotFound)
        return std::unexpected(ApplyError(ApplyError::CreateTarget{plan.target, info.error()}));
      if (auto made = fs::create_dirs(plan.target); !made)
        return std::unexpected(ApplyError(ApplyError::CreateTarget{plan.target, made.error()}));
    } else if (is_reparse(*info)) {
      return std::unexpected(ApplyError(ApplyError::InvalidTarget{plan.target, "it is a symlink or junction"}));
    } else if (info->type != fs::EntryType::Folder) {
      return std::unexpected(ApplyError(ApplyError::InvalidTarget{plan.target, "it is not a folder"}));
    }
  }

  const std::string stamp = backup_stamp(options.timestamp ? options.timestamp() : time::now_timestamp());
  Applier applier(plan, options, stamp);
  return applier.run();
}

}  // namespace carrivo::restore::apply
