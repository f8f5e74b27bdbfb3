#include "core/git/url.hpp"

#include <algorithm>

#include "core/text/text.hpp"

namespace carrivo::git {

namespace {

// A head such as "user:password" counts; "host:8080" (a port) or "host:" does not.
bool head_holds_password(std::string_view head) {
  int depth = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    if (c == ':' && depth == 0) {
      const std::string_view after = head.substr(i + 1);
      return std::any_of(after.begin(), after.end(), [](char d) { return d < '0' || d > '9'; });
    }
  }
  return false;
}

}  // namespace

std::string cut_url_query(std::string_view text) { return std::string(text.substr(0, text.find_first_of("?#"))); }

std::optional<std::size_t> find_colon(std::string_view text) {
  const std::size_t c = text.find(':');
  if (c == std::string_view::npos) return std::nullopt;
  return c;
}

std::string strip_url_credentials(std::string_view url) {
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, sep);
    const std::string_view rest = url.substr(sep + 3);
    const std::size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, auth_end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      const bool ssh_like =
          text::iequals_ascii(scheme, "git") || text::iequals_ascii(scheme, "ssh") || text::iequals_ascii(scheme, "git+ssh");
      if (ssh_like && !user.empty() && user.find(':') == std::string_view::npos) return cut_url_query(url);
      return cut_url_query(std::string(scheme) + "://" + std::string(authority.substr(at + 1)) +
                           std::string(rest.substr(auth_end)));
    }
    if (const std::size_t last_at = rest.rfind('@'); last_at != std::string_view::npos && !rest.starts_with('[')) {
      const std::size_t slash = rest.find('/');
      const std::string_view head = rest.substr(0, slash < last_at ? slash : last_at);
      if (!head.empty() && head_holds_password(head)) {
        return cut_url_query(std::string(scheme) + "://" + std::string(rest.substr(last_at + 1)));
      }
    }
    return cut_url_query(url);
  }
  const std::size_t at = url.find('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view user = url.substr(0, at);
  if (user.empty() || user.find('/') != std::string_view::npos) return std::string(url);
  const std::string_view host = url.substr(at + 1);
  const std::size_t colon = host.find(':');
  if (colon == std::string_view::npos || colon == 0 || host.substr(0, colon).find('/') != std::string_view::npos) {
    return std::string(url);
  }
  if (find_colon(user)) return cut_url_query(host);
  return cut_url_query(url);
}

}  // namespace carrivo::git
