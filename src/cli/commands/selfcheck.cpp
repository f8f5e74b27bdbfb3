/*
 * Runs the self-check: key derivation against known answers, code parsing, the stream checks, then
 * a trip through the server. A check hands back a CheckResult, and print_check_result turns it
 * into one output line and one count, so the checks never touch the counters. The counts then
 * decide the exit code, where a skipped check does no harm. Only the server check depends on the
 * arguments and settings.
 */
#include "cli/commands/selfcheck.hpp"

#include <vector>

#include <fmt/format.h>

#include "cli/commands/commands.hpp"
#include "cli/output.hpp"
#include "core/client/server_client.hpp"
#include "core/code/code.hpp"
#include "core/kdf/kdf.hpp"
#include "core/text/display.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"

namespace carrivo::cli {

namespace {

// The known answers of the sample code under the names the mismatch line uses, in its order.
struct KnownAnswer {
  const char* field;
  std::string_view value;
};
constexpr KnownAnswer kKnownAnswers[] = {
    {"id", kdf::kSample.lookup_id},
    {"data_key", kdf::kSample.data_key},
    {"manifest_key", kdf::kSample.manifest_key},
    {"token_b64url", kdf::kSample.write_token_b64},
    {"code_display", kdf::kSample.display_form},
    {"token", kdf::kSample.write_token},
    {"verifier", kdf::kSample.verifier},
};

CheckResult ok(std::string name) { return {std::move(name), CheckStatus::Ok, {}}; }
CheckResult fail(std::string name, std::string detail) {
  return {std::move(name), CheckStatus::Fail, std::move(detail)};
}

// `to` may be empty, which drops the character: with '-' and "", "AB-CD" becomes "ABCD".
std::string replace_all(std::string s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The detail passes through display_text before it reaches the terminal, since it can carry error
// text. A detail on an Ok result is not shown.
void print_check_result(CheckCounters& counters, const CheckResult& r) {
  switch (r.status) {
    case CheckStatus::Ok:
      ++counters.passed;
      print_line("OK   " + r.name);
      break;
    case CheckStatus::Fail:
      ++counters.failed;
      print_line(fmt::format("FAIL {}: {}", r.name, text::display_text(r.detail)));
      break;
    case CheckStatus::Skip:
      ++counters.skipped;
      print_line(fmt::format("SKIP {}: {}", r.name, text::display_text(r.detail)));
      break;
  }
}

std::string delete_step_error_text(const client::ClientError& e) { return "delete: " + e.message(); }

// Derives the keys of the sample code and compares seven text forms of them with the known
// answers. It goes through all fields before failing, so one line names each that differs, as in
// "mismatch in data_key, token".
CheckResult kdf_vector_check() {
  const std::string name = "kdf-vector";
  auto code = code::parse_code(kSampleCode);
  if (!code) return fail(name, "vector code does not parse: " + code.error().message());
  auto keys = kdf::derive_keys(*code);
  if (!keys) return fail(name, keys.error().message());
  // Printed ahead of the comparison, so the derived id is on screen even when the check then
  // fails.
  print_line(fmt::format("id {} -> {}", kSampleCode, keys->lookup_id));

  std::string data_key = text::hex_encode(keys->data_key.span());
  std::string manifest_key = text::hex_encode(keys->manifest_key.span());
  std::string token = text::hex_encode(keys->write_token.span());
  // Stays empty if the second parse fails, and an empty entry counts as a mismatch in
  // code_display.
  std::optional<std::string> display;
  if (auto again = code::parse_code(kSampleCode)) display = code::format_code(*again);
  // Matched with kKnownAnswers by index alone, so both lists must keep the same order and length.
  const std::optional<std::string> actual[] = {
      keys->lookup_id,
      data_key,
      manifest_key,
      kdf::write_token_b64(*keys),
      display,
      token,
      kdf::key_fingerprint(*keys),
  };
  std::string differ;
  for (std::size_t i = 0; i < std::size(kKnownAnswers); ++i) {
    if (actual[i] && *actual[i] == kKnownAnswers[i].value) continue;
    if (!differ.empty()) differ += ", ";
    differ += kKnownAnswers[i].field;
  }
  wipe_string(data_key);
  wipe_string(manifest_key);
  wipe_string(token);
  if (!differ.empty()) return fail(name, "mismatch in " + differ);
  return ok(name);
}

// Three parts: a fresh random code survives formatting and parsing, loose spellings of the sample
// parse to the same code, and malformed ones are refused.
CheckResult code_roundtrip_check() {
  const std::string name = "code-roundtrip";
  {
    const code::Code fresh = code::generate_code();
    auto parsed = code::parse_code(code::format_code(fresh));
    if (!parsed || parsed->text() != fresh.text())
      return fail(name, "display then parse did not give the same code");
  }
  auto sample = code::parse_code(kSampleCode);
  if (!sample) return fail(name, sample.error().message());

  const std::string s(kSampleCode);
  const std::string valid[] = {
      text::ascii_lowercase(s),
      replace_all(text::ascii_lowercase(s), '-', " "),
      replace_all(s, '-', ""),
      replace_all(s, '1', "I"),
      replace_all(s, '1', "l"),
  };
  for (const auto& v : valid) {
    auto p = code::parse_code(v);
    if (!p || p->text() != sample->text())
      return fail(name, "tolerant parsing rejected or changed a valid variant");
  }
  // Only the first character is replaced, which may make a code other than the sample, so the two
  // results are compared with each other and not with the sample.
  auto zero = code::parse_code("0" + s.substr(1));
  auto letter_o = code::parse_code("O" + s.substr(1));
  if (!zero || !letter_o || zero->text() != letter_o->text()) return fail(name, "O was not mapped to 0");
  // One character short, one too many, a last character of U or '!', and the empty string.
  const std::string invalid[] = {s.substr(0, s.size() - 1), s + "A", s.substr(0, s.size() - 1) + "U",
                                 s.substr(0, s.size() - 1) + "!", ""};
  for (const auto& v : invalid)
    if (code::parse_code(v)) return fail(name, "an invalid code was accepted");
  return ok(name);
}

std::string selfcheck_url(const std::optional<std::string>& url_option, const state::Settings& settings) {
  const std::string url = client::chosen_base_url(url_option, settings);
  std::string_view t = text::is_valid_utf8(url) ? text::trim_unicode_space(url) : std::string_view(url);
  while (t.ends_with('/')) t.remove_suffix(1);
  return std::string(t);
}

// Expects the output of selfcheck_url. The scheme match is case-sensitive, and any other scheme
// gives false without a connection attempt.
bool probe_server(std::string_view url) {
  std::string_view rest;
  std::string_view port;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
    port = "443";
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
    port = "80";
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const std::string address = authority.find(':') != std::string_view::npos
                                  ? std::string(authority)
                                  : fmt::format("{}:{}", authority, port);
  return platform::net::tcp_reachable(address, std::chrono::seconds(4));
}

// An offline run or an unreachable server is a skip, so the self-check can succeed without a
// network. Once the probe has connected, errors in the trip count as failures. The --offline test
// comes first so that no connection is tried.
CheckResult worker_roundtrip_check(const SelfcheckArgs& args, const state::Settings& settings) {
  const std::string name = "worker-roundtrip";
  if (args.offline) return {name, CheckStatus::Skip, "--offline given"};
  const std::string url = selfcheck_url(args.url, settings);
  if (url.empty() || !probe_server(url)) return {name, CheckStatus::Skip, "Worker not reachable at " + url};
  return worker_trip(url);
}

// The order of the calls is the order of the printed lines. The stream checks come back as one
// finished list, so their lines appear together after the last of them has run.
CheckCounters run_selfcheck_checks(const SelfcheckArgs& args, const state::Settings& settings) {
  CheckCounters counters;
  print_check_result(counters, kdf_vector_check());
  print_check_result(counters, code_roundtrip_check());
  for (const auto& r : run_stream_checks()) print_check_result(counters, r);
  print_check_result(counters, worker_roundtrip_check(args, settings));
  print_line(fmt::format("summary: {} ok, {} failed, {} skipped", counters.passed, counters.failed,
                         counters.skipped));
  return counters;
}

// The value is the exit code: 1 if at least one check failed, else 0, even when some were skipped.
// A failed check is not an error Result.
Result<int> run_selfcheck(SelfcheckArgs args, const state::Settings& settings) {
  const CheckCounters counters = run_selfcheck_checks(args, settings);
  return counters.failed > 0 ? 1 : 0;
}

}  // namespace carrivo::cli
