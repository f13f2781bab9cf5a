// Random passwords and random version-4 UUIDs.
#ifndef KESSARIN_SRC_GENERATORS_H_
#define KESSARIN_SRC_GENERATORS_H_

#include "kessarin.h"

#include <stdint.h>

namespace kess {

// |length| characters drawn uniformly from the selected classes, at least
// one of them, then a NUL, into |out_buffer| of at least |length| + 1 bytes.
// KESS_ERR_CRYPTO when the random generator fails.
[[nodiscard]] kess_status generate_password(uint32_t length, bool use_upper,
                                            bool use_lower, bool use_digits,
                                            bool use_symbols, char* out_buffer);

// A random version-4 UUID, or the nil UUID when the random generator fails,
// as 36 characters and a NUL into |out_buffer|.
void generate_uuid(char* out_buffer);

}  // namespace kess

#endif  // KESSARIN_SRC_GENERATORS_H_
