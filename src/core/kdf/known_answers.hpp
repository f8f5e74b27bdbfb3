// The derived values of the sample code, as tests/support/kdf_known_answers.py prints them (Python's
// SHA-256, HMAC and base64 with the reference argon2 command-line tool; none of this program's code).
// The self-check compares them at run time, and the key derivation's tests compare them too.
#pragma once

#include <string_view>

namespace carrivo::kdf {

struct KnownAnswers {
  std::string_view display_form, lookup_id, data_key, manifest_key, write_token, write_token_b64, verifier;
};

inline constexpr KnownAnswers kSample{
    "MNPQ-4715-VW2R-H6JT",
    "8d810336a3579a7e2ede1f5247aac3df",
    "cb44f60d97f455c0f046408ab029b0ddd638b6c3557b5bac9cf3f68be7130e24",
    "526376ed75b12384a58619e84b7160e88f654a81672da338286806f83dfa1c8c",
    "b5360b61382646825294153b9a14f55315c589af5f32f92de6516d28bd992b61",
    "tTYLYTgmRoJSlBU7mhT1UxXFia9fMvkt5lFtKL2ZK2E",
    "44ef470ee1e39a8d37abc3ff793177915726bab53c49779843cef990a9ad6e04",
};

}  // namespace carrivo::kdf
