// File-system operations the core needs, with I/O errors as values. Paths are std::filesystem::path;
// texts crossing into the core are UTF-8 (converted at this boundary on Windows).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace carrivo::platform::fs {

using Path = std::filesystem::path;

// UTF-8 text <-> native path. On POSIX the bytes pass unchanged (names need not be UTF-8 there).
Path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const Path& p);

// Other is a FIFO, socket or device (POSIX); packing skips it. On Windows a reparse point that is
// neither a symbolic link nor a junction is a File or a Folder by its directory attribute.
enum class EntryType { File, Folder, Link, Other };

struct FileInfo {
  EntryType type = EntryType::Other;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;          // whole seconds since 1970 UTC, truncated toward zero
  std::uint32_t mode = 0;          // POSIX permission bits; on Windows 0444/0644 or 0755 for folders
  bool readonly = false;           // Windows read-only attribute / no owner write bit
  std::uint32_t reparse_tag = 0;   // Windows reparse tag of a link or junction; 0 here
  bool owned_by_current_user = true;
  std::uint64_t device = 0;        // with `inode`: identity of the entry (0 where unknown)
  std::uint64_t inode = 0;
};

// The name-surrogate bit of a Windows reparse tag: set for symbolic links and junctions.
inline constexpr std::uint32_t kReparseNameSurrogate = 0x20000000;
// A folder of its own: not a link, junction or other name surrogate that leads elsewhere.
inline bool is_real_folder(const FileInfo& i) {
  return i.type == EntryType::Folder && (i.reparse_tag & kReparseNameSurrogate) == 0;
}

// A path kept as its native text alone. A Path also keeps a list of its components (several hundred
// bytes for a deep path, ten times its text), which records held by the ten thousand (a restore
// plan, the files awaiting their bytes) multiply. Converts to a Path wherever one is taken.
class CompactPath {
 public:
  CompactPath() = default;
  CompactPath(const Path& p) : text_(p.native()) {}  // NOLINT: stands in for a Path
  template <class Source>
    requires std::constructible_from<Path, const Source&> && (!std::same_as<Source, Path>)
  CompactPath(const Source& s) : CompactPath(Path(s)) {}  // NOLINT

  operator Path() const { return Path(text_); }  // NOLINT
  Path path() const { return Path(text_); }
  const Path::string_type& native() const { return text_; }
  bool empty() const { return text_.empty(); }
  Path parent_path() const { return path().parent_path(); }
  Path filename() const { return path().filename(); }
  CompactPath& operator/=(const Path& p) {
    Path joined(text_);
    joined /= p;
    text_ = joined.native();
    return *this;
  }
  friend Path operator/(const CompactPath& a, const Path& b) { return a.path() / b; }
  friend bool operator==(const CompactPath& a, const CompactPath& b) { return a.path() == b.path(); }
  friend bool operator==(const CompactPath& a, const Path& b) { return a.path() == b; }

 private:
  Path::string_type text_;
};

// Attributes of the entry itself; a final link is not followed.
IoResult<FileInfo> symlink_status(const Path& p);
// Attributes of what the path names; links are followed.
IoResult<FileInfo> status(const Path& p);
// True when nothing is there (not even a dangling link); false on any other answer.
bool is_missing(const Path& p);

struct DirEntry {
  std::string name;  // native name bytes (UTF-8 on Windows)
  EntryType type = EntryType::Other;  // as the listing reports it, links not followed
};
// The entries of a folder except "." and "..", in the order the OS gives them.
IoResult<std::vector<DirEntry>> list_dir(const Path& p);

// The target of a symbolic link (or junction on Windows) as stored, as UTF-8 text.
IoResult<std::string> read_link(const Path& p);
IoStatus create_symlink(const std::string& target, const Path& link, bool target_is_dir = false);

enum class Access { Normal, OwnerOnly };

IoStatus create_dir(const Path& p, Access access = Access::Normal);  // fails when it exists
IoStatus create_dirs(const Path& p);  // with missing parents; an existing folder is fine
IoStatus remove_file(const Path& p);  // a file or a link
IoStatus remove_dir(const Path& p);   // an empty folder
IoStatus remove_all(const Path& p);   // a tree, links not followed; a missing path is fine
// Rename that replaces an existing file (state.json, the lock).
IoStatus rename_replace(const Path& from, const Path& to);
// Rename that never replaces: AlreadyExists when `to` is taken.
IoStatus rename_no_replace(const Path& from, const Path& to);
// Flushes a folder's entries to disk, so that a rename or creation inside it survives a power loss
// (fsync of the folder here; NTFS journals its folders, so on Windows nothing is left to flush).
IoStatus sync_dir(const Path& p);
IoStatus set_mtime(const Path& p, std::int64_t unix_seconds);
// The bytes this user may still write on the volume that holds `p` (an existing path).
IoResult<std::uint64_t> free_space(const Path& p);
IoStatus set_mode(const Path& p, std::uint32_t mode);  // permission bits; read-only flag on Windows
// Links resolved. On Windows a verbatim drive path as the plain one, a verbatim UNC path as it is
// (see without_verbatim_drive_marker).
IoResult<Path> canonical(const Path& p);
// A resolved Windows path as the program uses it: \\?\C:\x becomes C:\x; a verbatim UNC path
// (\\?\UNC\srv\share\x) and every other verbatim form stay as they are, since without the
// marker they would read as relative paths. Plain text code, so that it is tested on every system.
std::string without_verbatim_drive_marker(std::string_view path);
IoResult<Path> current_dir();
// The system's full-path form of a path (GetFullPathNameW on Windows; the current folder joined
// in front of a relative path here). Fails for an empty path.
IoResult<Path> full_path(const Path& p);

// On Windows the read modes share read, write and delete access with other programs, so that a
// file another program holds open is still read; ReadNoFollow refuses only a final symbolic link or
// junction: any other reparse point (a cloud placeholder) is opened and read as the file it is.
enum class OpenMode {
  Read,            // existing file, read only
  ReadNoFollow,    // existing file, read only, refusing a final symbolic link
  CreateNew,       // new file for writing; AlreadyExists when something is there
  CreateTruncate,  // create or truncate for writing
  ReadWrite,       // existing file, read and write (and its access list on Windows)
};

// An open file. Move-only; closed when released.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static IoResult<File> open(const Path& p, OpenMode mode, Access access = Access::Normal);

  bool is_open() const;
  // Reads up to out.size() bytes; 0 at the end of the file. Interrupted reads are repeated.
  IoResult<std::size_t> read(std::span<std::uint8_t> out);
  // Reads exactly out.size() bytes at `offset`, or UnexpectedEof.
  IoStatus read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out);
  IoStatus write_all(std::span<const std::uint8_t> data);
  IoStatus seek(std::uint64_t offset);
  IoResult<std::uint64_t> size() const;
  IoResult<FileInfo> info() const;
  IoStatus truncate(std::uint64_t size);
  IoStatus sync();  // flush to disk (fsync / FlushFileBuffers)
  // Starts writing the file's data to disk without waiting (sync_file_range here; nothing on
  // Windows), so that a later sync() finds less to wait for.
  void start_writeback();
  // Flushes everything written to the file's volume (syncfs here), so that one call covers many
  // files; false where the system has no such call (Windows), and the caller flushes each file.
  bool sync_volume();
  static bool can_sync_volume();
  // The modification time of the open file (futimens here, SetFileInformationByHandle on Windows),
  // which must be open for writing: the time set where the bytes were written, with no second open
  // of its path.
  IoStatus set_mtime(std::int64_t unix_seconds);
  // Permission bits of the open file (fchmod here); nothing on Windows, where only the read-only
  // attribute stands for a mode and is set on the path (set_mode).
  IoStatus set_mode(std::uint32_t mode);
  // Gives a file made owner-only the access its folder passes on to new files, as if it had been
  // created there plainly (Windows: an unprotected access list of inherited entries alone, set
  // through this handle, which a file created owner-only or opened ReadWrite may change). Nothing
  // here, where set_mode gives the file its mode.
  IoStatus inherit_access();
  IoStatus close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Flushes open files behind the caller's back, so that the waits of many flushes overlap instead of
// adding up (each flush of a small new file waits for the disk's journal and its cache flush).
// Where the system can flush a whole volume (syncfs), one worker flushes each volume a batch of files
// touches once for every batch that arrived meanwhile, and flushes file by file only when that fails, to learn
// which file met the error; elsewhere `workers` threads flush file by file. A volume flush starts
// once `batch` files wait for it, or when wait() is called for one of them. The caller keeps each file
// open and alive until its wait() returned.
class BackgroundFlush {
 public:
  using Ticket = std::uint64_t;
  explicit BackgroundFlush(unsigned workers = 16, std::size_t batch = 1);
  ~BackgroundFlush();  // waits for the flushes still running
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  Ticket start(File& file);
  // The result of that file's sync(); each ticket is waited for once.
  IoStatus wait(Ticket ticket);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True where a file's access is its own (POSIX mode bits), so that a file given its mode in one
// folder may be moved straight to its name in another. False on Windows, where a moved file keeps
// the access list inherited from the folder it was made in, until its new folder's is set through
// a handle.
bool moved_file_keeps_own_access();

// How many files this process may hold open at once (the soft RLIMIT_NOFILE here; a large figure
// on Windows, whose handles have no such small limit).
std::size_t open_file_limit();

// Whole-file helpers for small files (state.json, repo.json, tests).
IoResult<std::string> read_file(const Path& p);
IoStatus write_file(const Path& p, std::string_view data, Access access = Access::Normal);

}  // namespace carrivo::platform::fs
