/*
 * Serves the backup API over HTTP: it turns requests into calls on the store and the store's
 * answers or errors into JSON, status codes and streamed bodies. A connection enters
 * HttpServer::process_and_close_socket, passes the framing check before its body is read, and
 * reaches a route set up by Api::install. Each backup route goes through Api::serve, which wraps
 * the handler with the fault rule taken for that endpoint, the log record and the connection's
 * fate. A DropConnection thrown on the way must travel up to HttpServer, which closes the socket
 * without a reply. When a Faults object is given, extra routes under /_test change the rules, the
 * request log and the clock.
 */
#include "api.hpp"

#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/socket.hpp"

namespace carrivo::server {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The one capture group makes the id matches[1] in every route that uses it, and the part number
// matches[2]. It admits no slash, so the plain id route cannot swallow paths such as id/meta.
constexpr const char* kId = "([A-Za-z0-9]{1,64})";
// Size of the buffer held for each streamed reply, and so the most that one provider call writes.
constexpr std::size_t kChunk = 256 * 1024;

void reply_json(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& res, const ApiError& e) {
  reply_json(res, e.status, ojson{{"error", e.code}, {"message", e.message}});
}

// Malformed JSON and valid JSON of another kind, such as an array, both give nothing, so callers
// need one check only.
std::optional<json> parse_object(const std::string& body) {
  try {
    json j = json::parse(body);
    if (j.is_object()) return j;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

// The parser stores a non-negative integer as unsigned, so 5 passes while -5, 5.0 and "5" count as
// missing.
std::optional<std::uint64_t> u64_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> string_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ojson session_reply(const Session& s) {
  return ojson{{"uploadId", s.upload_id}, {"gen", s.gen}, {"partSize", kPartSize}, {"maxParts", kMaxParts}};
}

// Checks the size of a new session; the reply codes are the server's own.
std::optional<ApiError> check_session_body(const json& j, std::uint64_t& size) {
  // The size is written only when every check has passed; after an error the caller's variable is
  // unchanged. Refusing zero here also matters to reads, which compute the last byte as size - 1.
  auto part_size = u64_field(j, "partSize");
  auto s = u64_field(j, "size");
  if (!part_size || !s) return bad_request("partSize and size must be unsigned integers");
  if (*part_size != kPartSize) return bad_request("partSize must be 8388608");
  if (*s == 0) return bad_request("size must be positive");
  if (part_count(*s) > kMaxParts) return bad_request("size needs more parts than the server allows");
  size = *s;
  return std::nullopt;
}

// Sends `total` bytes produced by `fill` (offset, buffer, length) as the body, honouring the
// transfer faults of `rule`: a cut after drop_after bytes, a pause after stall_after bytes.
void stream_body(httplib::Response& res, std::uint64_t total, const std::string& content_type,
                 std::function<bool(std::uint64_t, char*, std::size_t)> fill, const FaultRule* rule) {
  // Lives across the provider calls of one reply. The stalled flag makes the pause happen once,
  // although every later offset also lies beyond the stall point.
  struct State {
    std::vector<char> buf = std::vector<char>(kChunk);
    bool stalled = false;
  };
  // The library calls the provider after the handler has returned, so the state must be owned by
  // the callback. It is shared because a std::function must be copyable.
  auto st = std::make_shared<State>();
  std::optional<std::uint64_t> drop = rule ? rule->drop_after : std::nullopt;
  std::optional<std::uint64_t> stall = rule ? rule->stall_after : std::nullopt;
  const std::uint64_t stall_ms = rule ? rule->stall_ms : 0;
  res.set_content_provider(static_cast<std::size_t>(total), content_type,
                           [st, fill = std::move(fill), drop, stall, stall_ms](
                               std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // The pieces before this point are trimmed to end exactly at the
                             // stall offset, so the pause falls between two writes. With
                             // stall_after 100 the first call sends 100 bytes and the second, at
                             // offset 100, sleeps and goes on. A value of 0 sleeps before the
                             // first byte.
                             if (stall && !st->stalled && offset >= *stall) {
                               st->stalled = true;
                               std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
                             }
                             // Returning false ends the transfer although the head has promised
                             // the full length, which the client sees as a cut. With drop_after
                             // 300000 the calls send 262144 and 37856 bytes, and the third one
                             // stops. A drop point at or past the total has no effect.
                             if (drop && offset >= *drop) return false;
                             std::size_t n = std::min(length, kChunk);
                             if (drop) n = std::min<std::size_t>(n, static_cast<std::size_t>(*drop - offset));
                             if (stall && !st->stalled && offset < *stall) {
                               n = std::min<std::size_t>(n, static_cast<std::size_t>(*stall - offset));
                             }
                             if (!fill(offset, st->buf.data(), n)) return false;
                             return sink.write(st->buf.data(), n);
                           });
}

// The one range form the API needs: "bytes=a-b", "bytes=a-" or "bytes=-n". Nothing for any other
// text (the header is then ignored, as HTTP allows).
struct ByteRange {
  // When this is false the other two fields mean nothing. Otherwise both ends are inclusive, as in
  // the header.
  bool satisfiable = true;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Keeps three outcomes apart: nothing means serve the whole backup, an unsatisfiable range means
// 416, and a satisfiable one is already clipped to the size. For size 1000, "bytes=900-5000" gives
// 900 to 999, "bytes=1000-" is unsatisfiable, and "bytes=5-3" is ignored. The size must be
// positive, since the last byte is size - 1.
std::optional<ByteRange> parse_range(std::string_view h, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!h.starts_with(kPrefix)) return std::nullopt;
  h.remove_prefix(kPrefix.size());
  const auto dash = h.find('-');
  if (dash == std::string_view::npos || h.find(',') != std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    // Nineteen digits always fit in 64 bits, so stoull cannot throw; a longer number makes the
    // whole header be ignored.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::stoull(std::string(s));
  };
  const std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  // The suffix form counts from the end: for size 1000, "bytes=-200" gives 800 to 999, and
  // "bytes=-5000" is clipped to the whole backup. Zero bytes from the end cannot be satisfied.
  if (a.empty()) {
    auto n = number(b);
    if (!n) return std::nullopt;
    if (*n == 0) return ByteRange{false};
    return ByteRange{true, *n >= size ? 0 : size - *n, size - 1};
  }
  auto first = number(a);
  if (!first) return std::nullopt;
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  if (*first >= size) return ByteRange{false};
  return ByteRange{true, *first, last};
}

// Bodies are taken with a Content-Length only, and only up to the size the endpoint needs: the
// library would read a chunked body, or one without a length, without any limit. A request without
// either header has no body.
std::optional<ApiError> check_framing(const httplib::Request& req) {
  // Tested first, so a chunked request is refused even when it also names a length.
  if (req.has_header("Transfer-Encoding")) {
    return ApiError{411, "length_required", "a request body needs a Content-Length"};
  }
  const bool part = req.method == "PUT" && req.path.find("/parts/") != std::string::npos;
  const std::size_t count = req.get_header_value_count("Content-Length");
  if (count == 0 && part) return ApiError{411, "length_required", "a part needs a Content-Length"};
  if (count == 0) {
    // Tells the library that there is nothing to read, where a missing length would make it read
    // on without a limit. The request is const in this hook, hence the cast.
    const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    return std::nullopt;
  }
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  // The whole text must be consumed: "12abc" stops early and a number beyond 64 bits sets ec, and
  // both are refused. More than one such header is refused as well, since the copies could
  // disagree.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (count > 1 || text.empty() || text.front() == '-' || text.front() == '+' || ec != std::errc{} ||
      end != text.data() + text.size()) {
    return bad_request("Content-Length must be one decimal number of bytes");
  }
  // Only a part upload may be as large as kPartSize; every other body is held to the JSON limit.
  // The check uses the declared length, before any byte of the body is read.
  if (length > (part ? kPartSize : kMaxJsonBody)) {
    return ApiError{413, "too_large", "the body is larger than this request takes"};
  }
  return std::nullopt;
}

// The library's per-connection routine is private; an explicit instantiation may name it, and
// hands out a pointer to it.
using ProcessFn = bool (httplib::Server::*)(socket_t);
// The friend declaration makes process_fn visible to argument-dependent lookup only, which is why
// the call has to pass a ProcessAccess value.
struct ProcessAccess {
  friend ProcessFn process_fn(ProcessAccess);
};
template <ProcessFn F>
struct ProcessAccessor {
  friend ProcessFn process_fn(ProcessAccess) { return F; }
};
// This instantiation is what defines process_fn. Without it the call in process_and_close_socket
// would have no definition to link to.
template struct ProcessAccessor<&httplib::Server::process_and_close_socket>;

}  // namespace

HttpServer::HttpServer(std::chrono::milliseconds head_deadline) : deadlines_(head_deadline) {
  // The library's POSIX default is SO_REUSEPORT, with which a second server (a test's restart on its
  // old port, say) binds a port this one already listens on, and the system then hands it a share
  // of this server's new connections: requests of one upload meet another data folder ("no such
  // upload session"). An exclusive port refuses that and still allows a restart past TIME_WAIT.
  set_socket_options(
      [](socket_t sock) { platform::socket::exclusive_port(static_cast<platform::socket::Socket>(sock)); });
}

// Runs the library's handling of one connection under the head deadline. The watch is created
// before the library reads anything, so it covers the request head from the start.
bool HttpServer::process_and_close_socket(socket_t sock) {
  if (refusing_connection()) {
    refuse_connection(sock);
    return false;
  }
  HeadDeadlines::Watch watch(deadlines_, sock);
  try {
    // Called on the route server, whose type does not override it: the library's own routine runs.
    httplib::Server& routes = routes_;
    return (routes.*process_fn(ProcessAccess{}))(sock);
  } catch (const DropConnection&) {
    // The exception has left the library's routine before that could close the socket, so it is
    // closed here, with no reply sent.
    httplib::detail::close_socket(sock);
    return false;
  }
}

// A null faults pointer turns off the fault rules, the request record and the /_test routes
// together.
Api::Api(Store& store, Clock& clock, Faults* faults, bool log_requests)
    : store_(store), clock_(clock), faults_(faults), log_requests_(log_requests) {}

// Runs one request in a fixed order: take the fault rule, delay, call the handler, replace or drop
// the reply, adjust headers, end the connection if a body was left unread, then wrap the body for
// transfer faults. The reader is given only for part uploads, whose body the handler pulls itself.
void Api::serve(const std::string& endpoint, const httplib::Request& req, httplib::Response& res,
                std::optional<std::uint64_t> part, const Handler& handler,
                const httplib::ContentReader* reader) {
  std::optional<FaultRule> rule;
  if (faults_) rule = faults_->take(endpoint, part);
  const FaultRule* r = rule ? &*rule : nullptr;
  auto record = [&](int status) {
    if (log_requests_) std::cerr << fmt::format("{} {} {}\n", req.method, req.path, status);
    if (faults_) {
      faults_->log(LoggedRequest{endpoint, req.method, req.path,
                                 endpoint == "read" ? req.get_header_value("Range") : "", status});
    }
  };
  if (r && r->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r->delay_ms));
  // A scripted outcome replaces the handler's reply. With apply set the handler still runs first,
  // so the store changes while the client sees a failure, as when a reply is lost; without it the
  // store is not touched.
  const bool scripted = r && (r->close || r->status);
  Call call{req, res, r};
  if (!scripted || r->apply) handler(call);
  if (scripted && r->close) {
    // Status 0 in the log stands for a connection closed without a reply.
    record(0);
    throw DropConnection{};
  }
  if (scripted) {
    // Starts from an empty reply so that no header or body of an applied handler leaks into the
    // scripted one. The status is present here, because a scripted rule that does not close must
    // have one.
    res = httplib::Response{};
    res.status = *r->status;
    for (const auto& [k, v] : r->headers) res.set_header(k, v);
    if (!r->body.empty()) res.set_content(r->body, r->content_type);
  }
  if (r && r->omit_etag) res.headers.erase("ETag");
  // An unread body would be taken for the next request on this connection; reading it to its
  // declared end would hold the worker for as long as the client likes. The connection ends.
  if (reader && !call.body_read && req.get_header_value("Content-Length") != "0") {
    record(res.status);
    reply_and_close(res);
  }
  // Applies to replies held in memory, such as JSON. A backup read has set up its own stream with
  // the same rule and has an empty body here, so the faults are not applied twice.
  if (r && (r->drop_after || r->stall_after) && !res.body.empty()) {
    // The text moves into shared ownership because it is sent after this method has returned. The
    // type header is erased below since the provider setup adds it again, and it would otherwise
    // appear twice.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");
    stream_body(
        res, body->size(), type,
        [body](std::uint64_t off, char* out, std::size_t n) {
          body->copy(out, n, static_cast<std::size_t>(off));
          return true;
        },
        r);
  }
  // For a streamed reply this is recorded before the body goes out, so a later cut or stall still
  // shows the planned status.
  record(res.status);
}

// Registers every route on the given server. The lambdas hold this object's address, so it must
// outlive the serving. Routes are tried in the order they are added, which is why the catch-all
// patterns come after the real and the /_test ones.
void Api::install(httplib::Server& server) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  const std::string base = "/api/backups";

  server.Post(base,
              [this](Req req, Res res) { serve("create", req, res, {}, [this](Call& c) { create(c); }); });
  server.Put(base + "/" + kId + "/parts/([0-9]{1,10})",
             [this](Req req, Res res, const httplib::ContentReader& reader) {
               // The pattern allows at most ten digits, so the conversion cannot overflow. The
               // number goes to serve so that a fault rule can be matched against a single part.
               const std::uint64_t n = std::stoull(req.matches[2].str());
               serve(
                   "part", req, res, n, [this, &reader](Call& c) { part(c, reader); }, &reader);
             });
  server.Put(base + "/" + kId,
             [this](Req req, Res res) { serve("update", req, res, {}, [this](Call& c) { update(c); }); });
  server.Post(base + "/" + kId + "/complete", [this](Req req, Res res) {
    serve("complete", req, res, {}, [this](Call& c) { complete(c); });
  });
  server.Post(base + "/" + kId + "/touch",
              [this](Req req, Res res) { serve("touch", req, res, {}, [this](Call& c) { touch(c); }); });
  server.Get(base + "/" + kId + "/meta",
             [this](Req req, Res res) { serve("meta", req, res, {}, [this](Call& c) { meta(c); }); });
  server.Get(base + "/" + kId,
             [this](Req req, Res res) { serve("read", req, res, {}, [this](Call& c) { read(c); }); });
  server.Delete(base + "/" + kId,
                [this](Req req, Res res) { serve("delete", req, res, {}, [this](Call& c) { remove(c); }); });

  if (faults_) install_control(server);

  // Every request passes here once its head has arrived and before any of its body is read.
  server.set_pre_routing_handler([](Req req, Res res) {
    HeadDeadlines::head_arrived();
    if (auto e = check_framing(req)) {
      reply_error(res, *e);
      reply_and_close(res);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The library calls its logger after it has written a response, which makes it the hook for the
  // end of a reply; nothing is logged here.
  server.set_logger([](Req, const httplib::Response&) { HeadDeadlines::reply_sent(); });

  auto unknown = [](Req, Res res) { reply_error(res, not_found("no such endpoint")); };
  server.Get(".*", unknown);
  server.Post(".*", unknown);
  server.Put(".*", unknown);
  server.Delete(".*", unknown);

  server.set_exception_handler([](Req, Res res, std::exception_ptr ep) {
    try {
      // Must be passed on: turned into a 500 like the others, it would never reach HttpServer and
      // the client would get a reply instead of a closed connection.
      std::rethrow_exception(ep);
    } catch (const DropConnection&) {
      throw;
    } catch (const std::exception& e) {
      reply_error(res, ApiError{500, "internal", e.what()});
    } catch (...) {
      reply_error(res, ApiError{500, "internal", "unexpected failure"});
    }
  });
}

void Api::install_control(httplib::Server& server) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  server.Post("/_test/faults", [this](Req req, Res res) {
    json j;
    try {
      j = json::parse(req.body);
    } catch (const json::exception&) {
      return reply_error(res, bad_request("the body is not JSON"));
    }
    // A single rule object is accepted as a list of one.
    if (!j.is_array()) j = json::array({j});
    // All rules are read before any is added, so one bad rule leaves the present set unchanged.
    std::vector<FaultRule> rules;
    for (const json& e : j) {
      std::string error;
      auto r = FaultRule::from_json(e, error);
      if (!r) return reply_error(res, bad_request(error));
      rules.push_back(std::move(*r));
    }
    faults_->add(std::move(rules));
    reply_json(res, 200, ojson{{"rules", faults_->rules_json().size()}});
  });
  server.Get("/_test/faults",
             [this](Req, Res res) { res.set_content(faults_->rules_json().dump(), "application/json"); });
  server.Delete("/_test/faults", [this](Req, Res res) {
    faults_->clear();
    res.status = 204;
  });
  server.Get("/_test/requests",
             [this](Req, Res res) { res.set_content(faults_->log_json().dump(), "application/json"); });
  server.Delete("/_test/requests", [this](Req, Res res) {
    faults_->clear_log();
    res.status = 204;
  });
  server.Post("/_test/clock", [this](Req req, Res res) {
    auto j = parse_object(req.body);
    std::optional<std::int64_t> now;
    // A null or absent "now" passes an empty value to set_fixed. A value that is present must be a
    // whole number or a time text that parse_time reads, so 1.5 is refused rather than ignored.
    if (j && j->contains("now") && !(*j)["now"].is_null()) {
      const json& v = (*j)["now"];
      if (v.is_number_integer()) now = v.get<std::int64_t>();
      if (v.is_string()) now = parse_time(v.get<std::string>());
      if (!now) return reply_error(res, bad_request("now is unix seconds or YYYY-MM-DDTHH:MM:SSZ"));
    } else if (!j) {
      return reply_error(res, bad_request("the body is not a JSON object"));
    }
    clock_.set_fixed(now);
    reply_json(res, 200, ojson{{"now", clock_.now()}});
  });
}

// Everything in the body is checked before the store is called, so a bad request creates no
// session. Unlike update, the id comes from the body and a verifier is required with it.
void Api::create(Call& c) {
  auto j = parse_object(c.req.body);
  if (!j) return reply_error(c.res, bad_request("the body is not a JSON object"));
  auto id = string_field(*j, "id");
  auto verifier = string_field(*j, "verifier");
  if (!id || !is_backup_id(*id)) return reply_error(c.res, bad_request("invalid backup id"));
  if (!verifier || !is_lower_hex(*verifier, 64)) {
    return reply_error(c.res, bad_request("verifier must be 64 lowercase hex digits"));
  }
  std::uint64_t size = 0;
  if (auto e = check_session_body(*j, size)) return reply_error(c.res, *e);
  auto s = store_.create(*id, size, *verifier);
  if (!s) return reply_error(c.res, s.error());
  reply_json(c.res, 200, session_reply(*s));
}

// Opens a new session for an existing id: the id comes from the path and the Authorization header
// goes to the store, whose error becomes the reply.
void Api::update(Call& c) {
  auto j = parse_object(c.req.body);
  if (!j) return reply_error(c.res, bad_request("the body is not a JSON object"));
  std::uint64_t size = 0;
  if (auto e = check_session_body(*j, size)) return reply_error(c.res, *e);
  auto s = store_.update(c.req.matches[1].str(), c.req.get_header_value("Authorization"), size);
  if (!s) return reply_error(c.res, s.error());
  reply_json(c.res, 200, session_reply(*s));
}

void Api::part(Call& c, const httplib::ContentReader& reader) {
  // Hands the store a way to pull the body instead of the bytes themselves. If the store refuses
  // before calling it, body_read stays false and serve ends the connection.
  auto body = [&](const std::function<bool(const char*, std::size_t)>& sink) {
    c.body_read = true;
    return reader([&](const char* data, std::size_t n) { return sink(data, n); });
  };
  auto refuse = [&](const ApiError& e) { reply_error(c.res, e); };
  const std::string length_text = c.req.get_header_value("Content-Length");
  // Digits only and at most nineteen of them, so the conversion below cannot throw.
  if (length_text.empty() || length_text.size() > 19 ||
      length_text.find_first_not_of("0123456789") != std::string::npos) {
    return refuse(ApiError{411, "length_required", "a part needs a Content-Length"});
  }
  const std::uint64_t length = std::stoull(length_text);
  auto etag = store_.put_part(c.req.matches[1].str(), c.req.get_header_value("Authorization"),
                              c.req.get_header_value("x-upload-id"), std::stoull(c.req.matches[2].str()),
                              length, body);
  if (!etag) return refuse(etag.error());
  reply_json(c.res, 200, ojson{{"etag", *etag}});
}

void Api::complete(Call& c) {
  auto j = parse_object(c.req.body);
  if (!j) return reply_error(c.res, bad_request("the body is not a JSON object"));
  auto gen = u64_field(*j, "gen");
  auto upload_id = string_field(*j, "uploadId");
  auto parts_it = j->find("parts");
  if (!gen || !upload_id || parts_it == j->end() || !parts_it->is_array()) {
    return reply_error(c.res, bad_request("gen, parts and uploadId are required"));
  }
  std::vector<PartRef> parts;
  // Checks only the shape of the list. Order and repeated numbers go to the store as the client
  // sent them, and the first bad element refuses the whole request.
  for (const json& p : *parts_it) {
    if (!p.is_object()) return reply_error(c.res, bad_request("each part is an object"));
    auto n = u64_field(p, "n");
    auto etag = string_field(p, "etag");
    if (!n || !etag) return reply_error(c.res, bad_request("each part needs n and etag"));
    parts.push_back(PartRef{*n, *etag});
  }
  auto info = store_.complete(c.req.matches[1].str(), c.req.get_header_value("Authorization"), *upload_id,
                              *gen, parts);
  if (!info) return reply_error(c.res, info.error());
  reply_json(c.res, 200,
             ojson{{"size", info->size}, {"created", time_text(info->created)}, {"gen", info->gen}});
}

void Api::meta(Call& c) {
  auto b = store_.meta(c.req.matches[1].str());
  if (!b) return reply_error(c.res, b.error());
  reply_json(c.res, 200,
             ojson{{"size", b->size},
                   {"created", time_text(b->created)},
                   {"updated", time_text(b->updated)},
                   {"last_used", time_text(b->last_used)},
                   {"gen", b->gen}});
}

void Api::touch(Call& c) {
  auto r = store_.touch(c.req.matches[1].str(), c.req.get_header_value("Authorization"));
  if (!r) return reply_error(c.res, r.error());
  c.res.status = 204;
}

void Api::remove(Call& c) {
  // The rule's keep flag is handed to the store along with the request; without a rule it is
  // false.
  auto r =
      store_.remove(c.req.matches[1].str(), c.req.get_header_value("Authorization"), c.rule && c.rule->keep);
  if (!r) return reply_error(c.res, r.error());
  c.res.status = 204;
}

// Streams a backup or one range of it and applies the faults that concern reads. For size 1000 and
// "bytes=200-299" the reply is a 206 with 100 bytes and "bytes 200-299/1000"; without a usable
// range it is a 200 with everything.
void Api::read(Call& c) {
  // The reply cuts the range itself; left in place, the library would cut it a second time.
  const_cast<httplib::Request&>(c.req).ranges.clear();
  const std::string id = c.req.matches[1].str();
  auto blob = store_.open_blob(id);
  if (!blob) return reply_error(c.res, blob.error());
  const std::uint64_t size = blob->backup.size;
  c.res.set_header("ETag", blob->backup.etag());
  c.res.set_header("Accept-Ranges", "bytes");
  std::optional<ByteRange> range;
  if (!(c.rule && c.rule->ignore_range)) range = parse_range(c.req.get_header_value("Range"), size);
  if (range && !range->satisfiable) {
    c.res.set_header("Content-Range", fmt::format("bytes */{}", size));
    reply_error(c.res, ApiError{416, "range_not_satisfiable", "the range lies beyond the end of the backup"});
  } else {
    const std::uint64_t first = range ? range->first : 0;
    const std::uint64_t last = range ? range->last : size - 1;
    c.res.status = range ? 206 : 200;
    if (range) c.res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    if (c.rule && c.rule->content_range) {
      // set_header adds a line and does not replace one, so the computed value has to go first.
      c.res.headers.erase("Content-Range");
      c.res.set_header("Content-Range", *c.rule->content_range);
    }
    if (c.rule && c.rule->omit_content_range) c.res.headers.erase("Content-Range");
    std::uint64_t body_len = last - first + 1;
    // Shortens the declared length itself, so the client gets a complete but smaller body than
    // Content-Range states. A drop_after rule differs: it cuts below the declared length.
    if (c.rule && c.rule->body_bytes) body_len = std::min(body_len, *c.rule->body_bytes);
    auto file = blob->file;
    stream_body(
        c.res, body_len, "application/octet-stream",
        [file, first](std::uint64_t off, char* out, std::size_t n) {
          // Provider offsets count from the start of the reply, so the range's first byte is
          // added: offset 50 of a range from 200 reads at 250. A short read returns false and ends
          // the transfer rather than sending stale buffer bytes.
          file->seekg(static_cast<std::streamoff>(first + off));
          file->read(out, static_cast<std::streamsize>(n));
          return static_cast<std::size_t>(file->gcount()) == n;
        },
        c.rule);
  }
  // Done after the headers and the open file are settled but before the body is sent, so the
  // backup changes under a client in the middle of its download. A failure is only logged and
  // leaves this reply as it is.
  if (c.rule && c.rule->replace) {
    if (auto r = store_.replace_blob(id, c.rule->replace_size); !r) {
      std::cerr << "carrivo-server: fault replace failed: " << r.error().message << "\n";
    }
  }
}

}  // namespace carrivo::server
