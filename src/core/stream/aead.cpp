/*
 * Seals and opens XChaCha20-Poly1305 messages, laid out as ciphertext followed by a 16-byte tag.
 * CARRIVO_AEAD_OPENSSL picks the build: with it, derive makes a subkey and short nonce, crypt runs
 * associated data and then text through the thread's libcrypto context, and the caller finishes
 * the pass and handles the tag; without it, a single libsodium call does all of this. Either way
 * the buffer sizes are checked first and a failure comes back as false.
 */
#include "core/stream/aead.hpp"

#include <sodium.h>
#if defined(CARRIVO_AEAD_OPENSSL)
#include <openssl/evp.h>
#endif

#include <array>
#include <climits>
#include <memory>

namespace carrivo::stream {

#if defined(CARRIVO_AEAD_OPENSSL)

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One context per thread, reset for every chunk: a fresh one per call costs an allocation and
// libcrypto's cipher lookup each time.
EVP_CIPHER_CTX* thread_ctx() {
  // The context is freed when its thread ends. If the allocation failed, the pointer is null and
  // crypt refuses it.
  thread_local CipherCtx ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// The XChaCha20 step: the HChaCha20 subkey from the first 16 nonce bytes, and the IETF nonce of four
// zero bytes and the last 8 nonce bytes.
struct Subkey {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> iv{};
  // Runs on every way out of the callers, and unlike a plain memset it is not optimised away.
  ~Subkey() { sodium_memzero(key.data(), key.size()); }
};

bool derive(std::span<const std::uint8_t, XCHACHA_KEY_LEN> key,
            std::span<const std::uint8_t, XCHACHA_NONCE_LEN> nonce, Subkey& sub) {
  if (crypto_core_hchacha20(sub.key.data(), nonce.data(), key.data(), nullptr) != 0) return false;
  // Nonce bytes 16 to 23 go to iv 4 to 11; iv 0 to 3 stay zero from the initialiser.
  for (std::size_t i = 0; i < 8; ++i) sub.iv[4 + i] = nonce[16 + i];
  return true;
}

// libcrypto takes lengths as int, so a larger size would be mangled by the casts in crypt.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Runs one AEAD pass over `in` into `out` (same length) after `ad`; `encrypt` picks the direction.
bool crypt(EVP_CIPHER_CTX* ctx, int encrypt, const Subkey& sub, std::span<const std::uint8_t> ad,
           std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!ctx || !fits_int(ad.size()) || !fits_int(in.size())) return false;
  // Setting cipher, key and nonce together discards whatever an earlier call, even one that failed
  // halfway, left in the shared context.
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, sub.key.data(), sub.iv.data(), encrypt) != 1)
    return false;
  int n = 0;
  // A null output marks the input as associated data, which has to go in before the text.
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
    return false;
  if (!in.empty() && EVP_CipherUpdate(ctx, out, &n, in.data(), static_cast<int>(in.size())) != 1)
    return false;
  return true;
}

}  // namespace

bool xchacha_seal(std::span<const std::uint8_t, XCHACHA_KEY_LEN> key,
                  std::span<const std::uint8_t, XCHACHA_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + XCHACHA_TAG_LEN) return false;
  Subkey sub;
  if (!derive(key, nonce, sub)) return false;
  EVP_CIPHER_CTX* ctx = thread_ctx();
  if (!crypt(ctx, 1, sub, ad, plaintext, out.data())) return false;
  int n = 0;
  // The tag exists only once the pass is finished, so this comes before fetching it. The cipher
  // holds back no bytes, hence the null output.
  if (EVP_CipherFinal_ex(ctx, nullptr, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, XCHACHA_TAG_LEN, out.data() + plaintext.size()) == 1;
}

bool xchacha_open(std::span<const std::uint8_t, XCHACHA_KEY_LEN> key,
                  std::span<const std::uint8_t, XCHACHA_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  // The minimum is tested first, as the subtraction would wrap for an input shorter than the tag.
  if (sealed.size() < XCHACHA_TAG_LEN || out.size() != sealed.size() - XCHACHA_TAG_LEN) return false;
  Subkey sub;
  if (!derive(key, nonce, sub)) return false;
  // The tag is copied out first: `out` may overlap `sealed`.
  std::array<std::uint8_t, XCHACHA_TAG_LEN> tag;
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = sealed[out.size() + i];
  EVP_CIPHER_CTX* ctx = thread_ctx();
  // Failures are gathered in ok instead of returning at once, so that each of them reaches the
  // wipe below.
  bool ok = crypt(ctx, 0, sub, ad, sealed.first(out.size()), out.data());
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, XCHACHA_TAG_LEN, tag.data()) == 1;
  int n = 0;
  // This call compares the tag; until it succeeds the bytes in `out` are unauthenticated.
  ok = ok && EVP_CipherFinal_ex(ctx, nullptr, &n) == 1;
  // libcrypto decrypts before it checks the tag: a forgery's plaintext must not stay behind.
  if (!ok) sodium_memzero(out.data(), out.size());
  return ok;
}

#else

bool xchacha_seal(std::span<const std::uint8_t, XCHACHA_KEY_LEN> key,
                  std::span<const std::uint8_t, XCHACHA_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + XCHACHA_TAG_LEN) return false;
  unsigned long long out_len = 0;
  // libsodium appends the tag itself. The length it reports is not needed, as the check above has
  // fixed it.
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(),
                                                    ad.data(), ad.size(), nullptr, nonce.data(),
                                                    key.data()) == 0;
}

bool xchacha_open(std::span<const std::uint8_t, XCHACHA_KEY_LEN> key,
                  std::span<const std::uint8_t, XCHACHA_NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < XCHACHA_TAG_LEN || out.size() != sealed.size() - XCHACHA_TAG_LEN) return false;
  unsigned long long out_len = 0;
  // libsodium verifies the tag before it decrypts, so this build needs no wipe of its own.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(), nonce.data(),
                                                    key.data()) == 0;
}

#endif

}  // namespace carrivo::stream
