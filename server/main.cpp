// carrivo-server: the stand-in backup server. Stores backups under a data folder and speaks the
// backup API on 127.0.0.1 (by default); with --test-faults it also takes fault scripts from tests.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <sodium.h>
#include <CLI/CLI.hpp>

#include "api.hpp"

namespace {

// Shown at the end of --help. The raw string keeps its line breaks and quotes as typed; the keys
// and defaults listed here restate the fields of FaultRule, so a new rule field needs an entry
// here too.
constexpr const char* kFaultHelp = R"(
Test mode (--test-faults) adds control requests; without the flag none of them exists:
  POST   /_test/faults    one rule object or an array of them, appended to the script
  GET    /_test/faults    the rules still pending;  DELETE /_test/faults clears them
  GET    /_test/requests  every request served so far: endpoint, method, path, range, status
                          (0 = closed without reply);  DELETE /_test/requests clears the list
  POST   /_test/clock     {"now": <unix seconds> | "YYYY-MM-DDTHH:MM:SSZ" | null}
A rule: {"endpoint": "meta|create|update|part|complete|touch|delete|read|any",
         "skip": k (let k matching requests pass first, default 0),
         "times": n (default 1; -1 for ever), "part": n (only that part number),
         "status": s, "body": "...", "content_type": "...", "headers": {..}  (scripted reply),
         "close": true (close the connection without a reply),
         "apply": true (handle the request first, then send the scripted reply or close),
         "delay_ms": ms (before handling), "drop_after": k (close after k body bytes),
         "stall_after": k, "stall_ms": ms (pause after k body bytes), "omit_etag": true,
         "ignore_range": true (200 with the whole file), "content_range": "bytes 10-57/100",
         "omit_content_range": true (a 206 without it), "body_bytes": n (only n bytes of the range),
         "replace": true, "replace_size": n (after this read, store the file again as a new
         version, optionally cut to n bytes: the ETag changes), "keep": true (delete answers
         as if done and keeps the backup)}
--fault-script FILE loads such rules at start.)";

}  // namespace

// Exit status 2 stands for a clock text or fault script that cannot be used, 1 for a failure of
// libsodium, the store or the listening socket. Command-line errors and --help leave through
// CLI11_PARSE, which returns from main itself.
int main(int argc, char** argv) {
  using namespace carrivo::server;
  CLI::App app{"carrivo-server: stand-in backup server for carrivo"};
  std::string data_dir, host = "127.0.0.1", now_text, script;
  int port = 0;
  int head_timeout = 10;
  int max_connections = 256;
  bool test_faults = false, log_requests = false;
  app.add_option("--data", data_dir, "Folder that holds the backups and upload sessions")->required();
  app.add_option("--host", host, "Address to listen on")->capture_default_str();
  app.add_option("--port", port, "Port to listen on; 0 picks a free one")->capture_default_str();
  app.add_option("--now", now_text,
                 "Fix the server's clock (unix seconds or YYYY-MM-DDTHH:MM:SSZ); also CARRIVO_SERVER_NOW");
  app.add_flag("--test-faults", test_faults, "Enable fault injection and the /_test/ control requests");
  app.add_option("--fault-script", script, "JSON file of fault rules to load at start (needs --test-faults)");
  app.add_option("--head-timeout", head_timeout,
                 "Seconds a connection may take to send a request head, counted from its start or its "
                 "previous reply")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  app.add_option("--max-connections", max_connections,
                 "Connections held at once (served by one of 32 workers, or waiting for one); one more "
                 "is answered 503")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  app.add_flag("--log", log_requests, "Log one line per request (method, path, status) to stderr");
  app.footer(std::string("The first line on stdout is \"carrivo-server listening on http://HOST:PORT\".\n") +
             kFaultHelp);
  CLI11_PARSE(app, argc, argv);

  // libsodium answers 1 when it is already initialised, so only a negative result is a failure.
  // This has to come before any other use of the library.
  if (sodium_init() < 0) {
    std::cerr << "carrivo-server: libsodium failed to start\n";
    return 1;
  }
  Clock clock;
  // The environment is asked only when --now was not given, so the option wins over it.
  if (now_text.empty()) {
    if (const char* env = std::getenv("CARRIVO_SERVER_NOW")) now_text = env;
  }
  if (!now_text.empty()) {
    auto now = parse_time(now_text);
    if (!now) {
      std::cerr << "carrivo-server: --now takes unix seconds or YYYY-MM-DDTHH:MM:SSZ\n";
      return 2;
    }
    clock.set_fixed(*now);
  }

  Faults faults;
  if (!script.empty()) {
    if (!test_faults) {
      std::cerr << "carrivo-server: --fault-script needs --test-faults\n";
      return 2;
    }
    // A file that cannot be opened gives an empty text, which the parser rejects, so it ends in
    // the same message as malformed JSON.
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<FaultRule> rules;
    try {
      auto j = nlohmann::json::parse(text.str());
      // A lone object {..} is wrapped as [{..}], so one loop serves both forms.
      if (!j.is_array()) j = nlohmann::json::array({j});
      for (const auto& e : j) {
        std::string error;
        auto r = FaultRule::from_json(e, error);
        // Thrown so that a bad rule and bad JSON share the handler below. The rules are added only
        // after the whole list has passed, so a script is loaded completely or not at all.
        if (!r) throw std::runtime_error(error);
        rules.push_back(std::move(*r));
      }
    } catch (const std::exception& e) {
      std::cerr << "carrivo-server: bad fault script: " << e.what() << "\n";
      return 2;
    }
    faults.add(std::move(rules));
  }

  Store store(data_dir, clock);
  // Has to finish before requests are served: the start-up pass removes folders without a record
  // and takes no backup lock for it.
  if (auto r = store.open(); !r) {
    std::cerr << "carrivo-server: " << r.error().message << "\n";
    return 1;
  }
  Api api(store, clock, test_faults ? &faults : nullptr, log_requests);
  HttpServer server{std::chrono::seconds(head_timeout)};
  // Parts are 8 MiB; a complete of many parts is the largest JSON body.
  server.routes().set_payload_max_length(static_cast<std::size_t>(kPartSize) + 65536);
  // A part of 8 MiB on a slow or busy machine may take longer than the library's 5 s default.
  for (httplib::Server* s :
       {static_cast<httplib::Server*>(&server), static_cast<httplib::Server*>(&server.routes())}) {
    s->set_read_timeout(60);
    s->set_write_timeout(60);
    // Replies go out as soon as they are written: with Nagle's rule the last short segment of a reply
    // waits for the client's delayed acknowledgement, 40 ms on Linux, on many ranged reads.
    s->set_tcp_nodelay(true);
  }
  // With 256 connections this gives 32 workers and 224 waiting places; with 10 it gives 10 workers
  // and none waiting. The option's lower bound of 1 guarantees a worker, and workers never exceed
  // the total, so the unsigned subtraction below cannot wrap.
  const auto workers = static_cast<std::size_t>(std::min(max_connections, 32));
  const auto waiting = static_cast<std::size_t>(max_connections) - workers;
  // The library takes ownership of the pool returned here. The counts are captured by value, so
  // the factory does not depend on these locals.
  server.new_task_queue = [workers, waiting] { return new BoundedPool(workers, waiting); };
  api.install(server.routes());

  int bound = port;
  // The two calls report differently, one with the chosen port or a negative number, the other
  // with a bool; both failures become a value of 0 or less for the one test below.
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::cerr << fmt::format("carrivo-server: cannot listen on {} port {}\n", host, port);
    return 1;
  }
  server.connect_routes();
  // An IPv6 literal contains colons itself, so brackets keep the port after it recognisable. The
  // line printed carries the bound port, which is how a caller using --port 0 learns it.
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // Connections made from here on wait in the listen queue until the loop below takes them.
  std::cout << fmt::format("carrivo-server listening on http://{}:{}", shown_host, bound) << std::endl;
  // Blocks until the server stops. The line above is flushed first, as output to a pipe could
  // otherwise stay in the buffer for as long as the server runs.
  return server.listen_after_bind() ? 0 : 1;
}
