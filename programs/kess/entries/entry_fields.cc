/*
 * Guards writes to fixed-size record fields: text is stored whole or refused, never cut.
 */
#include "entries/entry_fields.h"

#include "cli/errors.h"
#include "secrets/secret.h"

namespace kess_cli {

void check_fits(std::string_view text, size_t size, const char* name,
                const std::string& where) {
  // One byte is kept for the NUL: a field of 256 takes 255 bytes.
  if (text.size() >= size) {
    throw Failure(kExitTooLong,
                  where + name + " is " + std::to_string(text.size()) +
                      " bytes; the limit is " + std::to_string(size - 1));
  }
  if (text.find('\0') != std::string_view::npos) {
    throw Failure(kExitUsage, where + name + " holds a NUL byte");
  }
}

void set_field(char* field, size_t size, std::string_view text,
               const char* name) {
  check_fits(text, size, name);
  // Runs after the check, so refused text leaves the old value. |text| must not point into the
  // field.
  wipe_secret(field, size);
  if (!text.empty()) {
    memcpy(field, text.data(), text.size());
  }
}

}  // namespace kess_cli
