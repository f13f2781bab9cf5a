#include "cli/errors.h"

namespace kess_cli {

void check_status(kess_status status, const std::string& doing) {
  switch (status) {
    case KESS_OK:
      return;
    case KESS_ERR_INVALID_ARG:
      throw Failure(kExitUsage,
                    doing + ": the library refused an argument as invalid");
    case KESS_ERR_NOT_FOUND:
      throw Failure(kExitNotFound, doing + ": no such entry");
    case KESS_ERR_DUPLICATE:
      throw Failure(kExitDuplicate,
                    doing + ": an entry with the same id is already there");
    case KESS_ERR_IO:
      throw Failure(kExitIo, doing + ": a file cannot be read or written");
    case KESS_ERR_CRYPTO:
      throw Failure(kExitCrypto,
                    doing +
                        ": the crypto library failed (random generator, "
                        "key derivation or cipher)");
    case KESS_ERR_NOMEM:
      throw Failure(kExitNoMemory, doing + ": out of memory");
    default:
      throw Failure(kExitInternal,
                    doing + ": unexpected status " + std::to_string(status));
  }
}

}  // namespace kess_cli
