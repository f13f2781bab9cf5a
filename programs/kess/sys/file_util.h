// Small pieces of POSIX file work that several parts of kess share, and
// kess's one owner of descriptors.
#ifndef KESS_PROGRAMS_KESS_FILE_UTIL_H_
#define KESS_PROGRAMS_KESS_FILE_UTIL_H_

#include <unistd.h>

#include <string>

namespace kess_cli {

// Owns one open descriptor (or -1) and closes it on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close_now(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // A move hands the descriptor over; the one moved from holds none.
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, for a caller that must see close's result.
  int close_now() {
    int result = fd_ >= 0 ? close(fd_) : 0;
    fd_ = -1;
    return result;
  }
  // Closes the one held (a pipe's end the other side must see closed) and
  // takes |fd| in its place.
  void reset(int fd = -1) {
    close_now();
    fd_ = fd;
  }

 private:
  int fd_;
};

// The folder that holds |path|: "." for a bare name, "/" at the root.
std::string folder_of(const std::string& path);

// Makes |folder| and every missing folder above it, each mode 0700: what
// kess makes to hold a vault or its settings is its owner's alone. Folders
// that are there already are left as they are. Fails with kExitIo.
void make_private_folders(const std::string& folder);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_FILE_UTIL_H_
