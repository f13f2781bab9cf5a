// git's credential protocol, as a helper speaks it: git writes key=value
// lines, ended by a blank line or the end of its input, and reads the
// helper's answer in the same form. Keys kess does not use (wwwauth[],
// capability[], password_expiry_utc, ...) are read over and never answered:
// echoing capability[] back would claim support kess does not give.
#ifndef KESS_PROGRAMS_KESS_GIT_CREDENTIAL_H_
#define KESS_PROGRAMS_KESS_GIT_CREDENTIAL_H_

#include <stddef.h>

#include <optional>
#include <string>
#include <string_view>

#include "entries/credential_lookup.h"
#include "secrets/secret.h"

namespace kess_cli {

// The most a request may take. git's are a few hundred bytes; this leaves
// room for long paths and authentication headers and still refuses an
// endless input.
constexpr size_t kMaxCredentialRequest = 32768;

struct CredentialRequest {
  CredentialTarget target;  // its host with the :port when git gives one
  std::optional<Secret> password;
};

// Parses |text|, git's lines up to the blank line (what follows it is not
// read). A line without '=' and a value holding a NUL are refused
// (kExitUsage); a repeated key keeps its last value, as git does.
CredentialRequest parse_credential_request(std::string_view text);

// Reads the request from |fd| up to its blank line or the end of input,
// refusing one longer than kMaxCredentialRequest (kExitTooLong).
CredentialRequest read_credential_request(int fd);

// Whether |value| can go out as a value: a newline or a NUL would end it
// or the answer early.
bool fits_credential_line(std::string_view value);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_GIT_CREDENTIAL_H_
