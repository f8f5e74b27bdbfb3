#include "platform/fs.hpp"

#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/clock.hpp"
#include "platform/windows/wide.hpp"

namespace carrivo::platform::fs {

namespace {

using win::Handle;
using win::win32_path;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kNameSurrogate = kReparseNameSurrogate;

IoError err(std::string_view what, const Path& p, DWORD code = ::GetLastError()) {
  return os_error(static_cast<int>(code), fmt::format("{} {}", what, path_to_utf8(p)));
}

IoError last_error() { return os_error(static_cast<int>(::GetLastError())); }

std::int64_t unix_seconds(FILETIME ft) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return unix_seconds_from_file_time(ticks);
}

FILETIME filetime(std::int64_t unix_secs) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(unix_secs * 10000000 + 116444736000000000LL);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

EntryType type_of(DWORD attrs, DWORD tag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (tag & kNameSurrogate)) return EntryType::Link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Folder;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryType::Other;
  return EntryType::File;
}

FileInfo info_of(DWORD attrs, DWORD tag, std::uint64_t size, FILETIME mtime) {
  FileInfo i;
  i.type = type_of(attrs, tag);
  i.size = i.type == EntryType::File ? size : 0;
  i.mtime = unix_seconds(mtime);
  i.readonly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY)
    i.mode = 0755;
  else
    i.mode = i.readonly ? 0444 : 0644;
  i.reparse_tag = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? tag : 0;
  return i;
}

IoResult<FileInfo> info_of_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!::GetFileInformationByHandle(h, &bh)) return std::unexpected(last_error());
  DWORD tag = 0;
  if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO ti;
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) tag = ti.ReparseTag;
  }
  FileInfo i =
      info_of(bh.dwFileAttributes, tag,
              (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow, bh.ftLastWriteTime);
  i.device = bh.dwVolumeSerialNumber;
  i.inode = (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  return i;
}

// Opens the entry for reading its attributes only; folders too (backup semantics).
Handle open_meta(const Path& p, bool follow, DWORD access = FILE_READ_ATTRIBUTES) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return Handle(
      ::CreateFileW(win32_path(p).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

IoResult<FileInfo> stat_path(const Path& p, bool follow) {
  // One call answers for everything but a reparse point, whose tag (or, followed, whose target)
  // takes a handle. The entry's identity comes with a handle alone: File::info() has it.
  WIN32_FILE_ATTRIBUTE_DATA ad;
  const std::wstring w = win32_path(p);
  if (::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &ad)) {
    if (!(ad.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return info_of(ad.dwFileAttributes, 0, (static_cast<std::uint64_t>(ad.nFileSizeHigh) << 32) | ad.nFileSizeLow,
                     ad.ftLastWriteTime);
  } else {
    const DWORD code = ::GetLastError();
    // Nothing there: no handle would find more. Anything else (a file the system keeps open
    // without sharing) is asked again below.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return std::unexpected(err("cannot inspect", p, code));
  }
  Handle h = open_meta(p, follow);
  if (h) {
    auto i = info_of_handle(h.get());
    if (!i) return std::unexpected(err("cannot inspect", p));
    return i;
  }
  const DWORD code = ::GetLastError();
  // Files the system keeps open without sharing (the page file and the like) cannot be opened even
  // for their attributes; their folder's listing still describes them.
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) {
    WIN32_FIND_DATAW fd;
    HANDLE f =
        ::FindFirstFileExW(win32_path(p).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (f != INVALID_HANDLE_VALUE) {
      ::FindClose(f);
      const bool link =
          (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (fd.dwReserved0 & kNameSurrogate);
      if (!follow || !link)
        return info_of(fd.dwFileAttributes, fd.dwReserved0,
                       (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                       fd.ftLastWriteTime);
    }
  }
  return std::unexpected(err("cannot inspect", p, code));
}

DWORD attributes(const Path& p) { return ::GetFileAttributesW(win32_path(p).c_str()); }

// Read-only entries refuse deletion on Windows (POSIX only asks the parent folder): clear the flag
// and try once more.
template <class Op>
bool retry_writable(const Path& p, Op op) {
  if (op()) return true;
  if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
  const DWORD a = attributes(p);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (!::SetFileAttributesW(win32_path(p).c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
    return false;
  if (op()) return true;
  const DWORD code = ::GetLastError();
  ::SetFileAttributesW(win32_path(p).c_str(), a);
  ::SetLastError(code);
  return false;
}

// A security descriptor that grants the current user alone full control, inherited by what is
// created inside, with the parent's entries cut off: the Windows form of modes 0700 / 0600. The
// process's user does not change while it runs, so the descriptor is made once, on first use, and
// every owner-only file and folder is created with it.
class OwnerOnlyDescriptor {
 public:
  static const OwnerOnlyDescriptor& get() {
    static const OwnerOnlyDescriptor made;
    return made;
  }

  bool ok() const { return sd_ != nullptr && dacl_ != nullptr; }
  // For CreateFileW / CreateDirectoryW; valid while `sa` lives.
  SECURITY_ATTRIBUTES* attributes(SECURITY_ATTRIBUTES& sa) const {
    sa = {sizeof sa, sd_, FALSE};
    return &sa;
  }
  // Puts the descriptor's access list on an open handle (opened with WRITE_DAC).
  bool apply(HANDLE h) const {
    return ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl_, nullptr) == ERROR_SUCCESS;
  }

  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;

 private:
  OwnerOnlyDescriptor() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    Handle t(token);
    DWORD len = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<std::uint8_t> buf(len);
    if (!::GetTokenInformation(token, TokenUser, buf.data(), len, &len)) return;
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
      return;
    BOOL present = FALSE, defaulted = FALSE;
    if (!::GetSecurityDescriptorDacl(sd_, &present, &dacl_, &defaulted) || !present) dacl_ = nullptr;
  }
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  PACL dacl_ = nullptr;
};

// The layout FSCTL_GET_REPARSE_POINT answers with for links and junctions (ntifs.h, which user
// mode does not get).
struct ReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};
constexpr ULONG kSymlinkFlagRelative = 1;

// An absolute NT name as a Win32 one: \??\C:\x -> C:\x, \??\UNC\h\s -> \\h\s.
std::wstring without_nt_prefix(std::wstring s) {
  if (s.starts_with(L"\\??\\UNC\\")) return L"\\\\" + s.substr(8);
  if (s.starts_with(L"\\??\\") || s.starts_with(L"\\\\?\\")) return s.substr(4);
  return s;
}

}  // namespace

Path path_from_utf8(std::string_view utf8) { return Path(win::widen(utf8)); }
std::string path_to_utf8(const Path& p) { return win::narrow(p.native()); }

IoResult<FileInfo> symlink_status(const Path& p) { return stat_path(p, false); }
IoResult<FileInfo> status(const Path& p) { return stat_path(p, true); }

bool is_missing(const Path& p) {
  if (attributes(p) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD code = ::GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

IoResult<std::vector<DirEntry>> list_dir(const Path& p) {
  WIN32_FIND_DATAW fd;
  const std::wstring pattern = win32_path(p / L"*");
  HANDLE f = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (f == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    const DWORD a = attributes(p);
    // A drive's root has no "." entry: an empty one lists as nothing at all.
    if (code == ERROR_FILE_NOT_FOUND && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
      return out;
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) code = ERROR_DIRECTORY;
    return std::unexpected(err("cannot list", p, code));
  }
  do {
    const std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    out.push_back(DirEntry{win::narrow(name), type_of(fd.dwFileAttributes, fd.dwReserved0)});
  } while (::FindNextFileW(f, &fd));
  const DWORD code = ::GetLastError();
  ::FindClose(f);
  if (code != ERROR_NO_MORE_FILES) return std::unexpected(err("cannot list", p, code));
  return out;
}

IoResult<std::string> read_link(const Path& p) {
  Handle h = open_meta(p, false, 0);
  if (!h) return std::unexpected(err("cannot read link", p));
  std::vector<std::uint8_t> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &got, nullptr))
    return std::unexpected(err("cannot read link", p));
  ReparseData rd;
  if (got < sizeof rd) return std::unexpected(err("cannot read link", p, ERROR_INVALID_DATA));
  std::memcpy(&rd, buf.data(), sizeof rd);
  std::size_t path_start;
  bool relative = false;
  if (rd.tag == IO_REPARSE_TAG_SYMLINK) {
    ULONG flags = 0;
    if (got < sizeof rd + sizeof flags)
      return std::unexpected(err("cannot read link", p, ERROR_INVALID_DATA));
    std::memcpy(&flags, buf.data() + sizeof rd, sizeof flags);
    relative = (flags & kSymlinkFlagRelative) != 0;
    path_start = sizeof rd + sizeof flags;
  } else if (rd.tag == IO_REPARSE_TAG_MOUNT_POINT) {
    path_start = sizeof rd;
  } else {
    return std::unexpected(
        IoError{IoKind::InvalidInput,
                fmt::format("cannot read link {}: not a symbolic link or junction (reparse tag 0x{:08x})",
                            path_to_utf8(p), rd.tag),
                ERROR_NOT_A_REPARSE_POINT,
                {}});
  }
  const std::size_t off = path_start + rd.substitute_offset;
  if (off + rd.substitute_length > got)
    return std::unexpected(err("cannot read link", p, ERROR_INVALID_DATA));
  std::wstring target(rd.substitute_length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buf.data() + off, target.size() * sizeof(wchar_t));
  if (!relative) target = without_nt_prefix(std::move(target));
  return win::narrow_lossy(target);
}

IoStatus create_symlink(const std::string& target, const Path& link, bool target_is_dir) {
  // A link's target is an NT name, where '/' separates nothing.
  std::wstring t = win::widen(target);
  std::replace(t.begin(), t.end(), L'/', L'\\');
  DWORD flags = target_is_dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  // Developer Mode lets a user without the privilege create links, when asked for explicitly;
  // Windows before 10 1703 refuses that flag as an invalid parameter.
  if (::CreateSymbolicLinkW(win32_path(link).c_str(), t.c_str(),
                            flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return {};
  if (::GetLastError() == ERROR_INVALID_PARAMETER &&
      ::CreateSymbolicLinkW(win32_path(link).c_str(), t.c_str(), flags))
    return {};
  return std::unexpected(err("cannot create link", link));
}

IoStatus create_dir(const Path& p, Access access) {
  SECURITY_ATTRIBUTES owner_only{};
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (access == Access::OwnerOnly) {
    const auto& sd = OwnerOnlyDescriptor::get();
    if (!sd.ok()) return std::unexpected(err("cannot set permissions of", p, ERROR_INVALID_SECURITY_DESCR));
    sa = sd.attributes(owner_only);
  }
  if (!::CreateDirectoryW(win32_path(p).c_str(), sa)) return std::unexpected(err("cannot create folder", p));
  return {};
}

IoStatus create_dirs(const Path& p) {
  if (p.empty()) return {};
  const DWORD a = ::GetFileAttributesW(win32_path(p).c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(err("cannot create folder", p, ERROR_ALREADY_EXISTS));
  }
  const Path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    if (auto r = create_dirs(parent); !r) return r;
  }
  if (!::CreateDirectoryW(win32_path(p).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return std::unexpected(err("cannot create folder", p));
  return {};
}

IoStatus remove_file(const Path& p) {
  const DWORD a = attributes(p);
  // A link to a folder and a junction are folders to the file system: removed as such, which
  // removes the link and never what it points to.
  const bool dir_link =
      a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_REPARSE_POINT);
  const std::wstring w = win32_path(p);
  const bool ok =
      retry_writable(p, [&] { return dir_link ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str()); });
  if (!ok) return std::unexpected(err("cannot remove", p));
  return {};
}

IoStatus remove_dir(const Path& p) {
  const std::wstring w = win32_path(p);
  if (!retry_writable(p, [&] { return ::RemoveDirectoryW(w.c_str()) != 0; }))
    return std::unexpected(err("cannot remove folder", p));
  return {};
}

namespace {

// One pass over the tree: every entry is tried, so that one that resists (an open file) does not
// keep the rest; the first failure is the pass's result.
IoStatus remove_tree_pass(const Path& p) {
  const DWORD a = attributes(p);
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(err("cannot inspect", p, code));
  }
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    auto entries = list_dir(p);
    if (!entries) return std::unexpected(entries.error());
    IoStatus result;
    for (const auto& e : *entries) {
      if (auto r = remove_tree_pass(p / path_from_utf8(e.name)); !r && result) result = std::move(r);
    }
    auto dir = remove_dir(p);
    return result ? dir : result;
  }
  return remove_file(p);
}

}  // namespace

IoStatus remove_all(const Path& p) {
  if (auto r = remove_tree_pass(p); r) return r;
  // A file deleted while open stays until its last handle closes, and its folder with it; whatever
  // held it (a writer closing, a scanner) has usually let go a moment later.
  ::Sleep(50);
  return remove_tree_pass(p);
}

IoStatus rename_replace(const Path& from, const Path& to) {
  if (!::MoveFileExW(win32_path(from).c_str(), win32_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::unexpected(err("cannot rename", from));
  return {};
}

IoStatus rename_no_replace(const Path& from, const Path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused (ERROR_ALREADY_EXISTS).
  if (!::MoveFileExW(win32_path(from).c_str(), win32_path(to).c_str(), 0))
    return std::unexpected(err("cannot rename", from));
  return {};
}

IoStatus sync_dir(const Path& p) {
  // A folder handle cannot be flushed without write access to it, and NTFS commits its folder
  // changes through its journal; it is enough that the folder is there.
  const DWORD a = attributes(p);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(err("cannot open folder", p));
  return {};
}

IoStatus set_mtime(const Path& p, std::int64_t unix_seconds) {
  Handle h = open_meta(p, false, FILE_WRITE_ATTRIBUTES);
  if (!h) return std::unexpected(err("cannot set the time of", p));
  const FILETIME ft = filetime(unix_seconds);
  if (!::SetFileTime(h.get(), nullptr, nullptr, &ft))
    return std::unexpected(err("cannot set the time of", p));
  return {};
}

IoStatus set_mode(const Path& p, std::uint32_t mode) {
  const std::wstring w = win32_path(p);
  const DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(err("cannot set permissions of", p));
  // Only the owner's write bit has a Windows form, the read-only attribute; on a folder that
  // attribute means something else to Explorer, so folders keep theirs.
  if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
  DWORD want =
      (mode & 0200) ? (a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (a | FILE_ATTRIBUTE_READONLY);
  if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
  if (want != a && !::SetFileAttributesW(w.c_str(), want))
    return std::unexpected(err("cannot set permissions of", p));
  return {};
}

IoResult<Path> canonical(const Path& p) {
  Handle h = open_meta(p, true, 0);
  if (!h) return std::unexpected(err("cannot resolve", p));
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(err("cannot resolve", p));
    // The system gives \\?\C:\x or \\?\UNC\srv\share\x.
    if (n < buf.size())
      return path_from_utf8(without_verbatim_drive_marker(win::narrow(std::wstring_view(buf.data(), n))));
    buf.resize(n + 1);
  }
}

std::size_t open_file_limit() { return 16384; }

bool moved_file_keeps_own_access() { return false; }

// The system's own rule for every path, absolute ones included: std::filesystem::absolute hands
// those back unchanged, so that C:\proj. and C:\proj would be two different folders.
IoResult<Path> full_path(const Path& p) {
  if (p.empty()) return std::unexpected(IoError::of_kind(IoKind::InvalidInput, "empty path"));
  auto full = win::full_path_name(p.native());
  if (!full) return std::unexpected(err("cannot make absolute", p));
  return Path(std::move(*full));
}

IoResult<std::uint64_t> free_space(const Path& p) {
  ULARGE_INTEGER available{};
  // The bytes available to this caller: quotas included, unlike the volume's total free bytes.
  if (!::GetDiskFreeSpaceExW(win32_path(p).c_str(), &available, nullptr, nullptr))
    return std::unexpected(err("cannot read the free space of", p));
  return static_cast<std::uint64_t>(available.QuadPart);
}

IoResult<Path> current_dir() {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0)
      return std::unexpected(os_error(static_cast<int>(::GetLastError()), "cannot read the current folder"));
    if (n < buf.size()) return Path(std::wstring(buf.data(), n));
    buf.resize(n + 1);
  }
}

// ---- File ----

File::~File() { (void)close(); }
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

IoResult<File> File::open(const Path& p, OpenMode mode, Access access) {
  DWORD desired = 0;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case OpenMode::Read:
      desired = GENERIC_READ;
      break;
    case OpenMode::ReadNoFollow:
      desired = GENERIC_READ;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case OpenMode::CreateNew:
      desired = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    case OpenMode::CreateTruncate:
      desired = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case OpenMode::ReadWrite:
      // The owner may always change the access list; inherit_access() needs it on this handle.
      desired = GENERIC_READ | GENERIC_WRITE | WRITE_DAC;
      break;
  }
  const bool creates = mode == OpenMode::CreateNew || mode == OpenMode::CreateTruncate;
  SECURITY_ATTRIBUTES owner_only{};
  SECURITY_ATTRIBUTES* sa = nullptr;
  if (access == Access::OwnerOnly && creates) {
    if (!OwnerOnlyDescriptor::get().ok())
      return std::unexpected(err("cannot set permissions of", p, ERROR_INVALID_SECURITY_DESCR));
    sa = OwnerOnlyDescriptor::get().attributes(owner_only);
    desired |= WRITE_DAC;
  }
  // Shared like a POSIX descriptor: others may read, write, rename and delete the file meanwhile.
  Handle h(::CreateFileW(win32_path(p).c_str(), desired, kShareAll, sa, disposition, flags, nullptr));
  if (!h) {
    DWORD code = ::GetLastError();
    const DWORD a = attributes(p);
    if (code == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
      code = win::kErrorDirectoryNotSupported;
    return std::unexpected(err("cannot open", p, code));
  }
  if (mode == OpenMode::ReadNoFollow) {
    FILE_ATTRIBUTE_TAG_INFO ti;
    if (::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &ti, sizeof ti) &&
        (ti.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      if (ti.ReparseTag & kNameSurrogate)
        return std::unexpected(
            IoError{IoKind::InvalidInput,
                    fmt::format("cannot open {}: it is a symbolic link or junction", path_to_utf8(p)),
                    ERROR_CANT_ACCESS_FILE,
                    {}});
      // Another reparse point (a cloud placeholder): opened again through its filter, so that
      // what is read is the file's content.
      h = Handle(::CreateFileW(win32_path(p).c_str(), desired, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!h) return std::unexpected(err("cannot open", p));
    }
  }
  // An existing file keeps its access list when opened: replace it, as fchmod 0600 would.
  if (sa && mode == OpenMode::CreateTruncate && ::GetLastError() == ERROR_ALREADY_EXISTS &&
      !OwnerOnlyDescriptor::get().apply(h.get()))
    return std::unexpected(err("cannot set permissions of", p));
  File f;
  f.handle_ = h.release();
  return f;
}

bool File::is_open() const { return handle_ != nullptr; }

IoResult<std::size_t> File::read(std::span<std::uint8_t> out) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  if (!::ReadFile(handle_, out.data(), want, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(os_error(static_cast<int>(code)));
  }
  return got;
}

IoStatus File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // A positioned read moves a synchronous handle's file pointer; pread does not, so it is put back.
  LARGE_INTEGER zero{}, pos{};
  if (!::SetFilePointerEx(handle_, zero, &pos, FILE_CURRENT)) return std::unexpected(last_error());
  std::size_t done = 0;
  IoStatus result;
  while (done < out.size()) {
    OVERLAPPED ov{};
    const std::uint64_t at = offset + done;
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (!::ReadFile(handle_, out.data() + done, want, &got, &ov)) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_HANDLE_EOF) {
        result = std::unexpected(os_error(static_cast<int>(code)));
        break;
      }
      got = 0;
    }
    if (got == 0) {
      result = std::unexpected(IoError::of_kind(IoKind::UnexpectedEof, "failed to fill whole buffer"));
      break;
    }
    done += got;
  }
  ::SetFilePointerEx(handle_, pos, nullptr, FILE_BEGIN);
  return result;
}

IoStatus File::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!::WriteFile(handle_, data.data() + done, want, &put, nullptr)) return std::unexpected(last_error());
    done += put;
  }
  return {};
}

IoStatus File::seek(std::uint64_t offset) {
  LARGE_INTEGER li;
  li.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_, li, nullptr, FILE_BEGIN)) return std::unexpected(last_error());
  return {};
}

IoResult<std::uint64_t> File::size() const {
  LARGE_INTEGER li;
  if (!::GetFileSizeEx(handle_, &li)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(li.QuadPart);
}

IoResult<FileInfo> File::info() const { return info_of_handle(handle_); }

IoStatus File::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(handle_, FileEndOfFileInfo, &eof, sizeof eof))
    return std::unexpected(last_error());
  return {};
}

IoStatus File::sync() {
  if (!::FlushFileBuffers(handle_)) return std::unexpected(last_error());
  return {};
}

void File::start_writeback() {}

bool File::can_sync_volume() { return false; }

bool File::sync_volume() { return false; }

IoStatus File::set_mtime(std::int64_t unix_seconds) {
  // Zero leaves a time as it is; the system stops moving the write time of this handle's file once
  // it was set, so the flush and close that follow keep it.
  FILE_BASIC_INFO bi{};
  const FILETIME ft = filetime(unix_seconds);
  bi.LastWriteTime.LowPart = ft.dwLowDateTime;
  bi.LastWriteTime.HighPart = static_cast<LONG>(ft.dwHighDateTime);
  if (!::SetFileInformationByHandle(handle_, FileBasicInfo, &bi, sizeof bi)) return std::unexpected(last_error());
  return {};
}

IoStatus File::set_mode(std::uint32_t) { return {}; }

IoStatus File::inherit_access() {
  // No entries of its own and not protected: the system adds what the file's folder passes on,
  // exactly the list a file created there plainly gets, and drops the owner-only one.
  ACL none;
  if (!::InitializeAcl(&none, sizeof none, ACL_REVISION)) return std::unexpected(last_error());
  if (const DWORD r = ::SetSecurityInfo(handle_, SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &none, nullptr);
      r != ERROR_SUCCESS)
    return std::unexpected(os_error(static_cast<int>(r)));
  // A folder that passes nothing on to files would leave an empty list, which lets nobody read the
  // file; there a plain new file gets its creator's default list, for which owner-only stands in.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(handle_, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &sd) != ERROR_SUCCESS)
    return {};
  const bool empty = dacl != nullptr && dacl->AceCount == 0;
  ::LocalFree(sd);
  if (empty) {
    const auto& owner_only = OwnerOnlyDescriptor::get();
    if (!owner_only.ok() || !owner_only.apply(handle_)) return std::unexpected(last_error());
  }
  return {};
}

IoStatus File::close() {
  if (!handle_) return {};
  HANDLE h = handle_;
  handle_ = nullptr;
  if (!::CloseHandle(h)) return std::unexpected(last_error());
  return {};
}

}  // namespace carrivo::platform::fs
