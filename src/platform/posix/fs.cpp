#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace carrivo::platform::fs {

namespace {

std::string quoted(const Path& p) { return path_to_utf8(p); }

IoError err(std::string_view what, const Path& p) {
  return os_error(errno, fmt::format("{} {}", what, quoted(p)));
}

EntryType type_of(mode_t m) {
  if (S_ISREG(m)) return EntryType::File;
  if (S_ISDIR(m)) return EntryType::Folder;
  if (S_ISLNK(m)) return EntryType::Link;
  return EntryType::Other;
}

// The effective user of this process, asked once: the program never changes it, and a stat of
// every file of a backup would otherwise cost a second system call each.
uid_t effective_uid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

FileInfo info_of(const struct stat& st) {
  FileInfo i;
  i.type = type_of(st.st_mode);
  i.size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds toward zero: 1.5 s before 1970 is -1, as the manifest records it.
  i.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  if (i.mtime < 0 && st.st_mtim.tv_nsec > 0) i.mtime += 1;
  i.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  i.readonly = (st.st_mode & S_IWUSR) == 0;
  i.owned_by_current_user = st.st_uid == effective_uid();
  i.device = static_cast<std::uint64_t>(st.st_dev);
  i.inode = static_cast<std::uint64_t>(st.st_ino);
  return i;
}

}  // namespace

Path path_from_utf8(std::string_view utf8) { return Path(std::string(utf8)); }
std::string path_to_utf8(const Path& p) { return p.native(); }

IoResult<FileInfo> symlink_status(const Path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(err("cannot inspect", p));
  return info_of(st);
}

IoResult<FileInfo> status(const Path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(err("cannot inspect", p));
  return info_of(st);
}

bool is_missing(const Path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

IoResult<std::vector<DirEntry>> list_dir(const Path& p) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return std::unexpected(err("cannot list", p));
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{std::move(name), EntryType::Other};
    switch (e->d_type) {
      case DT_REG: de.type = EntryType::File; break;
      case DT_DIR: de.type = EntryType::Folder; break;
      case DT_LNK: de.type = EntryType::Link; break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) de.type = type_of(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return std::unexpected(os_error(read_errno, fmt::format("cannot list {}", quoted(p))));
  return out;
}

IoResult<std::string> read_link(const Path& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(err("cannot read link", p));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

IoStatus create_symlink(const std::string& target, const Path& link, bool) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return std::unexpected(err("cannot create link", link));
  return {};
}

IoStatus create_dir(const Path& p, Access access) {
  if (::mkdir(p.c_str(), access == Access::OwnerOnly ? 0700 : 0777) != 0)
    return std::unexpected(err("cannot create folder", p));
  if (access == Access::OwnerOnly && ::chmod(p.c_str(), 0700) != 0)
    return std::unexpected(err("cannot set permissions of", p));
  return {};
}

IoStatus create_dirs(const Path& p) {
  if (p.empty()) return {};
  // The folder is made first and its parents only when they are missing: one call where the
  // parent exists, which is the common case.
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  if (errno == ENOENT) {
    const Path parent = p.parent_path();
    if (!parent.empty() && parent != p) {
      if (auto r = create_dirs(parent); !r) return r;
      if (::mkdir(p.c_str(), 0777) == 0) return {};
    }
  }
  if (errno != EEXIST) return std::unexpected(err("cannot create folder", p));
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  errno = EEXIST;
  return std::unexpected(err("cannot create folder", p));
}

IoStatus remove_file(const Path& p) {
  if (::unlink(p.c_str()) != 0) return std::unexpected(err("cannot remove", p));
  return {};
}

IoStatus remove_dir(const Path& p) {
  if (::rmdir(p.c_str()) != 0) return std::unexpected(err("cannot remove folder", p));
  return {};
}

namespace {

// One pass over the tree by path, for a tree deeper than the open files this process may hold:
// every entry is tried, so that one that resists does not keep the rest; the first failure is the
// pass's result.
IoStatus remove_tree_pass_by_path(const Path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(err("cannot inspect", p));
  }
  if (S_ISDIR(st.st_mode)) {
    auto entries = list_dir(p);
    if (!entries) {
      // A folder without read or search permission: make it ours to clear.
      if (::chmod(p.c_str(), 0700) != 0) return std::unexpected(entries.error());
      entries = list_dir(p);
      if (!entries) return std::unexpected(entries.error());
    }
    IoStatus result;
    for (const auto& e : *entries) {
      if (auto r = remove_tree_pass_by_path(p / e.name); !r && result) result = std::move(r);
    }
    auto dir = remove_dir(p);
    return result ? dir : result;
  }
  return remove_file(p);
}

IoError err_at(int e, std::string_view what, const Path& p) {
  return os_error(e, fmt::format("{} {}", what, quoted(p)));
}

// Opens the folder `name` of the folder `dir_fd` for listing, without following a link; one
// without read or search permission is made ours to clear first.
int open_subfolder(int dir_fd, const char* name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir_fd, name, flags);
  if (fd < 0 && errno == EACCES && ::fchmodat(dir_fd, name, 0700, 0) == 0) fd = ::openat(dir_fd, name, flags);
  return fd;
}

// Empties the open folder `fd` (named `p` in errors), which it closes: each entry is removed by
// its name in the folder, so that no path is looked up again and no entry is inspected twice.
IoStatus clear_folder(int fd, const Path& p) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(err_at(e, "cannot list", p));
  }
  // Names first, removals after: what a listing returns while its folder changes is unspecified.
  struct Name {
    std::string name;
    unsigned char type;
  };
  std::vector<Name> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    names.push_back({n, e->d_type});
    errno = 0;
  }
  if (errno != 0) {
    const int e = errno;
    ::closedir(d);
    return std::unexpected(err_at(e, "cannot list", p));
  }
  const int dir_fd = ::dirfd(d);
  IoStatus result;
  auto keep_first = [&](IoStatus r) {
    if (!r && result) result = std::move(r);
  };
  for (const auto& [name, type] : names) {
    bool folder = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) keep_first(std::unexpected(err_at(errno, "cannot inspect", p / name)));
        continue;
      }
      folder = S_ISDIR(st.st_mode);
    }
    if (!folder) {
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        keep_first(std::unexpected(err_at(errno, "cannot remove", p / name)));
        continue;
      }
    }
    const int sub = open_subfolder(dir_fd, name.c_str());
    if (sub < 0) {
      const int e = errno;
      if (e == ENOENT) continue;
      // Out of open files in a very deep tree: the rest of this branch goes by path.
      if (e == EMFILE || e == ENFILE)
        keep_first(remove_tree_pass_by_path(p / name));
      else
        keep_first(std::unexpected(err_at(e, "cannot list", p / name)));
      continue;
    }
    keep_first(clear_folder(sub, p / name));
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      keep_first(std::unexpected(err_at(errno, "cannot remove folder", p / name)));
  }
  ::closedir(d);
  return result;
}

// One pass over the tree: every entry is tried, so that one that resists does not keep the rest;
// the first failure is the pass's result.
IoStatus remove_tree_pass(const Path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(err("cannot inspect", p));
  }
  if (!S_ISDIR(st.st_mode)) return remove_file(p);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && ::chmod(p.c_str(), 0700) == 0)
    fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) return remove_tree_pass_by_path(p);
    return std::unexpected(err("cannot list", p));
  }
  IoStatus result = clear_folder(fd, p);
  auto dir = remove_dir(p);
  return result ? dir : result;
}

}  // namespace

IoStatus remove_all(const Path& p) {
  if (auto r = remove_tree_pass(p); r) return r;
  // Whatever held an entry (a file still being closed, a scanner) may have let go a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return remove_tree_pass(p);
}

IoStatus rename_replace(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(err("cannot rename", from));
  return {};
}

IoStatus rename_no_replace(const Path& from, const Path& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0)
    return {};
  if (errno != ENOSYS && errno != EINVAL) return std::unexpected(err("cannot rename", from));
#endif
  // File systems without renameat2: link + unlink never replaces either; it works for files and
  // links. A folder (or a file system without hard links) is renamed after a check that nothing is
  // at the destination, the best such a file system allows.
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(err("cannot rename", from));
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      const int e = errno;
      (void)::unlink(to.c_str());
      errno = e;
      return std::unexpected(err("cannot remove", from));
    }
    if (errno == EEXIST) return std::unexpected(err("cannot rename", from));
  }
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return std::unexpected(err("cannot rename", from));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(err("cannot rename", from));
  return {};
}

IoStatus sync_dir(const Path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(err("cannot open folder", p));
  if (::fsync(fd) != 0) {
    IoError e = err("cannot flush folder", p);
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  ::close(fd);
  return {};
}

IoStatus set_mtime(const Path& p, std::int64_t unix_seconds) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(unix_seconds);
  ts[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(err("cannot set the time of", p));
  return {};
}

IoStatus set_mode(const Path& p, std::uint32_t mode) {
  if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(err("cannot set permissions of", p));
  return {};
}

IoResult<Path> canonical(const Path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::unexpected(err("cannot resolve", p));
  Path out(r);
  ::free(r);
  return out;
}

bool moved_file_keeps_own_access() { return true; }

std::size_t open_file_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<std::size_t>(rl.rlim_cur);
}

IoResult<Path> full_path(const Path& p) {
  if (p.empty()) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "empty path"));
  std::error_code ec;
  Path out = std::filesystem::absolute(p, ec);
  if (ec)
    return std::unexpected(os_error(ec.value(), fmt::format("cannot make {} absolute", path_to_utf8(p))));
  return out;
}

IoResult<std::uint64_t> free_space(const Path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return std::unexpected(err("cannot read the free space of", p));
  // f_bavail leaves out the blocks kept for root, which this process may not use.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

IoResult<Path> current_dir() {
  std::string buf(4096, '\0');
  if (!::getcwd(buf.data(), buf.size())) return std::unexpected(os_error(errno, "cannot read the current folder"));
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return Path(buf);
}

// ---- File ----

File::~File() { (void)close(); }
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

IoResult<File> File::open(const Path& p, OpenMode mode, Access access) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadNoFollow: flags |= O_RDONLY | O_NOFOLLOW; break;
    case OpenMode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case OpenMode::CreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
  }
  const mode_t perm = access == Access::OwnerOnly ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(p.c_str(), flags, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(err("cannot open", p));
  File f;
  f.fd_ = fd;
  if (access == Access::OwnerOnly && (mode == OpenMode::CreateTruncate)) {
    if (::fchmod(fd, 0600) != 0) return std::unexpected(err("cannot set permissions of", p));
  }
  return f;
}

bool File::is_open() const { return fd_ >= 0; }

IoResult<std::size_t> File::read(std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

IoStatus File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(IoError::of_kind(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoStatus File::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoStatus File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(os_error(errno));
  return {};
}

IoResult<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<FileInfo> File::info() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
  return info_of(st);
}

IoStatus File::truncate(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(os_error(errno));
  return {};
}

IoStatus File::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
  return {};
}

void File::start_writeback() {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool File::can_sync_volume() { return true; }

bool File::sync_volume() { return ::syncfs(fd_) == 0; }

IoStatus File::set_mtime(std::int64_t unix_seconds) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(unix_seconds);
  ts[1].tv_nsec = 0;
  if (::futimens(fd_, ts) != 0) return std::unexpected(os_error(errno));
  return {};
}

IoStatus File::set_mode(std::uint32_t mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return std::unexpected(os_error(errno));
  return {};
}

IoStatus File::inherit_access() { return {}; }

IoStatus File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace carrivo::platform::fs
