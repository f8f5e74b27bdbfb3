/*
 * Checks the exact text of the request bodies and the strictness of the reply readers. Bodies are
 * compared as whole strings, so a change in key order, spacing or number format fails. Readers are
 * fed good and bad replies directly as text, with no server or connection, and many failures are
 * also matched by a fragment of the message, which ties the test to the reason and not just the
 * refusal.
 */
#include "core/client/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace carrivo::client {
namespace {

TEST(Messages, RequestBodiesAreCompactAndSorted) {
  EXPECT_EQ(create_body("0123456789abcdef0123456789abcdef", 20, std::string(64, 'a')),
            R"({"id":"0123456789abcdef0123456789abcdef","partSize":8388608,"size":20,"verifier":")" +
                std::string(64, 'a') + R"("})");
  // 2^64 - 1 has to come out digit for digit; a detour through a double would round it.
  EXPECT_EQ(update_body(18446744073709551615u), R"({"partSize":8388608,"size":18446744073709551615})");
  const UploadSession s{"up-1", 7, PART_SIZE, 10000};
  const std::vector<PartRef> parts{{2, "\"b\""}, {1, "a"}};  // sent in the order given
  // The quotes belong to the etag and are sent escaped; partSize and maxParts of the session do
  // not go into the body.
  EXPECT_EQ(complete_body(s, parts).value(),
            R"({"gen":7,"parts":[{"etag":"\"b\"","n":2},{"etag":"a","n":1}],"uploadId":"up-1"})");
  EXPECT_EQ(complete_body(s, {}).value(), R"({"gen":7,"parts":[],"uploadId":"up-1"})");
  EXPECT_EQ(parts_to_json(parts).dump(), R"([{"etag":"\"b\"","n":2},{"etag":"a","n":1}])");
  // 0xff occurs nowhere in valid UTF-8, so the strict writer throws and complete_body must turn
  // that into a Build error.
  auto refused = complete_body(UploadSession{"\xff", 1, PART_SIZE, 1}, {});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().http_error(), nullptr);
  EXPECT_EQ(refused.error().http_error()->kind, HttpFailure::Build);
  EXPECT_TRUE(refused.error().message().starts_with("http error: builder error: ")) << refused.error().message();
}

TEST(Messages, UploadSessionReader) {
  struct Case {
    const char* body;
    bool ok;
    const char* error_part = "";
  };
  // Accepted are any key order, unknown keys, the array form and blanks around the value. Refused
  // numbers include 1.0 and 1e3, whole in value but not written as integers, and
  // 18446744073709551616, which is 2^64 and one more than gen can hold. Key names are compared
  // with case, so UploadId counts as unknown and uploadId as missing. A fifth array element is
  // reported as trailing characters, a missing fourth by naming the 4 elements expected.
  const Case cases[] = {
      {R"({"uploadId":"u","gen":1,"partSize":8388608,"maxParts":10000})", true},
      {R"({"maxParts":3,"partSize":8388608,"gen":18446744073709551615,"uploadId":"u","newer":{"x":[1,2]}})",
       true},
      {"[\"u\",1,8388608,10000]", true},
      {"  {\"uploadId\":\"u\",\"gen\":1,\"partSize\":1,\"maxParts\":1}\r\n\t ", true},
      {"[\"u\",1,8388608]", false, "struct UploadSession with 4 elements"},
      {"[\"u\",1,8388608,1,2]", false, "trailing characters"},
      {R"({"uploadId":"u","gen":1,"partSize":8388608})", false, "missing field `maxParts`"},
      {R"({"uploadId":"u","uploadId":"u","gen":1,"partSize":8388608,"maxParts":1})", false,
       "duplicate field"},
      {R"({"uploadId":"u","gen":1.0,"partSize":8388608,"maxParts":1})", false},
      {R"({"uploadId":"u","gen":1e3,"partSize":8388608,"maxParts":1})", false},
      {R"({"uploadId":"u","gen":-1,"partSize":8388608,"maxParts":1})", false},
      {R"({"uploadId":"u","gen":"1","partSize":8388608,"maxParts":1})", false},
      {R"({"uploadId":"u","gen":null,"partSize":8388608,"maxParts":1})", false},
      {R"({"uploadId":"u","gen":18446744073709551616,"partSize":8388608,"maxParts":1})", false},
      {R"({"uploadId":null,"gen":1,"partSize":8388608,"maxParts":1})", false},
      {R"({"UploadId":"u","gen":1,"partSize":8388608,"maxParts":1})", false, "missing field `uploadId`"},
      {R"({"uploadId":"u","gen":1,"partSize":8388608,"maxParts":1}x)", false, "trailing characters"},
      {R"({"uploadId":"u","gen":1,"partSize":8388608,"maxParts":1}{})", false},
      {"\"u\"", false, "struct UploadSession"},
      {"", false},
  };
  for (const Case& c : cases) {
    auto s = decode_upload_session(c.body);
    EXPECT_EQ(s.has_value(), c.ok) << c.body;
    if (!s) {
      EXPECT_NE(s.error().message().find(c.error_part), std::string::npos)
          << c.body << " -> " << s.error().message();
    }
  }
  // The table only checks that the array form is accepted; this checks that each element lands in
  // its field.
  EXPECT_EQ(decode_upload_session("[\"u\",1,8388608,10000]").value(),
            (UploadSession{"u", 1, PART_SIZE, 10000}));
}

TEST(Messages, OtherReplyRecords) {
  EXPECT_EQ(decode_etag_body(R"({"etag":"\"p1\""})").value().etag, "\"p1\"");
  EXPECT_EQ(decode_etag_body(R"(["e"])").value().etag, "e");
  // Two equal values are refused as well: the reader goes by the repeated key, not by a conflict.
  auto dup = decode_etag_body(R"({"etag":"a","etag":"a"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("duplicate field `etag`"), std::string::npos);
  EXPECT_NE(decode_etag_body("[]").error().message().find("struct EtagBody with 1 element"), std::string::npos);

  EXPECT_EQ(decode_complete_info(R"({"size":5,"created":"c","gen":2})").value(), (CompleteInfo{5, "c", 2}));
  EXPECT_NE(decode_complete_info("[5,\"c\"]").error().message().find("struct CompleteInfo with 3 elements"),
            std::string::npos);
  EXPECT_EQ(decode_meta(R"([1,"a","b","c",2])").value(), (Meta{1, "a", "b", "c", 2}));
  EXPECT_NE(decode_meta(R"({"size":1,"created":"a","updated":"b","gen":2})")
                .error()
                .message()
                .find("missing field `last_used`"),
            std::string::npos);
  // A valid JSON value of the wrong type still names the record expected.
  EXPECT_NE(decode_meta("42").error().message().find("struct Meta"), std::string::npos);
  EXPECT_EQ(decode_meta("42").error().http_error()->kind, HttpFailure::Decode);

  // Both fields are optional, so an empty object is a valid error body.
  auto empty = decode_api_error_body("{}").value();
  EXPECT_FALSE(empty.error);
  EXPECT_FALSE(empty.message);
  auto null_code = decode_api_error_body(R"({"error":null,"message":"m"})").value();
  EXPECT_FALSE(null_code.error);
  EXPECT_EQ(null_code.message, "m");
  // The null fills the second position, which makes the array complete.
  EXPECT_EQ(decode_api_error_body(R"(["x",null])").value().error, "x");
  // Optional means absent in the object form only: an array names both fields.
  EXPECT_NE(decode_api_error_body(R"(["x"])")
                .error()
                .message()
                .find("invalid length 1, expected struct ApiErrorBody with 2 elements"),
            std::string::npos);
  EXPECT_FALSE(decode_api_error_body(R"({"error":5})"));
  EXPECT_FALSE(decode_api_error_body("<html>"));
  EXPECT_NE(decode_api_error_body(R"(["a","b","c"])").error().message().find("trailing characters"), std::string::npos);

  // Nesting beyond the reader's limit fails, also inside a skipped unknown key.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(decode_etag_body(R"({"x":)" + deep + R"(,"etag":"e"})"));
  // Four levels in the same unknown key pass, so the refusal above comes from depth and not from
  // the key.
  EXPECT_TRUE(decode_etag_body(R"({"x":[[[[1]]]],"etag":"e"})"));
}

}  // namespace
}  // namespace carrivo::client
