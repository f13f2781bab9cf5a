/*
 * Matches stored urls against a credential request and builds the url for a new entry. split_url
 * does the parsing for credential_matches, and both directions trim slashes through
 * without_slashes, so a path compares equal with or without outer slashes.
 */
#include "entries/credential_lookup.h"

namespace kess_cli {
namespace {

// Folds A to Z only, by adding 32 ('G' 71 becomes 'g' 103); other bytes must be identical.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

std::string_view without_slashes(std::string_view path) {
  while (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  while (path.ends_with('/')) {
    path.remove_suffix(1);
  }
  return path;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.protocol = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The last '@' counts, so a user part that itself contains '@' is dropped whole.
  size_t at = authority.rfind('@');
  parts.host =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  // When '?' or '#' ends the authority there is no path, and it stays empty.
  if (authority_end != std::string_view::npos && rest[authority_end] == '/') {
    std::string_view path = rest.substr(authority_end);
    parts.path = without_slashes(path.substr(0, path.find_first_of("?#")));
  }
  return parts;
}

bool credential_matches(const CredentialTarget& target, std::string_view url,
                        std::string_view username) {
  std::optional<UrlParts> parts = split_url(url);
  if (!parts || !same_ignoring_case(parts->protocol, target.protocol) ||
      !same_ignoring_case(parts->host, target.host)) {
    return false;
  }
  // A request without a path accepts any; one with "" or "/" accepts only urls whose path is
  // empty.
  if (target.path && parts->path != without_slashes(*target.path)) {
    return false;
  }
  return !target.username || username == *target.username;
}

std::string credential_url(const CredentialTarget& target) {
  std::string url = target.protocol + "://" + target.host;
  if (target.path && !without_slashes(*target.path).empty()) {
    url += "/";
    url += without_slashes(*target.path);
  }
  return url;
}

}  // namespace kess_cli
