#include "core/client/messages.hpp"

namespace carrivo::client {

namespace {

// nlohmann's plain json sorts keys bytewise (std::map<std::string>), which is exactly the order
// the server API asks for at every level.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict); }

nlohmann::json parts_array(std::span<const PartRef> parts) {
  nlohmann::json arr = nlohmann::json::array();
  for (const PartRef& p : parts) arr.push_back(nlohmann::json{{"etag", p.etag}, {"n", p.n}});
  return arr;
}

}  // namespace

nlohmann::ordered_json parts_to_json(std::span<const PartRef> parts) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const PartRef& p : parts) {
    nlohmann::ordered_json o;
    o["etag"] = p.etag;
    o["n"] = p.n;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::string create_body(std::string_view lookup_id, std::uint64_t size, std::string_view verifier) {
  return compact(nlohmann::json{{"id", std::string(lookup_id)},
                                {"partSize", PART_SIZE},
                                {"size", size},
                                {"verifier", std::string(verifier)}});
}

std::string update_body(std::uint64_t size) {
  return compact(nlohmann::json{{"partSize", PART_SIZE}, {"size", size}});
}

std::expected<std::string, std::string> complete_body(const UploadSession& session,
                                                     std::span<const PartRef> parts) {
  try {
    return compact(
        nlohmann::json{{"gen", session.gen}, {"parts", parts_array(parts)}, {"uploadId", session.uploadId}});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace carrivo::client
