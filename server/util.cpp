/*
 * Supplies the server's clock and time texts, its hashing and token check, and file writes that
 * must survive a crash. write_atomic ties the file helpers together: it takes a name from
 * temp_name, fills that file through DurableFile, whose finish puts the bytes on disk, and only
 * then renames it over the target. DurableFile reports failure as a plain false, which
 * write_atomic turns into an ApiError inside a Result. A Clock keeps one atomic that holds either
 * a fixed time or a marker for the system clock.
 */
#include "util.hpp"

#include <sodium.h>
#if defined(CARRIVO_SERVER_SHA256_OPENSSL)
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace carrivo::server {

#if !defined(CARRIVO_SERVER_SHA256_OPENSSL)
static_assert(sizeof(crypto_hash_sha256_state) <= 128);
#endif

ApiError not_found(std::string message) { return ApiError{404, "not_found", std::move(message)}; }

ApiError storage_error(const std::string& what) { return ApiError{500, "storage", what}; }

std::int64_t Clock::now() const {
  // Loaded once, so the value tested is also the value returned, even if set_fixed runs on another
  // thread in between.
  const std::int64_t f = fixed_.load();
  if (f != kUnset) return f;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty argument stores the marker, which puts now() back on the system clock.
void Clock::set_fixed(std::optional<std::int64_t> unix_seconds) {
  fixed_.store(unix_seconds.value_or(kUnset));
}

std::string time_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // floor rounds towards the past, where a cast would round towards zero: -1 falls on the day
  // 1969-12-31 with 86399 seconds left over, giving 1969-12-31T23:59:59Z.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // A number of at most 18 digits is below 10^18 and fits 64 bits, so stoll cannot overflow. A
  // longer run of digits falls through to the layout check and is refused, and so are negative
  // seconds, since a sign is not a digit.
  if (digits(text) && text.size() <= 18) return std::stoll(std::string(text));
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  // The digit check comes before stoi, which would otherwise accept a leading space or sign, as in
  // "+5".
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    auto s = text.substr(at, len);
    if (!digits(s)) return std::nullopt;
    return std::stoi(std::string(s));
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 is taken.
  if (!ymd.ok()) return std::nullopt;
  // For 1970-01-02T00:00:10Z the day count is 1, so the result is 1 * 86400 + 10 = 86410.
  return sys_days{ymd}.time_since_epoch().count() * 86400LL + *h * 3600LL + *mi * 60LL + *s;
}

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

#if defined(CARRIVO_SERVER_SHA256_OPENSSL)
// libcrypto fails these calls only when memory runs out.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t n) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n) != 1) std::abort();
}

// Finalising ends the hash. The class has no way to start over, so a second digest needs a new
// object.
std::string Sha256::hex_digest() {
  unsigned char out[crypto_hash_sha256_BYTES];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) != 1 || len != sizeof out) std::abort();
  return hex(out, sizeof out);
}
#else
Sha256::Sha256() { crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_)); }

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t n) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            static_cast<const unsigned char*>(data), n);
}

std::string Sha256::hex_digest() {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out);
  return hex(out, sizeof out);
}
#endif

bool token_matches(std::string_view authorization, std::string_view verifier) {
  // The scheme name is case-insensitive (RFC 7235); the token itself is not.
  constexpr std::string_view kPrefix = "bearer ";
  // The size is tested before the loop below reads seven characters by index. A verifier that is
  // not 64 lowercase hex digits matches no token.
  if (authorization.size() < kPrefix.size() || !is_lower_hex(verifier, 64)) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    const char ch = authorization[i];
    if ((ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch) != kPrefix[i]) return false;
  }
  const std::string_view text = authorization.substr(kPrefix.size());
  if (text.size() != 43) return false;
  unsigned char token[32] = {};
  std::size_t len = 0;
  const char* end = nullptr;
  const bool decoded = sodium_base642bin(token, sizeof token, text.data(), text.size(), nullptr, &len, &end,
                                         sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
                       len == sizeof token && end == text.data() + text.size();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, token, sizeof token);
  sodium_memzero(token, sizeof token);
  unsigned char expected[crypto_hash_sha256_BYTES];
  std::size_t expected_len = 0;
  if (sodium_hex2bin(expected, sizeof expected, verifier.data(), verifier.size(), nullptr, &expected_len,
                     nullptr) != 0 ||
      expected_len != sizeof expected) {
    return false;
  }
  return (sodium_memcmp(digest, expected, sizeof digest) == 0) & decoded;
}

// An id names a folder under backups, so separators, dots and spaces are refused, as are an empty
// id and one longer than 64 characters.
bool is_backup_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

bool is_lower_hex(std::string_view s, std::size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

fs::path temp_name(const fs::path& dir) { return dir / ("tmp-" + random_hex(8)); }

bool is_temp_name(const fs::path& p) { return p.filename().string().starts_with("tmp-"); }

std::optional<DurableFile> DurableFile::create(const fs::path& p) {
  auto f = platform::fs::File::open(p, platform::fs::OpenMode::CreateNew);
  if (!f) return std::nullopt;
  DurableFile out;
  out.file_ = std::move(*f);
  out.buf_.resize(std::size_t{1} << 20);
  return out;
}

// One failed write leaves ok_ false for good, and later drains write nothing. The buffer is
// emptied either way, so bytes that failed are dropped, not retried.
bool DurableFile::drain() {
  if (ok_ && used_ > 0) ok_ = static_cast<bool>(file_.write_all(std::span(buf_.data(), used_)));
  used_ = 0;
  return ok_;
}

bool DurableFile::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (ok_ && n > 0) {
    // A full buffer is written out only when more bytes arrive. A first write of 1.5 MiB copies 1
    // MiB, drains, then copies the other 0.5 MiB, which waits for the next drain.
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
  // The file is closed even after an earlier failure, and a failing close also makes the result
  // false.
  const bool closed = static_cast<bool>(file_.close());
  return ok_ && closed;
}

Result<void> write_atomic(const fs::path& target, std::string_view data) {
  // The temporary file sits in the target's own folder, so that the rename stays within one file
  // system.
  const fs::path tmp = temp_name(target.parent_path());
  {
    auto out = DurableFile::create(tmp);
    if (!(out && out->write(data.data(), data.size()) && out->finish())) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return std::unexpected(storage_error("cannot write " + target.filename().string()));
    }
  }
  std::error_code ec;
  // Windows refuses to replace a file that another thread has open for a moment; try again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Any rename error is retried, not just the one above: 20 attempts with 5 ms after each, so a
    // lasting failure holds the caller for at least 100 ms before it is reported.
    fs::rename(tmp, target, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(storage_error("cannot replace " + target.filename().string()));
  }
  return {};
}

Result<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Any failure to open counts as not found, whatever its cause. An empty file does open, and
  // gives an empty string.
  if (!in) return std::unexpected(not_found());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::unexpected(storage_error("cannot read " + p.filename().string()));
  return s.str();
}

}  // namespace carrivo::server
