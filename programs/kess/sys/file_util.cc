/*
 * Cuts path text at its slashes to find a file's folder and to make a folder chain from the top
 * down.
 */
#include "sys/file_util.h"

#include <errno.h>
#include <sys/stat.h>

#include "cli/errors.h"
#include "output/render.h"

namespace kess_cli {

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

void make_private_folders(const std::string& folder) {
  // Parents come first: "/a/b" gives "/a", then the whole "/a/b" once |end| is npos. A doubled or
  // trailing slash gives a prefix ending in '/', which is skipped.
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    std::string prefix = folder.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      if (mkdir(prefix.c_str(), 0700) == 0) {
        // The umask may have taken bits the owner needs.
        (void)chmod(prefix.c_str(), 0700);
      } else if (errno != EEXIST) {
        throw Failure(kExitIo, "cannot make the folder " +
                                   for_terminal(prefix) + ": " +
                                   file_error_text(errno));
      }
    }
    if (end == std::string::npos) {
      break;
    }
  }
  // EEXIST is also what mkdir gives for a plain file, so only this check proves the result is a
  // folder.
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw Failure(kExitIo, for_terminal(folder) + " is not a folder");
  }
}

}  // namespace kess_cli
