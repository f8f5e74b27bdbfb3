// What the server client puts on the wire, seen by a small recording HTTP server in this process:
// methods, paths below a base URL with a path of its own, the user agent, which requests carry the
// bearer token, the further headers and the bodies.
#include <httplib.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/client/server_client.hpp"

namespace carrivo::client {
namespace {

// Calls the client's operations one after another against an HTTP server on a thread of this
// process. A single handler records each request in this form and sends back a canned reply that
// lets the client go on. Once the server has stopped, the records are compared with a table in
// call order, so the order of the calls and that of the rows must change together.
struct Seen {
  std::string method, path, agent, type, upload_id, length, range, body;
  std::optional<std::string> auth;
};

TEST(ClientRequests, WhatGoesOnTheWire) {
  httplib::Server server;
  std::mutex mutex;
  std::vector<Seen> seen;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    Seen s{req.method,
           req.path,
           req.get_header_value("User-Agent"),
           req.get_header_value("Content-Type"),
           req.get_header_value("x-upload-id"),
           req.get_header_value("Content-Length"),
           req.get_header_value("Range"),
           req.body,
           {}};
    // A missing header reads as an empty string, so the optional is what tells no Authorization
    // from an empty one.
    if (req.has_header("Authorization")) s.auth = req.get_header_value("Authorization");
    {
      // Handlers run on the server's threads, not on the test's.
      std::lock_guard lock(mutex);
      seen.push_back(s);
    }
    const std::string& p = req.path;
    // The order of the branches matters: a path ending in /meta is also a GET and would otherwise
    // get the 206 reply meant for ranged reads.
    if (p.ends_with("/meta")) {
      res.set_content(R"({"size":3,"created":"c","updated":"u","last_used":"l","gen":7})",
                      "application/json");
    } else if (p.ends_with("/complete")) {
      res.set_content(R"({"size":5,"created":"c","gen":7})", "application/json");
    } else if (p.find("/parts/") != std::string::npos) {
      // The quotes are part of the etag and must come back unchanged in the complete body.
      res.set_content(R"({"etag":"\"p\""})", "application/json");
    } else if (req.method == "POST" && p.ends_with("/touch")) {
      res.status = 204;
    } else if (req.method == "DELETE") {
      res.status = 204;
    } else if (req.method == "GET") {
      res.status = 206;
      res.set_header("ETag", "\"g7\"");
      res.set_header("Content-Range", "bytes 0-2/3");
      res.set_content("abc", "application/octet-stream");
    } else {
      // Create and update both end up here. The part size has to be 8 MiB, 8 * 1024 * 1024 =
      // 8388608, or the client refuses the session.
      res.set_content(R"({"uploadId":"up-1","gen":7,"partSize":8388608,"maxParts":100})", "application/json");
    }
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  // One request per connection, so that stopping does not wait for an idle kept-alive one.
  server.set_keep_alive_max_count(1);
  // Binding comes before the thread starts, because the client's URL needs the port number.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  kdf::Keys keys;
  keys.lookup_id = "0123456789abcdef0123456789abcdef";
  // Gives 32 different bytes, from 1 up to 31 * 7 + 1 = 218, so none overflows.
  for (std::size_t i = 0; i < 32; ++i) keys.write_token.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string bearer = "Bearer " + kdf::write_token_b64(keys);
  // 32 bytes are 256 bits, which take 43 base64 characters without padding; "Bearer " adds 7.
  ASSERT_EQ(bearer.size(), 7u + 43u);
  const std::string id = keys.lookup_id;

  // The blanks and the trailing slashes must go while the path stays, so requests begin with
  // /base/api/backups.
  auto c = new_client(" http://127.0.0.1:" + std::to_string(port) + "/base/// ").value();
  ASSERT_TRUE(get_meta(c, id));
  auto session = create_backup(c, keys, 20);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(update_backup(c, keys, 20));
  const std::string bytes = "hello";
  auto part =
      put_part(c, keys, *session, 10, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->n, 10u);
  EXPECT_EQ(part->etag, "\"p\"");
  const std::vector<PartRef> parts{*part};
  ASSERT_TRUE(complete_upload(c, keys, *session, parts));
  ASSERT_TRUE(touch_backup(c, keys));
  ASSERT_TRUE(delete_backup(c, keys));
  auto range = get_range(c, id, "bytes=0-2");
  ASSERT_TRUE(range) << range.error().message();
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->etag, "\"g7\"");
  EXPECT_EQ(range->content_range, "bytes 0-2/3");
  EXPECT_EQ(range->body, "abc");

  server.stop();
  // After the join no handler is running, so the records can be read without the mutex.
  serving.join();

  const std::string base = "/base/api/backups";
  const std::optional<std::string> none;
  // Bodies are compared as text, so the order of the JSON keys counts: partSize before size, etag
  // before n. Create and the two reads must carry no token, hence none in their rows. The agent
  // column is left empty because the loop checks it against a fixed value.
  const Seen expected[] = {
      {"GET", base + "/" + id + "/meta", "", "", "", "", "", "", none},
      {"POST", base, "", "application/json", "", "", "", create_body(id, 20, kdf::key_fingerprint(keys)),
       none},
      {"PUT", base + "/" + id, "", "application/json", "", "", "", R"({"partSize":8388608,"size":20})",
       bearer},
      {"PUT", base + "/" + id + "/parts/10", "", "application/octet-stream", "up-1", "5", "", "hello",
       bearer},
      {"POST", base + "/" + id + "/complete", "", "application/json", "", "", "",
       R"({"gen":7,"parts":[{"etag":"\"p\"","n":10}],"uploadId":"up-1"})", bearer},
      {"POST", base + "/" + id + "/touch", "", "", "", "", "", "", bearer},
      {"DELETE", base + "/" + id, "", "", "", "", "", "", bearer},
      {"GET", base + "/" + id, "", "", "", "", "bytes=0-2", "", none},
  };
  // This has to stop the test: the loop runs to the size of seen, and one extra request, such as a
  // retry, would index past the end of the table.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& s = seen[i];
    const Seen& e = expected[i];
    EXPECT_EQ(s.method, e.method) << i;
    EXPECT_EQ(s.path, e.path) << i;
    EXPECT_EQ(s.agent, "carrivo/0.1.0") << i;
    EXPECT_EQ(s.auth, e.auth) << i;
    EXPECT_EQ(s.type, e.type) << i;
    EXPECT_EQ(s.upload_id, e.upload_id) << i;
    // An empty length means not checked, unlike the other header columns, where empty means that
    // the header must be absent or empty. Only the part upload names one: 5, for "hello".
    if (!e.length.empty()) {
      EXPECT_EQ(s.length, e.length) << i;
    }
    EXPECT_EQ(s.range, e.range) << i;
    EXPECT_EQ(s.body, e.body) << i;
  }
  // The create body carries the verifier, never the token itself.
  EXPECT_EQ(seen[1].body.find(kdf::write_token_b64(keys)), std::string::npos);
}

}  // namespace
}  // namespace carrivo::client
