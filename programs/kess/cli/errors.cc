/*
 * Turns errno values and library statuses into words for the user. file_error_text() only returns
 * text and leaves it to the caller to fail, while check_status() throws a Failure that carries
 * both the message and the exit code.
 */
#include "cli/errors.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

namespace kess_cli {
namespace {

// The soft limit of |resource| as text, or "" when there is none.
std::string soft_limit(int resource) {
  struct rlimit limit {};
  // A failed getrlimit() looks the same as no limit: the message then goes without the number.
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return "";
  }
  return std::to_string(limit.rlim_cur);
}

}  // namespace

std::string file_error_text(int error) {
  switch (error) {
    case EMFILE: {
      std::string limit = soft_limit(RLIMIT_NOFILE);
      return "too many open files: kess has used up the open files this "
             "process may have" +
             (limit.empty() ? std::string() : " (ulimit -n " + limit + ")");
    }
    case ENFILE:
      return "too many open files in the system";
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "the disk quota is exceeded";
    case EROFS:
      return "read-only file system";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EFBIG: {
      // EFBIG can come from the process limit or from the file system. With a limit set, the
      // message names the limit; otherwise it names the file system. getrlimit() gives this limit
      // in bytes.
      std::string limit = soft_limit(RLIMIT_FSIZE);
      return limit.empty() ? "the file is too large for this file system"
                           : "over the file-size limit of this process (" +
                                 limit + " bytes, ulimit -f)";
    }
    case EIO:
      return "input/output error";
    default:
      // Returned as a std::string copy, since a later strerror() may overwrite its buffer.
      return strerror(error);
  }
}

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
    // A status with no case above ends as an internal error, with its number in the message.
    default:
      throw Failure(kExitInternal,
                    doing + ": unexpected status " + std::to_string(status));
  }
}

}  // namespace kess_cli
