// The HTTP API of the stand-in server on top of its store, and the test-mode control requests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <httplib.h>

#include "connection.hpp"
#include "faults.hpp"
#include "store.hpp"

namespace carrivo::server {

// The largest body of any request but a part (a complete of 10,000 parts is well below it).
inline constexpr std::size_t kMaxJsonBody = std::size_t{2} << 20;

// The listening server. The library keeps its per-connection routine private, so a connection
// is handed to a second server that holds the routes (`routes()`); around that call a handler can
// end the connection without any reply (DropConnection), which the library itself cannot do, and
// each connection is watched for the deadline of its request heads.
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(std::chrono::milliseconds head_deadline);
  class Routes : public httplib::Server {
   public:
    void follow(socket_t listener) { svr_sock_ = listener; }
  };
  Routes& routes() { return routes_; }
  // After binding: the route server serves while this one listens.
  void connect_routes() { routes_.follow(svr_sock_); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  Routes routes_;
  HeadDeadlines deadlines_;
};

class Api {
 public:
  // `faults` is null outside test mode: then no fault or control request exists.
  Api(Store& store, Clock& clock, Faults* faults, bool log_requests);
  void install(httplib::Server& server);

 private:
  struct Call {
    const httplib::Request& req;
    httplib::Response& res;
    const FaultRule* rule;  // the fault that takes this request, if any
    bool body_read = false;
  };
  using Handler = std::function<void(Call&)>;

  void serve(const std::string& endpoint, const httplib::Request& req, httplib::Response& res,
             std::optional<std::uint64_t> part, const Handler& handler,
             const httplib::ContentReader* reader = nullptr);
  void install_control(httplib::Server& server);

  void create(Call& c);
  void update(Call& c);
  void part(Call& c, const httplib::ContentReader& reader);
  void complete(Call& c);
  void meta(Call& c);
  void touch(Call& c);
  void remove(Call& c);
  void read(Call& c);

  Store& store_;
  Clock& clock_;
  Faults* faults_;
  bool log_requests_;
};

}  // namespace carrivo::server
