#include "core/restore/apply/write_file.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "core/paths/components.hpp"
#include "core/restore/apply/write_file_steps.hpp"
#include "core/text/text.hpp"
#include "platform/random.hpp"

namespace carrivo::restore::apply {

namespace fs = platform::fs;

namespace {

fs::Path temp_path_for(const fs::Path& destination) {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t r = platform::thread_random_u64();
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(r & 0xFF);
    r >>= 8;
  }
  return destination.parent_path() / fs::path_from_utf8(std::string(kTempPrefix) + text::hex_encode(bytes));
}

bool item_is_secret(const plan::RestorePlan& plan, const std::string& item_id) {
  for (const auto& item : plan.items)
    if (item.id == item_id) return item.secret;
  return false;
}

}  // namespace

bool is_git_hook_path(std::string_view stored_path) {
  bool after_git_dir = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = stored_path.find('/', start);
    const std::string_view c = stored_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) return false;  // the last component is the file itself
    if (after_git_dir && text::ascii_lowercase(c) == "hooks") return true;
    after_git_dir = paths::is_git_dir_spelling(c);
    start = slash + 1;
  }
}

std::uint32_t effective_mode(bool secret, std::optional<std::uint32_t> stored_mode, std::string_view stored_path) {
  // A backup says what a file was, not who may change it here: group and others never write.
  std::uint32_t mode = secret ? (stored_mode ? (*stored_mode & 0700u) : 0600u)
                              : (stored_mode ? (*stored_mode & 0755u) : 0644u);
  // A repository stored as a plain folder carries its hooks; git would run them at the next commit.
  if (is_git_hook_path(stored_path)) mode &= ~0111u;
  return mode;
}

namespace {

std::expected<PreparedFile, EntryFailure> drop_prepared(PreparedFile& out, EntryFailure f) {
  (void)out.file.close();
  remove_file_clearing_readonly(out.temp);
  return std::unexpected(std::move(f));
}

EntryFailure wrong_length(std::uint64_t total, std::uint64_t size) {
  return EntryFailure::fixed(fmt::format("staged file has {} bytes, expected {}", total, size));
}

// The temporary file holds the staged bytes: its time, mode and access, and its data on the way to
// disk.
std::expected<PreparedFile, EntryFailure> seal_prepared(PreparedFile& out, const plan::PlanEntry& entry,
                                                        bool secret) {
  // The data goes to disk from now on, while the caller prepares the next file.
  out.file.start_writeback();
  if (entry.mtime) (void)out.file.set_mtime(*entry.mtime);
  if (auto m = out.file.set_mode(out.mode); !m)
    out.mode_warning = fmt::format("{}: cannot set the mode: {}", fs::path_to_utf8(out.destination),
                                   platform::system_text(m.error()));
  // The temporary file was owner-only from its first byte; a file that is not secret gets what its
  // folder gives new files, as a copy made by hand would. The temporary name is in the destination's
  // folder, and the move keeps what is set here, so this is the folder's own share.
  if (!secret)
    if (auto a = out.file.inherit_access(); !a)
      out.access_warning = fmt::format("{}: cannot give the file its folder's permissions: {}",
                                       fs::path_to_utf8(out.destination), platform::system_text(a.error()));
  return std::move(out);
}

// The staged file, already moved to the temporary name: opened for its flush and its length checked.
std::expected<PreparedFile, EntryFailure> adopt_moved(PreparedFile& out, const plan::PlanEntry& entry,
                                                      bool secret) {
  auto f = fs::File::open(out.temp, fs::OpenMode::ReadWrite);
  if (!f) return drop_prepared(out, path_error("cannot read the staged file", f.error()));
  out.file = std::move(*f);
  auto total = out.file.size();
  if (!total) return drop_prepared(out, path_error("copy failed", total.error()));
  if (*total != entry.size) return drop_prepared(out, wrong_length(*total, entry.size));
  return seal_prepared(out, entry, secret);
}

}  // namespace

std::expected<PreparedFile, EntryFailure> prepare_staged_file(const plan::RestorePlan& plan, const CancelView& cancel,
                                                              const plan::PlanEntry& entry, const PrepareOptions& how) {
  const auto staged = entry.staged();
  if (!staged) return std::unexpected(EntryFailure::fixed("no staged file"));
  PreparedFile out;
  out.temp = temp_path_for(entry.destination);
  out.destination = entry.destination;
  const bool secret = item_is_secret(plan, entry.item_id());
  out.mode = effective_mode(secret, entry.mode, entry.stored_path);

  if (how.move_staged) {
    if (is_cancelled(cancel)) return std::unexpected(EntryFailure{"cancelled", false, true});
    // Staged files are owner-only, so the temporary file is from its first moment, as a new one
    // would be. A move that fails (another volume) leaves the staged file where it was.
    if (fs::rename_no_replace(*staged, out.temp)) return adopt_moved(out, entry, secret);
  }

  auto in = fs::File::open(*staged, fs::OpenMode::Read);
  if (!in) return std::unexpected(path_error("cannot read the staged file", in.error()));
  // Owner-only from the start: a secret file is never readable by others, even for a moment.
  auto tmp = fs::File::open(out.temp, fs::OpenMode::CreateNew, fs::Access::OwnerOnly);
  if (!tmp) return std::unexpected(path_error("cannot create a temporary file", tmp.error()));
  out.file = std::move(*tmp);

  // Not zero-filled: the block is only ever read back where a read has filled it.
  std::unique_ptr<std::uint8_t[]> own;
  std::span<std::uint8_t> buf = how.block;
  if (buf.empty()) {
    own.reset(new std::uint8_t[kCopyBlock]);
    buf = std::span<std::uint8_t>(own.get(), kCopyBlock);
  }
  std::uint64_t total = 0;
  for (;;) {
    if (is_cancelled(cancel)) return drop_prepared(out, EntryFailure{"cancelled", false, true});
    auto n = in->read(buf);
    if (!n) return drop_prepared(out, path_error("copy failed", n.error()));
    if (*n == 0) break;
    if (auto w = out.file.write_all(buf.first(*n)); !w) return drop_prepared(out, path_error("write failed", w.error()));
    total += *n;
  }
  if (total != entry.size) return drop_prepared(out, wrong_length(total, entry.size));
  return seal_prepared(out, entry, secret);
}

std::expected<std::optional<std::string>, EntryFailure> finish_staged_file(PreparedFile& prepared,
                                                                           const platform::IoStatus& flushed) {
  auto fail = [&](EntryFailure f) -> std::expected<std::optional<std::string>, EntryFailure> {
    (void)prepared.file.close();
    remove_file_clearing_readonly(prepared.temp);
    return std::unexpected(std::move(f));
  };
  if (!flushed) return fail(path_error("cannot flush the file to disk", flushed.error()));
  if (auto c = prepared.file.close(); !c) return fail(path_error("cannot flush the file to disk", c.error()));
  if (auto m = move_temp_into_place(prepared.temp, prepared.destination); !m) {
    if (m.error().kind == platform::IoKind::AlreadyExists)
      return fail(EntryFailure::fixed(prepared.planned_new
                                          ? "something appeared at the destination since the preview; not touched"
                                          : "something appeared at the destination during the restore; not overwritten"));
    return fail(path_error("cannot move into place", m.error()));
  }
  // Where the mode was refused, the read-only attribute (a mode on POSIX) would be refused as well.
  if (prepared.mode_warning) return std::move(prepared.mode_warning);
  if (auto r = apply_readonly_attribute(prepared.destination, prepared.mode); !r)
    return std::optional(fmt::format("{}: cannot set the read-only attribute: {}",
                                     fs::path_to_utf8(prepared.destination), platform::system_text(r.error())));
  return std::move(prepared.access_warning);
}

std::expected<std::optional<SealedFile>, EntryFailure> seal_staged_file(const plan::RestorePlan& plan,
                                                                        const CancelView& cancel,
                                                                        const plan::PlanEntry& entry,
                                                                        std::uint64_t volume) {
  std::optional<fs::Path> staged = entry.staged();
  if (!staged) return std::unexpected(EntryFailure::fixed("no staged file"));
  if (is_cancelled(cancel)) return std::unexpected(EntryFailure{"cancelled", false, true});
  auto f = fs::File::open(*staged, fs::OpenMode::ReadNoFollow);
  if (!f) return std::unexpected(path_error("cannot read the staged file", f.error()));
  auto info = f->info();
  if (!info) return std::unexpected(path_error("copy failed", info.error()));
  if (volume == 0 || info->device != volume) return std::nullopt;
  if (info->size != entry.size) return std::unexpected(wrong_length(info->size, entry.size));
  const bool secret = item_is_secret(plan, entry.item_id());
  SealedFile out;
  out.staged = std::move(*staged);
  out.destination = entry.destination;
  // Staged files are owner-only from their first byte; this mode is the one the file keeps.
  if (entry.mtime) (void)f->set_mtime(*entry.mtime);
  if (auto m = f->set_mode(effective_mode(secret, entry.mode, entry.stored_path)); !m)
    out.mode_warning = fmt::format("{}: cannot set the mode: {}", fs::path_to_utf8(out.destination),
                                   platform::system_text(m.error()));
  (void)f->close();
  return out;
}

std::expected<std::optional<std::string>, EntryFailure> move_sealed_into_place(
    SealedFile& sealed, const platform::IoStatus& flushed, const platform::IoStatus& moved) {
  if (!flushed) return std::unexpected(path_error("cannot flush the file to disk", flushed.error()));
  if (!moved) {
    if (moved.error().kind == platform::IoKind::AlreadyExists)
      return std::unexpected(EntryFailure::fixed(
          sealed.planned_new ? "something appeared at the destination since the preview; not touched"
                             : "something appeared at the destination during the restore; not overwritten"));
    return std::unexpected(path_error("cannot move into place", moved.error()));
  }
  return std::move(sealed.mode_warning);
}

void discard_prepared_file(PreparedFile& prepared) {
  (void)prepared.file.close();
  remove_file_clearing_readonly(prepared.temp);
}

std::expected<std::optional<std::string>, EntryFailure> write_staged_file(const plan::RestorePlan& plan,
                                                                          const CancelView& cancel,
                                                                          const plan::PlanEntry& entry) {
  auto prepared = prepare_staged_file(plan, cancel, entry);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const platform::IoStatus flushed = prepared->file.sync();
  return finish_staged_file(*prepared, flushed);
}

platform::IoStatus move_temp_into_place(const fs::Path& from, const fs::Path& to) {
  // A real no-replace move (renameat2 / link and unlink / MoveFileExW without replace): an item
  // that appeared at the destination meanwhile is never replaced.
  return fs::rename_no_replace(from, to);
}

void remove_file_clearing_readonly(const fs::Path& path) { (void)fs::remove_file(path); }

platform::IoStatus apply_readonly_attribute(const fs::Path& path, std::uint32_t mode) {
  if ((mode & 0200u) != 0) return {};
  return fs::set_mode(path, mode);
}

}  // namespace carrivo::restore::apply
