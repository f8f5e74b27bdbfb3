// Environment variables changed for one test and put back as they were when it ends, so that no
// test sees what another one set.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.hpp"

namespace carrivo::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets (or with nothing, removes) `name` at once.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv() {
    // Last change first: a variable changed twice ends with the value it had before the first.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets (or with nothing, removes) a variable until the end of the scope.
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::get_env(name));
    apply(name, value);
  }
  void unset(const std::string& name) { set(name, std::nullopt); }
  // Leaves `name` as it is now and puts that back at the end, whatever the test sets it to.
  void keep(const std::string& name) { saved_.emplace_back(name, platform::get_env(name)); }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      platform::set_env(name, *value);
    else
      platform::unset_env(name);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace carrivo::testing
