// The wine benchmark's backup baseline, a Windows program: opens and reads every byte of every file
// under a folder (Win32 calls, 64 KiB reads), and prints `files N bytes M`.
//   wine_read_all.exe FOLDER
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::uint64_t files = 0;
std::uint64_t bytes = 0;
std::vector<char> buffer(64 << 10);

bool read_file(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) && got > 0) bytes += got;
  CloseHandle(h);
  ++files;
  return ok;
}

bool read_folder(const std::wstring& folder) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    const std::wstring name = d.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    ok = ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? read_folder(path) : read_file(path)) && ok;
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wine_read_all FOLDER\n");
    return 2;
  }
  const bool ok = read_folder(argv[1]);
  std::printf("files %llu bytes %llu\n", static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes));
  return ok ? 0 : 1;
}
