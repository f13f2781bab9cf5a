/*
 * Picks the path of the agent's socket and checks the folder that holds it. The path comes from
 * the environment or, failing that, from the user id. The folder check looks at the folder itself,
 * makes it if asked, and applies the same tests whether it was found or just made.
 */
#include "agent/socket_path.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"

namespace kess_cli {

std::string agent_socket_path() {
  const char* given = getenv("KESS_AGENT_SOCK");
  // A variable set to an empty string counts as unset.
  if (given != nullptr && given[0] != '\0') {
    return given;
  }
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // A relative runtime folder is passed over, since it would mean a different socket in each
  // working directory. User 1000 then gets /tmp/kess-1000/agent.sock.
  if (runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/kess/agent.sock";
  }
  return "/tmp/kess-" + std::to_string(getuid()) + "/agent.sock";
}

bool check_socket_folder(const std::string& socket_path, bool create) {
  std::string folder = folder_of(socket_path);
  struct stat info {};
  // lstat, not stat, so that a symbolic link is seen as itself and not as the folder it points to.
  if (lstat(folder.c_str(), &info) != 0) {
    int error = errno;
    if (error != ENOENT) {
      throw Failure(kExitIo, "the agent's folder " + for_terminal(folder) +
                                 ": " + file_error_text(error));
    }
    if (!create) {
      return false;
    }
    // EEXIST is no failure: another process may have made the folder since the lstat. Whatever is
    // there now is looked at again below. Only the last folder of the path is made, so its parent
    // must exist.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw Failure(kExitIo, "cannot make the agent's folder " +
                                 for_terminal(folder) + ": " +
                                 file_error_text(errno));
    }
    if (lstat(folder.c_str(), &info) != 0) {
      throw Failure(kExitIo, "the agent's folder " + for_terminal(folder) +
                                 ": " + file_error_text(errno));
    }
  }
  std::string refused =
      "kess refuses the agent's folder " + for_terminal(folder) + ": ";
  // Tested before S_ISDIR, which would refuse a link too but with a less helpful message.
  if (S_ISLNK(info.st_mode)) {
    throw Failure(kExitIo, refused +
                               "it is a symbolic link, which another user "
                               "could point elsewhere; remove it");
  }
  if (!S_ISDIR(info.st_mode)) {
    throw Failure(kExitIo, refused + "it is not a folder");
  }
  if (info.st_uid != getuid()) {
    throw Failure(kExitIo, refused + "it belongs to user " +
                               std::to_string(info.st_uid) + ", not to you (" +
                               std::to_string(getuid()) + ")");
  }
  // Any group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
    throw Failure(kExitIo, refused + "its mode " + mode +
                               " lets others in; it must be 0700 (chmod 700 " +
                               for_terminal(folder) + ")");
  }
  return true;
}

}  // namespace kess_cli
