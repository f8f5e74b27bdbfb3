/*
 * Checks key derivation from the whole path down to its building blocks. The DeriveKeys tests run
 * a sample code through parsing and derive_keys, compare the results with stored answers, and look
 * at what is left in memory after a move and a drop. The remaining tests cover the text forms,
 * then HKDF and Argon2id alone against published vectors, so a failure there points to the
 * primitive rather than to the labels or the salt. The tests share no state, and each derives or
 * builds its own keys.
 */
#include "core/kdf/kdf.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "core/kdf/known_answers.hpp"
#include "core/text/text.hpp"

namespace carrivo::kdf {
namespace {

using text::hex_encode;

// Reads two digits at a time, so "0fa5" gives 15 and 165. An empty text gives no bytes, and an odd
// last digit is ignored.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Compares the derived fields and both texts made from the token, so that each spelling of the
// sample code is held to the same full set of answers.
void expect_sample(const Keys& keys, const code::Code& c) {
  EXPECT_EQ(code::format_code(c), kSample.display_form);
  EXPECT_EQ(keys.lookup_id, kSample.lookup_id);
  EXPECT_EQ(hex_encode(keys.data_key.span()), kSample.data_key);
  EXPECT_EQ(hex_encode(keys.manifest_key.span()), kSample.manifest_key);
  EXPECT_EQ(hex_encode(keys.write_token.span()), kSample.write_token);
  EXPECT_EQ(write_token_b64(keys), kSample.write_token_b64);
  EXPECT_EQ(key_fingerprint(keys), kSample.verifier);
}

TEST(DeriveKeys, SampleCodeGivesTheIndependentlyComputedValues) {
  auto c = code::parse_code(kSample.display_form);
  ASSERT_TRUE(c);
  auto keys = derive_keys(*c);
  ASSERT_TRUE(keys);
  expect_sample(*keys, *c);
  // The code is only read.
  EXPECT_EQ(c->text(), "MNPQ4715VW2RH6JT");
}

TEST(DeriveKeys, TolerantSpellingGivesTheSameKeys) {
  // Lower case and extra spaces must be gone before derivation, because the parsed text is the
  // Argon2 password and one differing character would change every key.
  auto c = code::parse_code("  mnpq 4715 vw2r h6jt ");
  ASSERT_TRUE(c);
  auto keys = derive_keys(*c);
  ASSERT_TRUE(keys);
  expect_sample(*keys, *c);
  // The verifier is over the raw token bytes, not over its text.
  std::string b64 = write_token_b64(*keys);
  std::uint8_t digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const std::uint8_t*>(b64.data()), b64.size());
  EXPECT_NE(hex_encode(digest), key_fingerprint(*keys));
}

TEST(DeriveKeys, DropAndMoveLeaveZeros) {
  auto c = code::parse_code(kSample.display_form);
  auto keys = derive_keys(*c);
  ASSERT_TRUE(keys);
  Keys moved = std::move(*keys);
  EXPECT_TRUE(keys->lookup_id.empty());
  // Sixty-four zero digits stand for 32 zero bytes: the move must clear the source key, not just
  // copy it.
  EXPECT_EQ(hex_encode(keys->data_key.span()), std::string(64, '0'));
  EXPECT_EQ(moved.lookup_id, kSample.lookup_id);
  // Pointer and capacity are taken before the drop, because afterwards the string reports a length
  // of zero and no longer shows how much there is to inspect.
  const char* id_buffer = moved.lookup_id.data();
  std::size_t id_capacity = moved.lookup_id.capacity();
  drop_keys(moved);
  EXPECT_TRUE(moved.lookup_id.empty());
  // The id text's buffer is still owned by the string, so it may be inspected.
  EXPECT_EQ(std::string(id_buffer, id_capacity), std::string(id_capacity, '\0'));
  for (auto* key : {&moved.data_key, &moved.manifest_key, &moved.write_token}) {
    EXPECT_EQ(hex_encode(key->span()), std::string(64, '0'));
  }
}

TEST(Kdf, TextForms) {
  EXPECT_EQ(hex_encode({}), "");
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  Keys keys;
  for (std::size_t i = 0; i < 32; ++i) keys.write_token.data()[i] = 0xFF;
  std::string b64 = write_token_b64(keys);
  EXPECT_EQ(b64.size(), 43u);
  // 32 bytes of 0xFF are 256 one bits: 42 groups of six, each 63 and written '_', then four bits
  // filled up with two zeros, 111100 or 60, written '8'. The '_' also proves the URL-safe
  // alphabet, as the standard one has '/' there.
  EXPECT_EQ(b64, std::string(42, '_') + "8");
  EXPECT_EQ(KdfError(KdfError::Kind::Argon2).message(), "key derivation failed");
  EXPECT_EQ(KdfError(KdfError::Kind::Hkdf).message(), "key expansion failed");
  EXPECT_EQ(KdfError(KdfError::Kind::Hkdf).debug_name(), "Hkdf");
}

// RFC 5869 test cases 1 and 3.
TEST(Hkdf, Rfc5869Vectors) {
  struct Vector {
    std::string_view ikm, salt, info, prk, okm;
  };
  const Vector vectors[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Both outputs are 42 bytes, so expansion must chain a second block and cut it to 10 bytes. The
  // second vector also takes the empty salt and empty info paths.
  for (const auto& v : vectors) {
    // The temporary vectors live until the call returns, which is long enough because the result
    // is an array of its own.
    auto prk = hkdf_sha256_extract(unhex(v.salt), unhex(v.ikm));
    EXPECT_EQ(hex_encode(prk.span()), v.prk);
    std::vector<std::uint8_t> okm(v.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256_expand(prk.span(), unhex(v.info), okm));
    EXPECT_EQ(hex_encode(okm), v.okm);
  }
  SecretArray<32> prk;
  // 8161 bytes is one more than the limit, the smallest size that must be refused.
  std::vector<std::uint8_t> too_long(255 * 32 + 1);
  auto r = hkdf_sha256_expand(prk.span(), {}, too_long);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KdfError(KdfError::Kind::Hkdf));
}

// RFC 9106's Argon2id vector through the same library build that derive_keys uses (the Windows
// build compiles its own copy of the reference code).
TEST(Argon2, Rfc9106Argon2idVector) {
  std::vector<std::uint8_t> pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), out(32);
  // The context interface is used because argon2id_hash_raw takes no secret or associated data,
  // which this vector needs. Zeroing the context leaves the allocator callbacks null, so the
  // library uses its own allocation.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = 32;
  ctx.pwd = pwd.data();
  ctx.pwdlen = 32;
  ctx.salt = salt.data();
  ctx.saltlen = 16;
  ctx.secret = secret.data();
  ctx.secretlen = 8;
  ctx.ad = ad.data();
  ctx.adlen = 12;
  ctx.t_cost = 3;
  // Memory is counted in KiB, and 32 is the least Argon2 accepts for 4 lanes, at 8 per lane.
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(hex_encode(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

}  // namespace
}  // namespace carrivo::kdf
