// Rules of the server client that need no server: URL and id checks, the retry test, the status
// check's fallbacks. Requests against a real server are in tests/server/client_server_test.cpp.
#include "core/client/server_client.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "support/scoped_env.hpp"

namespace carrivo::client {
namespace {

TEST(ServerClient, BaseUrlNormalisation) {
  // The outer whitespace goes first, which exposes the three trailing slashes to the stripping
  // loop; the slash inside the path stays.
  auto c = new_client(" \thttp://127.0.0.1:9/base/// \n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_url(), "http://127.0.0.1:9/base");
  EXPECT_EQ(new_client("https://x.example")->base_url(), "https://x.example");
  // The first two lose their slashes and become "https:" and "http:", so they fail the scheme
  // test, as does the upper-case scheme.
  for (const char* bad : {"https://", "http:///", "HTTPS://x", "ftp://x", "", "   ", "x.example"}) {
    auto e = new_client(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "protocol error: base url must start with http:// or https://");
  }
}

TEST(ServerClient, UrlFromEnvironment) {
  carrivo::testing::ScopedEnv url("CARRIVO_URL", std::nullopt);
  const auto client_from_env = [] { return new_client(chosen_base_url(std::nullopt, state::settings_from_env())); };
  EXPECT_EQ(client_from_env()->base_url(), DEFAULT_BASE_URL);
  // A blank variable must count as unset: passed on as it is, it would be trimmed to nothing and
  // refused by new_client.
  platform::set_env("CARRIVO_URL", " \t ");
  EXPECT_EQ(client_from_env()->base_url(), DEFAULT_BASE_URL);
  platform::set_env("CARRIVO_URL", "http://h:1/");
  EXPECT_EQ(client_from_env()->base_url(), "http://h:1");
  // The option wins although the variable is still set.
  EXPECT_EQ(chosen_base_url("http://given", state::settings_from_env()), "http://given");
  // A variable that is set but lacks a scheme is an error and does not fall back to the default.
  platform::set_env("CARRIVO_URL", "h:1");
  EXPECT_EQ(client_from_env().error().kind(), ClientError::Kind::Protocol);
}

TEST(ServerClient, BackupIds) {
  EXPECT_TRUE(check_backup_id(std::string(64, 'a')));
  EXPECT_TRUE(check_backup_id("0123456789abcdefABCDEFzZ"));
  // One character over the limit, the empty id, URL punctuation, and a two-byte UTF-8 letter that
  // lies outside the ASCII ranges.
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a-b"), std::string("a.b"),
                          std::string("a/b"), std::string("a%b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(check_backup_id(bad)) << bad;
  }
  // No request leaves for a refused id, and part number 0 is tested first.
  auto c = new_client("http://127.0.0.1:1").value();
  // Only the id is filled in, since the check returns before any other key is used.
  kdf::Keys keys;
  keys.lookup_id = "bad id";
  EXPECT_EQ(get_meta(c, "x/y").error().message(), "protocol error: invalid backup id");
  // Both the id and the part number are wrong here, so the message proves which test runs first.
  EXPECT_EQ(put_part(c, keys, UploadSession{}, 0, {}).error().message(),
            "protocol error: part numbers start at 1");
  EXPECT_EQ(put_part(c, keys, UploadSession{}, 1, {}).error().message(), "protocol error: invalid backup id");
  EXPECT_EQ(delete_backup(c, keys).error().message(), "protocol error: invalid backup id");
}

TEST(ServerClient, RetryTest) {
  auto http = [](HttpFailure k) { return ClientError::http(HttpError{k, "x", {}}); };
  EXPECT_TRUE(is_retryable(http(HttpFailure::Transport)));
  EXPECT_FALSE(is_retryable(http(HttpFailure::Build)));
  EXPECT_FALSE(is_retryable(http(HttpFailure::Redirect)));
  EXPECT_FALSE(is_retryable(http(HttpFailure::Decode)));
  // 599 and 500 mark the span tested as retryable, with 499 below as the nearest status that is
  // not.
  for (std::uint16_t s : {429, 500, 502, 503, 599})
    EXPECT_TRUE(is_retryable(ClientError::api(s, "x", ""))) << s;
  for (std::uint16_t s : {400, 401, 403, 404, 409, 416, 499})
    EXPECT_FALSE(is_retryable(ClientError::api(s, "x", ""))) << s;
  // The error code overrides a status that would otherwise be retried.
  EXPECT_FALSE(is_retryable(ClientError::api(500, "budget_exceeded", "")));
  EXPECT_FALSE(is_retryable(ClientError::api(429, "budget_exceeded", "")));
  // Differs only in case, so it is not the special code and the status decides.
  EXPECT_TRUE(is_retryable(ClientError::api(500, "Budget_Exceeded", "")));
  EXPECT_FALSE(is_retryable(ClientError::protocol("x")));
  EXPECT_FALSE(is_retryable(ClientError::etag_changed()));
  EXPECT_FALSE(is_retryable(ClientError::io(platform::IoError::other("x"))));
}

TEST(ServerClient, StatusCheckFallbacks) {
  auto e = check_status(409, R"({"error":"exists","message":"taken"})");
  EXPECT_EQ(e.message(), "api error 409: exists: taken");
  // An object without fields still decodes, so the message is empty rather than the text "{}".
  EXPECT_EQ(check_status(500, "{}").message(), "api error 500: unknown: ");
  EXPECT_EQ(check_status(500, R"({"error":"x"})").message(), "api error 500: x: ");
  // A null field is treated like an absent one, while the message beside it is kept.
  EXPECT_EQ(check_status(500, R"({"error":null,"message":"m"})").message(), "api error 500: unknown: m");
  EXPECT_EQ(check_status(502, "").message(), "api error 502: unknown: ");
  // A short array is no error body: its text is the message, so a delete does not take it for gone.
  EXPECT_EQ(check_status(410, R"(["not_found"])").message(), R"(api error 410: unknown: ["not_found"])");
  // 6 + 293 + 7 = 306 characters, long enough to be cut.
  const std::string html = "<html>" + std::string(293, 'x') + "</html>";
  ASSERT_EQ(html.size(), 306u);
  EXPECT_EQ(check_status(502, html).api_message(), html.substr(0, 200));
  // The 200th character is two bytes long and stays whole.
  const std::string mixed = std::string(199, 'a') + "\xc3\xa9" + std::string(99, 'b');
  // 200 characters but 201 bytes: a cut by bytes would split the last one.
  EXPECT_EQ(check_status(502, mixed).api_message(), std::string(199, 'a') + "\xc3\xa9");
  // A long message inside a decoded body is taken whole.
  const std::string long_msg(500, 'm');
  // The 200-character limit applies only to text that could not be decoded.
  EXPECT_EQ(check_status(400, R"({"message":")" + long_msg + R"("})").api_message(), long_msg);
  EXPECT_EQ(e.kind(), ClientError::Kind::Api);
  EXPECT_EQ(e.status(), 409);
  EXPECT_EQ(e.error_code(), "exists");
  EXPECT_EQ(e.api_message(), "taken");
  EXPECT_EQ(ClientError::etag_changed().message(), "backup changed while it was being read (etag changed)");
}

// Tab is the one control character accepted here; a line break could end the header and start
// another.
TEST(ServerClient, HeaderValues) {
  EXPECT_TRUE(is_valid_header_value("abc\tdef ~"));
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
  // The explicit length matters: without it the string would stop at the NUL and be the valid
  // value "a".
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

}  // namespace
}  // namespace carrivo::client
