#include "core/restore/stage/archive_sink.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/paths/stored_path.hpp"
#include "core/paths/components.hpp"

namespace carrivo::restore::stage {

namespace fs = platform::fs;
using platform::IoError;
using platform::IoResult;
using platform::IoStatus;

namespace {

IoError with_path(IoError e, std::string_view what, const fs::Path& p) {
  e.message = fmt::format("{} {}: {}", what, fs::path_to_utf8(p), e.message);
  return e;
}

IoStatus create_empty_file(const fs::Path& p) {
  auto f = fs::File::open(p, fs::OpenMode::CreateNew, fs::Access::OwnerOnly);
  if (!f) return std::unexpected(std::move(f.error()));
  if (auto r = f->close(); !r) return std::unexpected(with_path(std::move(r.error()), "cannot close", p));
  return {};
}

}  // namespace

fs::Path staged_path(const fs::Path& staging, const std::string& item_id, const std::string& p) {
  fs::Path out = staging / fs::path_from_utf8(item_id);
  for (std::string_view component : paths::split_stored_path(p)) out /= fs::path_from_utf8(component);
  return out;
}

// Creates the pending files with a path, in order, on a worker thread, at most kAhead ahead of the
// one being filled: most of what a small file costs is its creation, which then goes on beside the
// writing. Every file is created owner-only and never over an existing one, exactly as when it is
// created at its turn; a failure stops the worker and reaches the sink when that file's turn comes.
// Files created ahead and never filled are left empty in the staging folder, which a failed
// download removes.
class ArchiveSink::Files {
 public:
  static constexpr std::size_t kAhead = 8;

  explicit Files(std::vector<PendingFile> pending) : pending_(std::move(pending)) {}
  ~Files() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  bool all_taken() const { return next_ == pending_.size(); }
  // The next pending file; the caller has checked that one is left.
  const PendingFile& take_next() { return pending_[next_++]; }

  // Starts the worker once, from the next pending file on; without a thread every file is created
  // at its turn.
  void start_once() {
    if (started_) return;
    started_ = true;
    try {
      worker_ = std::thread([this, from = next_] { run(from); });
    } catch (const std::system_error&) {
    }
  }

  // A file created, with its path.
  struct Created {
    fs::Path path;
    IoResult<fs::File> file;
  };

  // The file just taken (`pending` is its entry), created.
  Created open(const PendingFile& pending) {
    if (worker_.joinable()) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !created_.empty() || ended_; });
      if (!created_.empty()) {
        Created f = std::move(created_.front());
        created_.pop_front();
        const bool was_full = created_.size() + 1 == kAhead;
        lock.unlock();
        if (was_full) changed_.notify_all();
        return f;
      }
      // The worker stopped at a failure that was handed out already: what comes after it is made
      // here, as it would have been without the worker.
    }
    return create(pending);
  }

 private:
  void run(std::size_t from) {
    // The list is read by the worker and the sink alike and changed by neither.
    for (std::size_t i = from; i < pending_.size(); ++i) {
      if (!pending_[i].path) continue;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || created_.size() < kAhead; });
        if (stop_) break;
      }
      Created f = create(pending_[i]);
      const bool failed = !f.file;
      bool was_empty = false;
      {
        const std::lock_guard lock(mutex_);
        was_empty = created_.empty();
        created_.push_back(std::move(f));
      }
      if (was_empty) changed_.notify_all();
      if (failed) break;
    }
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  static Created create(const PendingFile& pending) {
    fs::Path path = pending.path->path();
    IoResult<fs::File> file = fs::File::open(path, fs::OpenMode::CreateNew, fs::Access::OwnerOnly);
    return {std::move(path), std::move(file)};
  }

  const std::vector<PendingFile> pending_;
  std::size_t next_ = 0;  // the sink's alone
  bool started_ = false;  // the sink's alone
  std::deque<Created> created_;
  bool stop_ = false;
  bool ended_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread worker_;
};

ArchiveSink::ArchiveSink(std::vector<PendingFile> pending_in_order, std::uint64_t archive_len,
                         ProgressCallback progress)
    : files_(std::make_unique<Files>(std::move(pending_in_order))),
      archive_len_(archive_len),
      progress_(std::move(progress)) {}

ArchiveSink::~ArchiveSink() = default;
ArchiveSink::ArchiveSink(ArchiveSink&&) noexcept = default;
ArchiveSink& ArchiveSink::operator=(ArchiveSink&&) noexcept = default;

IoStatus ArchiveSink::open_next() {
  if (files_->all_taken())
    return std::unexpected(IoError::other("archive stream has more bytes than archive_len"));
  const PendingFile& next = files_->take_next();
  remaining_ = next.size;
  if (!next.path) {
    current_ = Discarding{};
    return {};
  }
  Files::Created f = files_->open(next);
  if (!f.file) return std::unexpected(std::move(f.file.error()));
  OpenFile open{std::move(*f.file), std::move(f.path), std::move(spare_buffer_)};
  open.buffer.clear();
  open.buffer.reserve(kSinkBufferSize);
  current_ = std::move(open);
  return {};
}

IoStatus ArchiveSink::flush_file(OpenFile& f) {
  if (f.buffer.empty()) return {};
  auto r = f.file.write_all(f.buffer);
  f.buffer.clear();
  if (!r) return std::unexpected(with_path(std::move(r.error()), "cannot write", f.path));
  return {};
}

IoStatus ArchiveSink::close_current() {
  if (auto* f = std::get_if<OpenFile>(&current_)) {
    if (auto r = flush_file(*f); !r) return r;
    spare_buffer_ = std::move(f->buffer);
    if (auto r = f->file.close(); !r)
      return std::unexpected(with_path(std::move(r.error()), "cannot close", f->path));
  }
  current_ = Nothing{};
  return {};
}

IoResult<std::size_t> ArchiveSink::write(std::span<const std::uint8_t> bytes) {
  if (is_cancelled(cancel_)) return std::unexpected(IoError::of_kind(platform::IoKind::Interrupted, "the download was interrupted"));
  if (!bytes.empty()) files_->start_once();
  std::span<const std::uint8_t> left = bytes;
  while (!left.empty()) {
    if (std::holds_alternative<Nothing>(current_)) {
      if (auto r = open_next(); !r) return std::unexpected(std::move(r.error()));
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left.size(), remaining_));
    const auto piece = left.first(n);
    if (auto* f = std::get_if<OpenFile>(&current_)) {
      if (f->buffer.size() + n > kSinkBufferSize) {
        if (auto r = flush_file(*f); !r) return std::unexpected(std::move(r.error()));
      }
      if (n >= kSinkBufferSize || (f->buffer.empty() && n == remaining_)) {
        // A whole buffer's worth, or all that is left of the file with nothing buffered before it,
        // goes straight to the file: copying it first would only cost time.
        if (auto r = f->file.write_all(piece); !r)
          return std::unexpected(with_path(std::move(r.error()), "cannot write", f->path));
      } else {
        f->buffer.insert(f->buffer.end(), piece.begin(), piece.end());
      }
    }
    remaining_ -= n;
    left = left.subspan(n);
    if (remaining_ == 0) {
      if (auto r = close_current(); !r) return std::unexpected(std::move(r.error()));
    }
  }
  received_ += bytes.size();
  if (progress_) progress_(DownloadProgress::data(received_, archive_len_));
  return bytes.size();
}

IoStatus ArchiveSink::finish() {
  if (!std::holds_alternative<Nothing>(current_)) {
    if (remaining_ > 0) return std::unexpected(IoError::other("archive stream ended inside a file"));
    if (auto r = close_current(); !r) return r;
  }
  if (!files_->all_taken())
    return std::unexpected(IoError::other("archive stream ended before all files were complete"));
  if (received_ != archive_len_)
    return std::unexpected(IoError::other("archive stream length differs from archive_len"));
  return {};
}

IoResult<std::size_t> archive_sink_write(ArchiveSink& sink, std::span<const std::uint8_t> bytes) {
  return sink.write(bytes);
}

IoStatus finish_archive_sink(ArchiveSink& sink) { return sink.finish(); }

IoResult<ArchiveSink> create_item_folders(const fs::Path& staging, const manifest::Manifest& manifest,
                                          const StagingLayout& layout, ProgressCallback progress) {
  std::vector<PendingFile> pending;
  // The files of one folder follow each other in the manifest: their folder is made once.
  fs::Path made_parent;
  for (std::size_t i = 0; i < manifest.items.size(); ++i) {
    const manifest::Item& item = manifest.items[i];
    // Its entries are all skipped, and a folder of that name would make the staging folder a repository.
    if (paths::is_git_dir_spelling(item.id)) {
      for (const auto& entry : item.entries)
        if (entry.t == manifest::EntryKind::File && entry.size.value_or(0) > 0)
          pending.push_back({std::nullopt, *entry.size});
      continue;
    }
    if (auto r = fs::create_dirs(staging / fs::path_from_utf8(item.id)); !r)
      return std::unexpected(std::move(r.error()));
    for (std::size_t j = 0; j < item.entries.size(); ++j) {
      const manifest::Entry& entry = item.entries[j];
      const bool skipped = layout.skipped_index.contains({i, j});
      if (entry.t == manifest::EntryKind::Link) continue;
      if (entry.t == manifest::EntryKind::Folder) {
        if (skipped) continue;
        fs::Path folder = staged_path(staging, item.id, entry.p);
        if (auto r = fs::create_dirs(folder); !r) return std::unexpected(std::move(r.error()));
        made_parent = std::move(folder);
        continue;
      }
      const std::uint64_t size = entry.size.value_or(0);
      if (skipped) {
        if (size > 0) pending.push_back({std::nullopt, size});
        continue;
      }
      fs::Path path = staged_path(staging, item.id, entry.p);
      if (fs::Path parent = path.parent_path(); parent != made_parent) {
        if (auto r = fs::create_dirs(parent); !r) return std::unexpected(std::move(r.error()));
        made_parent = std::move(parent);
      }
      if (size == 0) {
        if (auto r = create_empty_file(path); !r) return std::unexpected(std::move(r.error()));
      } else {
        pending.push_back({fs::CompactPath(path), size});
      }
    }
  }
  return ArchiveSink(std::move(pending), manifest.archive_len, std::move(progress));
}

}  // namespace carrivo::restore::stage
