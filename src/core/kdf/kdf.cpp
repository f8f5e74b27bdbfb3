/*
 * Turns a backup code into an id and three keys. derive_keys runs Argon2id over the code text to
 * get a master secret, condenses it with hkdf_sha256_extract, then calls hkdf_sha256_expand once
 * per label, so four separate results come from one slow step. Two small functions give the text
 * forms of the write token. Keys owns the results and clears them through drop_keys on release and
 * before it takes over another set.
 */
#include "core/kdf/kdf.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <utility>

#include "core/text/text.hpp"

namespace carrivo::kdf {

// Moving a std::string can leave its characters behind in the source, so the source id is wiped
// once the move is done.
Keys::Keys(Keys&& o) noexcept
    : lookup_id(std::move(o.lookup_id)),
      data_key(std::move(o.data_key)),
      manifest_key(std::move(o.manifest_key)),
      write_token(std::move(o.write_token)) {
  wipe_string(o.lookup_id);
}

// The old contents are wiped first, since a plain string assignment could free the old buffer with
// the id still in it. Without the self check, assigning an object to itself would erase its keys.
Keys& Keys::operator=(Keys&& o) noexcept {
  if (this != &o) {
    drop_keys(*this);
    lookup_id = std::move(o.lookup_id);
    wipe_string(o.lookup_id);
    data_key = std::move(o.data_key);
    manifest_key = std::move(o.manifest_key);
    write_token = std::move(o.write_token);
  }
  return *this;
}

Keys::~Keys() { drop_keys(*this); }

void drop_keys(Keys& keys) noexcept {
  wipe_string(keys.lookup_id);
  keys.data_key.wipe();
  keys.manifest_key.wipe();
  keys.write_token.wipe();
}

std::string KdfError::message() const {
  return kind_ == Kind::Argon2 ? "key derivation failed" : "key expansion failed";
}

std::string_view KdfError::debug_name() const { return kind_ == Kind::Argon2 ? "Argon2" : "Hkdf"; }

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

SecretArray<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  // libsodium 1.0.18 has no HKDF; it is two HMAC steps over libsodium's HMAC-SHA256.
  static constexpr std::uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = kZeroSalt;
  SecretArray<32> prk;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.data());
  // The state is computed from the salt and the key material and would otherwise stay on the
  // stack.
  secure_wipe(&st, sizeof st);
  return prk;
}

std::expected<void, KdfError> hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk,
                                                 std::span<const std::uint8_t> info,
                                                 std::span<std::uint8_t> out) {
  // The block counter is one byte and starts at 1, so it can number 255 blocks, 8160 bytes. At
  // exactly that size it wraps to 0 after the last block, but done then equals the output size and
  // no further block is made.
  if (out.size() > 255 * 32) return std::unexpected(KdfError(KdfError::Kind::Hkdf));
  SecretArray<32> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    // Each block after the first is chained to the one before it, which `block` still holds here.
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    secure_wipe(&st, sizeof st);
    // The last block may be cut: 42 bytes take 32 from the first block and 10 from the second.
    std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::copy_n(block.data(), n, out.data() + done);
    done += n;
  }
  return {};
}

std::expected<Keys, KdfError> derive_keys(const code::Code& code) {
  std::uint8_t salt[crypto_hash_sha256_BYTES];
  // The salt is the same for every code, so a code alone is enough to get its keys again.
  crypto_hash_sha256(salt, bytes_of(kSaltText).data(), kSaltText.size());

  SecretArray<32> master;
  std::string_view password = code.text();
  int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(), password.size(),
                             salt, sizeof salt, master.data(), master.size());
  if (rc != ARGON2_OK) {
    master.wipe();
    return std::unexpected(KdfError(KdfError::Kind::Argon2));
  }
  SecretArray<32> prk = hkdf_sha256_extract({}, master.span());
  master.wipe();

  Keys keys;
  SecretArray<16> id;
  // The outputs are spans over id and the fields of keys, so each expansion writes straight into
  // place. Every target is 16 or 32 bytes and needs a single block. Only the label sets the
  // results apart, so changing one changes that result for every existing code.
  for (auto [label, out] : {std::pair{kLabelId, std::span<std::uint8_t>(id.span())},
                            std::pair{kLabelDataKey, std::span<std::uint8_t>(keys.data_key.span())},
                            std::pair{kLabelManifestKey, std::span<std::uint8_t>(keys.manifest_key.span())},
                            std::pair{kLabelWriteToken, std::span<std::uint8_t>(keys.write_token.span())}}) {
    if (auto r = hkdf_sha256_expand(prk.span(), bytes_of(label), out); !r) return std::unexpected(r.error());
  }
  keys.lookup_id = text::hex_encode(id.span());
  return keys;  // prk and id are wiped on release
}

std::string write_token_b64(const Keys& keys) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The macro counts the closing NUL: 44 for 32 bytes, so the string gets 43 characters. The
  // encoder is given the full 44 and puts its NUL on the string's own terminator.
  std::string out(sodium_base64_ENCODED_LEN(32, kVariant) - 1, '\0');
  sodium_bin2base64(out.data(), out.size() + 1, keys.write_token.data(), keys.write_token.size(), kVariant);
  return out;
}

std::string key_fingerprint(const Keys& keys) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, keys.write_token.data(), keys.write_token.size());
  return text::hex_encode(digest);
}

}  // namespace carrivo::kdf
