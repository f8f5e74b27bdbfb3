/*
 * Holds the rules for deliberate failures and a log of requests, both guarded by one mutex. Rules
 * are parsed and checked from JSON, appended by add(), and matched by take(), which counts down
 * the stored rule and hands back a copy that the caller can use without the lock. Rules are tried
 * in the order they were added, so an earlier one that fires hides those behind it.
 */
#include "faults.hpp"

#include <set>

namespace carrivo::server {

using json = nlohmann::json;

std::optional<FaultRule> FaultRule::from_json(const json& j, std::string& error) {
  static const std::set<std::string> kEndpoints = {"meta",  "create", "update", "part", "complete",
                                                   "touch", "delete", "read",   "any"};
  static const std::set<std::string> kKeys = {"endpoint",     "skip",          "times",
                                              "part",         "status",        "body",
                                              "content_type", "headers",       "close",
                                              "apply",        "delay_ms",      "drop_after",
                                              "stall_after",  "stall_ms",      "omit_etag",
                                              "ignore_range", "content_range", "replace",
                                              "replace_size", "keep",          "omit_content_range",
                                              "body_bytes"};
  if (!j.is_object()) {
    error = "a rule is a JSON object";
    return std::nullopt;
  }
  for (const auto& [k, v] : j.items()) {
    // A misspelt key is refused, since it would otherwise leave a rule that silently does less
    // than it was meant to.
    if (!kKeys.contains(k)) {
      error = "unknown rule key " + k;
      return std::nullopt;
    }
  }
  FaultRule r;
  try {
    // The only required key: at() throws when it is missing. That and a value of the wrong type
    // both end in the catch below, which turns them into the error text.
    r.endpoint = j.at("endpoint").get<std::string>();
    if (!kEndpoints.contains(r.endpoint)) {
      error = "unknown endpoint " + r.endpoint;
      return std::nullopt;
    }
    auto opt_u64 = [&](const char* key, std::optional<std::uint64_t>& out) {
      // An absent key leaves the optional empty, which keeps "drop_after": 0 distinct from no
      // drop_after.
      if (j.contains(key)) out = j.at(key).get<std::uint64_t>();
    };
    r.skip = j.value("skip", std::uint64_t{0});
    r.times = j.value("times", std::int64_t{1});
    opt_u64("part", r.part);
    if (j.contains("status")) r.status = j.at("status").get<int>();
    r.body = j.value("body", std::string{});
    // The fallback is the member's own initial value, so the default is stated in one place.
    r.content_type = j.value("content_type", r.content_type);
    if (j.contains("headers")) r.headers = j.at("headers").get<std::map<std::string, std::string>>();
    r.close = j.value("close", false);
    r.apply = j.value("apply", false);
    r.delay_ms = j.value("delay_ms", std::uint64_t{0});
    opt_u64("drop_after", r.drop_after);
    opt_u64("stall_after", r.stall_after);
    r.stall_ms = j.value("stall_ms", std::uint64_t{0});
    r.omit_etag = j.value("omit_etag", false);
    r.ignore_range = j.value("ignore_range", false);
    if (j.contains("content_range")) r.content_range = j.at("content_range").get<std::string>();
    r.omit_content_range = j.value("omit_content_range", false);
    opt_u64("body_bytes", r.body_bytes);
    r.replace = j.value("replace", false);
    opt_u64("replace_size", r.replace_size);
    // A size implies replacement, even beside "replace": false; this must come after replace is
    // read, or that would overwrite it.
    if (r.replace_size) r.replace = true;
    r.keep = j.value("keep", false);
  } catch (const json::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  if (r.status && (*r.status < 100 || *r.status > 999)) {
    error = "status out of range";
    return std::nullopt;
  }
  // Zero must not get in: take() counts down only positive values, so a rule with 0 would fire
  // without end, just as -1 does on purpose.
  if (r.times == 0 || r.times < -1) {
    error = "times is a positive count or -1";
    return std::nullopt;
  }
  return r;
}

// Describes the rule as it stands now: skip and times are what is left after take() has counted
// them down. Optional settings appear only when set, and the body only together with a status.
json FaultRule::to_json() const {
  json j{{"endpoint", endpoint}, {"skip", skip}, {"times", times}};
  if (part) j["part"] = *part;
  if (status) {
    j["status"] = *status;
    j["body"] = body;
  }
  if (close) j["close"] = true;
  if (apply) j["apply"] = true;
  if (delay_ms) j["delay_ms"] = delay_ms;
  if (drop_after) j["drop_after"] = *drop_after;
  if (stall_after) j["stall_after"] = *stall_after;
  if (stall_ms) j["stall_ms"] = stall_ms;
  if (omit_etag) j["omit_etag"] = true;
  if (ignore_range) j["ignore_range"] = true;
  if (content_range) j["content_range"] = *content_range;
  if (omit_content_range) j["omit_content_range"] = true;
  if (body_bytes) j["body_bytes"] = *body_bytes;
  if (replace) j["replace"] = true;
  if (replace_size) j["replace_size"] = *replace_size;
  if (keep) j["keep"] = true;
  return j;
}

void Faults::add(std::vector<FaultRule> rules) {
  std::lock_guard g(mutex_);
  for (auto& r : rules) rules_.push_back(std::move(r));
}

void Faults::clear() {
  std::lock_guard g(mutex_);
  rules_.clear();
}

json Faults::rules_json() const {
  std::lock_guard g(mutex_);
  json out = json::array();
  for (const auto& r : rules_) out.push_back(r.to_json());
  return out;
}

// Finds the first rule that matches and has no skips left. With skip 2 and times 1, the first two
// matching requests lower skip to 1 and then 0, and the third gets the rule and removes it from
// the list.
std::optional<FaultRule> Faults::take(const std::string& endpoint, std::optional<std::uint64_t> part) {
  std::lock_guard g(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->endpoint != "any" && it->endpoint != endpoint) continue;
    // A rule for one part does not match a request that has no part number, because an empty
    // optional differs from any value.
    if (it->part && it->part != part) continue;
    if (it->skip > 0) {
      --it->skip;
      // The search goes on, so a later rule may still take this request, and one request can use
      // up a skip in several rules.
      continue;
    }
    // Copied before the countdown, so the copy outlives the erase below and its times still
    // includes this use.
    FaultRule fired = *it;
    // A times of -1 is not above 0, so that rule stays until clear(). The erase invalidates the
    // iterator, which is why the function returns right after it.
    if (it->times > 0 && --it->times == 0) rules_.erase(it);
    return fired;
  }
  return std::nullopt;
}

void Faults::log(LoggedRequest r) {
  std::lock_guard g(mutex_);
  log_.push_back(std::move(r));
}

json Faults::log_json() const {
  std::lock_guard g(mutex_);
  json out = json::array();
  for (const auto& r : log_) {
    json e{{"endpoint", r.endpoint}, {"method", r.method}, {"path", r.path}, {"status", r.status}};
    // Left out when empty, so a reader can tell a ranged request by the key alone.
    if (!r.range.empty()) e["range"] = r.range;
    out.push_back(std::move(e));
  }
  return out;
}

// Leaves the rules and their counts as they are, just as clear() leaves the log.
void Faults::clear_log() {
  std::lock_guard g(mutex_);
  log_.clear();
}

}  // namespace carrivo::server
