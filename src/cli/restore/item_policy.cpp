/*
 * Turns NAME=POLICY texts into a lookup table in two steps. Parsing needs only the texts, so
 * typing mistakes surface without a manifest; the table step then needs the manifest to check the
 * names. Both stop at the first bad entry and return its error instead of a partial result.
 */
#include "cli/restore/item_policy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace carrivo::cli::restore_cmd {

Result<std::vector<ItemPolicy>> parse_item_policies(const std::vector<std::string>& texts) {
  std::vector<ItemPolicy> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    // A name can't contain '=': "a=b=skip" gives the name "a" and the value "b=skip", which is
    // refused.
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos)
      return std::unexpected(
          Error::msg(fmt::format("--item-policy {}: expected NAME=backup|skip|stop", text)));
    // Kept in its typed spelling for the error message; only the lowercased copy is compared.
    const std::string_view value = std::string_view(text).substr(eq + 1);
    const std::string word = text::ascii_lowercase(value);
    ConflictPolicy policy;
    if (word == "backup") {
      policy = ConflictPolicy::Backup;
    } else if (word == "skip") {
      policy = ConflictPolicy::Skip;
    } else if (word == "stop") {
      policy = ConflictPolicy::Stop;
    } else {
      return std::unexpected(Error::msg(
          fmt::format("--item-policy {}: unknown policy {} (use backup, skip or stop)", text, value)));
    }
    // A name of spaces passes here and is refused later unless an item has that very name.
    if (eq == 0) return std::unexpected(Error::msg(fmt::format("--item-policy {}: empty item name", text)));
    out.push_back({text.substr(0, eq), policy});
  }
  return out;
}

Result<ItemPolicies> item_policy_table(const std::vector<ItemPolicy>& pairs,
                                       const manifest::Manifest& manifest) {
  ItemPolicies table;
  for (const ItemPolicy& p : pairs) {
    const bool known = std::any_of(manifest.items.begin(), manifest.items.end(),
                                   [&](const manifest::Item& item) { return item.name == p.name; });
    if (!known) {
      std::string names;
      for (const manifest::Item& item : manifest.items) {
        if (!names.empty()) names += ", ";
        names += item.name;
      }
      return std::unexpected(Error::msg(
          fmt::format("--item-policy: no item named {} in this backup (items: {})", p.name, names)));
    }
    // A plain insert would keep the first policy of a repeated name instead of the last.
    table.insert_or_assign(p.name, p.policy);
  }
  return table;
}

}  // namespace carrivo::cli::restore_cmd
