/*
 * Converts text between the UTF-8 or WTF-8 of the core and the UTF-16 of Win32, and shapes paths
 * for Win32 calls. The two narrowing functions share one loop that joins surrogate pairs and hands
 * code points to a byte writer; they differ just in what becomes of an unpaired surrogate.
 * Widening decodes by hand in the other direction, so what the exact narrowing wrote comes back as
 * the same units. Long relative paths are first made absolute by the system, because the prefixed
 * form takes no relative path.
 */
#include "platform/windows/wide.hpp"

#include <cstdint>
#include <vector>

namespace carrivo::platform::win {

namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Written by hand: Win32's converters cannot carry unpaired surrogates (WTF-8) either way.
std::string to_8(std::wstring_view in, bool lossy) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t u = static_cast<std::uint16_t>(in[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size()) {
      const std::uint32_t lo = static_cast<std::uint16_t>(in[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Either unit brings ten bits, on top of 0x10000: the pair D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (lossy && u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

}  // namespace

std::wstring widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    const std::uint8_t b = byte(i);
    // The defaults serve a bad byte: it yields one U+FFFD and decoding goes on with the very next
    // byte, so a broken sequence cannot swallow valid text after it.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      len = 3;
      if (cp < 0x800) {  // overlong
        cp = 0xFFFD;
        len = 1;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((b & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
           (byte(i + 3) & 0x3Fu);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) {
        cp = 0xFFFD;
        len = 1;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);  // a WTF-8 surrogate comes back as the same unit
    }
    i += len;
  }
  return out;
}

std::string narrow(std::wstring_view s) { return to_8(s, false); }
std::string narrow_lossy(std::wstring_view s) { return to_8(s, true); }

std::wstring win32_path(const std::filesystem::path& p) {
  const std::wstring& n = p.native();
  // 248 is the limit of CreateDirectoryW; everything shorter works in the classic form.
  if (n.size() < 248 || n.starts_with(L"\\\\?\\") || n.starts_with(L"\\\\.\\")) return n;
  std::filesystem::path abs = p;
  if (!p.is_absolute()) {
    auto full = full_path_name(n);
    if (!full) return n;
    abs = std::filesystem::path(std::move(*full));
  }
  std::wstring norm = abs.lexically_normal().make_preferred().native();
  // Two leading backslashes mean a network path, whose own pair has to give way: \\srv\share\f
  // becomes \\?\UNC\srv\share\f.
  if (norm.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + norm.substr(2);
  return L"\\\\?\\" + norm;
}

std::optional<std::wstring> full_path_name(const std::wstring& path) {
  std::vector<wchar_t> buf(path.size() + MAX_PATH + 1);
  for (;;) {
    const DWORD r = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (r == 0) return std::nullopt;
    // With too small a buffer the result is the size needed including the terminator, otherwise
    // the length without it, so comparing with the buffer size tells the two apart.
    if (r < buf.size()) return std::wstring(buf.data(), r);
    buf.resize(r + 1);
  }
}

}  // namespace carrivo::platform::win
