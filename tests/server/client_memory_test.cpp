// What a dump of the process would show once a write is done: no copy of the bearer token is left
// in its writable memory (the client's, libcurl's). Read through /proc, so Linux only.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/client/http.hpp"
#include "core/client/server_client.hpp"
#include "core/kdf/kdf.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "support/server_process.hpp"
#include "support/skip.hpp"

namespace carrivo::testing {
namespace {

constexpr char kMask = 0x5A;

struct Region {
  std::uint64_t start, end;
};

std::vector<Region> writable_regions() {
  std::vector<Region> out;
  std::istringstream maps(platform::fs::read_file("/proc/self/maps").value_or(""));
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream f(line);
    std::string range, perms;
    f >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    out.push_back({std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16)});
  }
  return out;
}

// Occurrences of the masked text, unmasked only byte by byte while comparing: the needle itself is
// no copy of the token.
std::size_t occurrences(const std::string& masked) {
  auto mem = platform::fs::File::open("/proc/self/mem", platform::fs::OpenMode::Read);
  if (!mem) return 0;
  std::size_t found = 0;
  std::vector<std::uint8_t> buf;
  for (const Region& r : writable_regions()) {
    buf.assign(static_cast<std::size_t>(r.end - r.start), 0);
    if (!mem->read_exact_at(r.start, buf)) continue;
    for (std::size_t i = 0; i + masked.size() <= buf.size(); ++i) {
      std::size_t k = 0;
      while (k < masked.size() && buf[i + k] == static_cast<std::uint8_t>(masked[k] ^ kMask)) ++k;
      found += k == masked.size() ? 1 : 0;
    }
  }
  std::fill(buf.begin(), buf.end(), 0);
  return found;
}

TEST(ClientMemory, NoCopyOfTheTokenOutlivesItsRequest) {
  CARRIVO_SKIP_ON_WINDOWS("the process's memory is read through /proc");
  if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem";
  ServerProcess server(ServerOptions{false, {}, {}});
  auto c = client::new_client(server.base_url());
  ASSERT_TRUE(c);
  kdf::Keys keys;
  keys.lookup_id = std::string(32, 'd');
  for (std::size_t i = 0; i < keys.write_token.size(); ++i)
    keys.write_token.data()[i] = static_cast<std::uint8_t>(platform::thread_random_u64());
  std::string masked = kdf::write_token_b64(keys);
  for (char& ch : masked) ch = static_cast<char>(ch ^ kMask);

  // Nothing is stored under the id: the server refuses, after reading the token.
  EXPECT_FALSE(client::delete_backup(*c, keys));
  if (client::wiped_curl_allocations() == 0) GTEST_SKIP() << "libcurl was set up before the client here";
  EXPECT_EQ(occurrences(masked), 0u);
}

}  // namespace
}  // namespace carrivo::testing
