/*
 * Gets data onto disk under its final name through a temporary file, a flush, a rename and a flush
 * of the folder. write_atomic() runs that whole chain for data held in memory; DurableFile and
 * rename_into_place() are its separate steps, where finish() must succeed before the rename.
 */
#include "durable.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "tokens.hpp"

namespace carrivo::server {

DurableFile::DurableFile(platform::fs::File file) : file_(std::move(file)), buf_(std::size_t{1} << 20) {}

std::optional<DurableFile> DurableFile::create(const fs::path& p) {
  auto f = platform::fs::File::open(p, platform::fs::OpenMode::CreateNew);
  if (!f) return std::nullopt;
  return DurableFile(std::move(*f));
}

std::optional<DurableFile> DurableFile::open_at(const fs::path& p, std::uint64_t offset) {
  auto f = platform::fs::File::open(p, platform::fs::OpenMode::ReadWrite);
  if (!f || !f->seek(offset)) return std::nullopt;
  return DurableFile(std::move(*f));
}

bool DurableFile::drain() {
  // A failure sticks in ok_: later drains write nothing and drop what is buffered.
  if (ok_ && used_ > 0) ok_ = static_cast<bool>(file_.write_all(std::span(buf_.data(), used_)));
  used_ = 0;
  return ok_;
}

bool DurableFile::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (ok_ && n > 0) {
    // A full buffer is written only when more bytes follow. From empty, 1.5 MiB fills the buffer,
    // drains 1 MiB and leaves 0.5 MiB for a later write or finish().
    if (used_ == buf_.size() && !drain()) break;
    const std::size_t take = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
  }
  return ok_;
}

bool DurableFile::finish() {
  drain();
  if (ok_) ok_ = static_cast<bool>(file_.sync());
  // Closes even after a failure, to release the handle; an error on closing also fails the file.
  const bool closed = static_cast<bool>(file_.close());
  return ok_ && closed;
}

Result<void> rename_into_place(const fs::path& from, const fs::path& to, const std::string& what) {
  std::error_code ec;
  // Windows refuses to replace a file that another thread has open for a moment; try again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::rename(from, to, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ec) return std::unexpected(storage_error("cannot store " + what));
  if (!platform::fs::sync_dir(to.parent_path())) return std::unexpected(storage_error("cannot flush " + what));
  return {};
}

Result<void> make_folder(const fs::path& dir) {
  std::error_code ec;
  // create_directories returns true only when it made a folder, so one that already exists
  // succeeds without a flush.
  if (fs::create_directories(dir, ec) && !ec && !platform::fs::sync_dir(dir.parent_path())) {
    return std::unexpected(storage_error("cannot flush the folder of " + dir.filename().string()));
  }
  if (ec) return std::unexpected(storage_error("cannot create " + dir.filename().string()));
  return {};
}

void remove_durably(const fs::path& p) {
  std::error_code ec;
  // A missing path removes 0 entries and needs no flush.
  if (fs::remove_all(p, ec) > 0 && !ec) (void)platform::fs::sync_dir(p.parent_path());
}

Result<void> write_atomic(const fs::path& target, std::string_view data) {
  // In the target's own folder, so that the rename stays within one file system.
  const fs::path tmp = temp_name(target.parent_path());
  const std::string what = target.filename().string();
  auto out = DurableFile::create(tmp);
  Result<void> r;
  if (!(out && out->write(data.data(), data.size()) && out->finish())) {
    r = std::unexpected(storage_error("cannot write " + what));
  } else {
    r = rename_into_place(tmp, target, what);
  }
  // If only the folder flush failed, the temporary name is already gone and the target holds the
  // new content despite the error.
  if (!r) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return r;
}

Result<std::string> read_small_file(const fs::path& p) {
  auto text = platform::fs::read_file(p);
  if (text) return std::move(*text);
  if (text.error().kind == platform::IoKind::NotFound) return std::unexpected(not_found());
  return std::unexpected(storage_error("cannot read " + p.filename().string()));
}

fs::path temp_name(const fs::path& dir) { return dir / ("tmp-" + random_hex(8)); }

// The prefix must match the one temp_name() writes.
bool is_temp_name(const fs::path& p) { return p.filename().string().starts_with("tmp-"); }

}  // namespace carrivo::server
