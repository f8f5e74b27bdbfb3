// Fuzz target: a reply body of the backup server (outside input). Every record reader and the status
// check must answer without crashing, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/client/messages.hpp"
#include "core/client/server_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace carrivo::client;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)decode_upload_session(body);
  (void)decode_etag_body(body);
  (void)decode_complete_info(body);
  (void)decode_meta(body);
  auto e = check_status(503, body);
  if (e.kind() != ClientError::Kind::Api || e.message().empty()) std::abort();
  return 0;
}
