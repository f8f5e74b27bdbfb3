/*
 * Builds the JSON request bodies and reads the reply bodies of the server API. Outgoing, a body
 * function fills an nlohmann value and compact turns it into text. Incoming, each decode function
 * passes its record reader to decode, which parses the text and moves the record out, or turns the
 * parser's message into an Http error of kind Decode. The field tables in the readers fix which
 * keys are required and in which order the array form is read. Nothing is kept between calls.
 */
#include "core/client/messages.hpp"

#include <fmt/format.h>

namespace carrivo::client {

namespace {

// nlohmann's plain json sorts keys bytewise (std::map<std::string>), which is exactly the order
// the server API asks for at every level.
std::string compact(const nlohmann::json& j) {
  // Indent -1 puts everything on one line, and false leaves non-ASCII characters as UTF-8 instead
  // of escaping them. The strict handler throws on bytes that are not UTF-8; complete_body catches
  // that, the other callers let it pass.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Only the keys inside each object are sorted; the parts themselves stay in the order given.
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
    // ordered_json writes keys in the order they were assigned, so etag has to come before n to
    // match the text of parts_array.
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

std::expected<std::string, ClientError> complete_body(const UploadSession& session,
                                                      std::span<const PartRef> parts) {
  // uploadId and the etags are text from the server; a byte such as 0xff in them makes the dump
  // throw, not the building of the value.
  try {
    return compact(
        nlohmann::json{{"gen", session.gen}, {"parts", parts_array(parts)}, {"uploadId", session.uploadId}});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        ClientError::http(HttpError{HttpFailure::Build, fmt::format("builder error: {}", e.what()), {}}));
  }
}

namespace {

json::Result<UploadSession> read_upload_session(json::Reader& r) {
  using json::store;
  // The row order is also the position in the array form: ["u",1,8388608,10000] gives gen 1 and
  // maxParts 10000, so moving a row changes what such a reply means. True marks a required field.
  static constexpr std::array<json::Field<UploadSession>, 4> kFields{{
      {"uploadId", true,
       [](json::Reader& in, UploadSession& s) { return store(in.read_string(), s.uploadId); }},
      {"gen", true, [](json::Reader& in, UploadSession& s) { return store(in.read_u64(), s.gen); }},
      {"partSize", true, [](json::Reader& in, UploadSession& s) { return store(in.read_u64(), s.partSize); }},
      {"maxParts", true, [](json::Reader& in, UploadSession& s) { return store(in.read_u64(), s.maxParts); }},
  }};
  return json::read_record(r, "UploadSession", kFields);
}

json::Result<EtagBody> read_etag_body(json::Reader& r) {
  static constexpr std::array<json::Field<EtagBody>, 1> kFields{{
      {"etag", true, [](json::Reader& in, EtagBody& b) { return json::store(in.read_string(), b.etag); }},
  }};
  return json::read_record(r, "EtagBody", kFields);
}

json::Result<CompleteInfo> read_complete_info(json::Reader& r) {
  using json::store;
  static constexpr std::array<json::Field<CompleteInfo>, 3> kFields{{
      {"size", true, [](json::Reader& in, CompleteInfo& c) { return store(in.read_u64(), c.size); }},
      {"created", true, [](json::Reader& in, CompleteInfo& c) { return store(in.read_string(), c.created); }},
      {"gen", true, [](json::Reader& in, CompleteInfo& c) { return store(in.read_u64(), c.gen); }},
  }};
  return json::read_record(r, "CompleteInfo", kFields);
}

json::Result<Meta> read_meta(json::Reader& r) {
  using json::store;
  // created, updated and last_used are all strings: swapping their rows would go unnoticed in the
  // array form, where [1,"a","b","c",2] is told apart by position alone.
  static constexpr std::array<json::Field<Meta>, 5> kFields{{
      {"size", true, [](json::Reader& in, Meta& m) { return store(in.read_u64(), m.size); }},
      {"created", true, [](json::Reader& in, Meta& m) { return store(in.read_string(), m.created); }},
      {"updated", true, [](json::Reader& in, Meta& m) { return store(in.read_string(), m.updated); }},
      {"last_used", true, [](json::Reader& in, Meta& m) { return store(in.read_string(), m.last_used); }},
      {"gen", true, [](json::Reader& in, Meta& m) { return store(in.read_u64(), m.gen); }},
  }};
  return json::read_record(r, "Meta", kFields);
}

json::Result<ApiErrorBody> read_api_error_body(json::Reader& r) {
  static constexpr std::array<json::Field<ApiErrorBody>, 2> kFields{{
      {"error", false,
       [](json::Reader& in, ApiErrorBody& b) {
         // An absent key leaves the field empty, and so does an explicit null; another type, such
         // as the number 5, is still an error.
         return json::read_optional(in, b.error, [](json::Reader& x) { return x.read_string(); });
       }},
      {"message", false,
       [](json::Reader& in, ApiErrorBody& b) {
         return json::read_optional(in, b.message, [](json::Reader& x) { return x.read_string(); });
       }},
  }};
  // ["not_found"] is no error code: the array form names both fields.
  return json::read_record(r, "ApiErrorBody", kFields, json::Duplicates::Refuse, json::ArrayLength::All);
}

// The record type comes from the reader's own return type: read_meta returns a Result of Meta, so
// the success type here is Meta.
template <class F>
auto decode(std::string_view body, F&& read)
    -> std::expected<typename decltype(read(std::declval<json::Reader&>()))::value_type, ClientError> {
  auto v = json::parse(body, read);
  if (!v) {
    return std::unexpected(ClientError::http(
        HttpError{HttpFailure::Decode, fmt::format("error decoding response body: {}", v.error().message()), {}}));
  }
  return std::move(*v);
}

}  // namespace

std::expected<UploadSession, ClientError> decode_upload_session(std::string_view body) {
  return decode(body, read_upload_session);
}
std::expected<EtagBody, ClientError> decode_etag_body(std::string_view body) {
  return decode(body, read_etag_body);
}
std::expected<CompleteInfo, ClientError> decode_complete_info(std::string_view body) {
  return decode(body, read_complete_info);
}
std::expected<Meta, ClientError> decode_meta(std::string_view body) { return decode(body, read_meta); }
std::expected<ApiErrorBody, ClientError> decode_api_error_body(std::string_view body) {
  return decode(body, read_api_error_body);
}

}  // namespace carrivo::client
