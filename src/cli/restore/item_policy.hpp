// The --item-policy texts of a restore: NAME=POLICY pairs, checked as typed, then matched against
// the item names of the downloaded backup.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "core/error/error.hpp"
#include "core/manifest/manifest.hpp"

namespace carrivo::cli::restore_cmd {

// Item name -> policy, compared byte for byte.
using ItemPolicies = std::map<std::string, ConflictPolicy, std::less<>>;

struct ItemPolicy {
  std::string name;  // exactly as typed
  ConflictPolicy policy;
};

// Each text split at its first '='; the policy word (any letter case) is checked before the name.
Result<std::vector<ItemPolicy>> parse_item_policies(const std::vector<std::string>& texts);

// The table of the parsed pairs: every name must be an item of the backup (byte for byte); a name
// given twice keeps its later policy.
Result<ItemPolicies> item_policy_table(const std::vector<ItemPolicy>& pairs,
                                       const manifest::Manifest& manifest);

}  // namespace carrivo::cli::restore_cmd
