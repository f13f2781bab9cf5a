// Which entries answer git's credential request: those whose url has the
// request's protocol and host (and its path, when git sends one), and its
// username when it names one.
#ifndef KESS_PROGRAMS_KESS_CREDENTIAL_LOOKUP_H_
#define KESS_PROGRAMS_KESS_CREDENTIAL_LOOKUP_H_

#include <optional>
#include <string>
#include <string_view>

namespace kess_cli {

// What a credential is for, as git names it.
struct CredentialTarget {
  std::string protocol;
  std::string host;
  std::optional<std::string> path;
  std::optional<std::string> username;
};

// The parts of an entry's url that a credential is matched on: the scheme,
// the host with its port but without any user@, and the path without its
// leading '/', its query and its fragment. Nothing for a url without a
// "scheme://".
struct UrlParts {
  std::string_view protocol;
  std::string_view host;
  std::string_view path;
};
std::optional<UrlParts> split_url(std::string_view url);

// Whether an entry with |url| and |username| answers |target|. Protocol and
// host compare without regard to ASCII case, as in a url; path and user
// name byte for byte. A path of "" and a missing one differ: git sends a
// path only when credential.useHttpPath asks it to, and then it must match.
bool credential_matches(const CredentialTarget& target, std::string_view url,
                        std::string_view username);

// The url that store gives a new entry: protocol://host[/path].
std::string credential_url(const CredentialTarget& target);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_CREDENTIAL_LOOKUP_H_
