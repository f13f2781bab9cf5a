/*
 * Reads a credential request from a descriptor and takes it apart into a target and an optional
 * password. read_credential_request gathers bytes until a blank line, the end of input or the size
 * limit, then passes them to parse_credential_request, which splits them into key=value lines.
 * Both find the end of the request with the same helper, so they agree on where it stops.
 * fits_credential_line is the check for the other direction, on a value about to be sent.
 */
#include "formats/git_credential.h"

#include <errno.h>
#include <string.h>

#include "cli/errors.h"
#include "cli/exit_codes.h"
#include "output/render.h"
#include "sys/io.h"

namespace kess_cli {
namespace {

// Where the request ends: just after its blank line, or npos while none
// has come.
size_t request_end(std::string_view text) {
  // A request with no lines at all is a single newline, which the search for two would miss,
  // leaving the reader waiting for more.
  if (text.starts_with('\n')) {
    return 1;
  }
  size_t blank = text.find("\n\n");
  return blank == std::string_view::npos ? blank : blank + 2;
}

}  // namespace

CredentialRequest parse_credential_request(std::string_view text) {
  size_t end = request_end(text);
  if (end != std::string_view::npos) {
    text = text.substr(0, end);
  }
  CredentialRequest request;
  while (!text.empty()) {
    // Without a newline the npos count takes the rest of the text, so a last line cut off by the
    // end of input still counts.
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view()
                                             : text.substr(newline + 1);
    if (line.empty()) {
      break;
    }
    // Only the first '=' separates: "password=a=b" gives the value "a=b".
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      throw Failure(kExitUsage,
                    "git's credential request has a line without "
                    "'=': " +
                        for_terminal(line.substr(0, 64)));
    }
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    if (value.find('\0') != std::string_view::npos) {
      throw Failure(kExitUsage, "git's credential request holds a NUL byte");
    }
    // A key that matches no branch is dropped, though its line has passed the checks above. An
    // empty "password=" still sets the password, unlike a request without that line.
    if (key == "protocol") {
      request.target.protocol = value;
    } else if (key == "host") {
      request.target.host = value;
    } else if (key == "path") {
      request.target.path = std::string(value);
    } else if (key == "username") {
      request.target.username = std::string(value);
    } else if (key == "password") {
      Secret password;
      password.append(value);
      request.password = std::move(password);
    }
  }
  return request;
}

CredentialRequest read_credential_request(int fd) {
  // One byte over the limit, so that a request of exactly 32768 bytes still has room for the read
  // that finds the end of input.
  Secret text(kMaxCredentialRequest + 1);
  for (;;) {
    size_t room = kMaxCredentialRequest + 1 - text.size();
    if (room == 0) {
      throw Failure(kExitTooLong, "git's credential request is longer than " +
                                      std::to_string(kMaxCredentialRequest) +
                                      " bytes; nothing done");
    }
    ssize_t n = read_some(fd, text.data() + text.size(), room);
    if (n < 0) {
      throw Failure(kExitIo, "cannot read git's credential request: " +
                                 std::string(strerror(errno)));
    }
    if (n == 0) {
      break;
    }
    // The new bytes are counted in before the search below, which goes over the whole text because
    // the two newlines may arrive in separate reads.
    text.set_size(text.size() + static_cast<size_t>(n));
    // git closes its end after the request, but a caller that keeps it
    // open for the answer must not wait on kess: the blank line ends it.
    if (request_end(text.view()) != std::string_view::npos) {
      break;
    }
  }
  return parse_credential_request(text.view());
}

bool fits_credential_line(std::string_view value) {
  // The length is given because the NUL would otherwise end the set after the newline.
  return value.find_first_of(std::string_view("\n\0", 2)) ==
         std::string_view::npos;
}

}  // namespace kess_cli
