// kess's reads and writes of descriptors: one loop that retries a call cut
// short by a signal (EINTR) or that moved fewer bytes than asked, and, for
// a non-blocking descriptor, waits with poll until it is ready again or a
// deadline passes. Every read or write loop of kess goes through here.
#ifndef KESS_PROGRAMS_KESS_IO_H_
#define KESS_PROGRAMS_KESS_IO_H_

#include <stddef.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "secrets/secret.h"

namespace kess_cli {

using IoClock = std::chrono::steady_clock;

// No deadline: the descriptor blocks, and the loop waits as long as it
// takes. EAGAIN is then an error like any other.
inline constexpr IoClock::time_point kNoDeadline = IoClock::time_point::max();

// How a transfer ended.
enum class IoEnd {
  kDone,       // every byte asked for moved
  kEndOfFile,  // a read met the end of its input first
  kError,      // the call failed; |error| holds its errno value
  // The descriptor was not ready by the deadline (|error| 0), or poll
  // failed (|error| its errno value).
  kNotReady,
};

struct IoResult {
  size_t count = 0;  // bytes moved, however the transfer ended
  IoEnd end = IoEnd::kDone;
  int error = 0;
  bool done() const { return end == IoEnd::kDone; }
};

// One read(2) of at most |size| bytes, retried on EINTR only: what it gave
// (0 at the end of the input), or -1 with errno set (EAGAIN on a
// non-blocking descriptor that has nothing yet). For a caller that must not
// take more than it asked for, one byte at a time.
ssize_t read_some(int fd, void* data, size_t size);

// Reads until |size| bytes are in |data|, the input ends, or a call fails.
// With a |deadline|, the descriptor is meant to be non-blocking: the loop
// polls before each read and gives up (kNotReady) once the deadline has
// passed.
IoResult read_exact(int fd, void* data, size_t size,
                    IoClock::time_point deadline = kNoDeadline);

// read_exact at file offset |offset| and on (pread(2)); the descriptor's
// own offset is left where it was.
IoResult pread_exact(int fd, void* data, size_t size, off_t offset);

// Writes all |size| bytes, or says why not. With a |deadline| as for
// read_exact. A write(2) that moves nothing without failing ends the loop
// as an error (EIO) rather than spinning.
IoResult write_all(int fd, const void* data, size_t size,
                   IoClock::time_point deadline = kNoDeadline);
inline IoResult write_all(int fd, std::string_view text,
                          IoClock::time_point deadline = kNoDeadline) {
  return write_all(fd, text.data(), text.size(), deadline);
}

// write_all at file offset |offset| and on (pwrite(2)); the descriptor's
// own offset is left where it was.
IoResult pwrite_all(int fd, const void* data, size_t size, off_t offset);

// Appends to |into| what |fd| gives until the input ends (kEndOfFile) or
// |into| holds |most| bytes (kDone: there may be more). |into| grows as it
// fills, doubling and never past |most|; the bytes land in its guarded
// pages directly, with no copy on the way.
IoResult read_to_end(int fd, Secret& into, size_t most);

// Waits until |fd| is ready for |events| (POLLIN, POLLOUT) or |deadline|
// passes, retrying poll on EINTR. kDone: ready, or at least something to
// report (an end of input, an error) that the next call will give.
IoResult wait_ready(int fd, short events, IoClock::time_point deadline);

// The whole of the file at |path|, read straight into wiped memory.
// Refuses (kExitIo) a path that cannot be opened or read, or a folder, and
// (kExitTooLong) a file of over |limit| bytes.
Secret read_whole_file(const std::string& path, size_t limit);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_IO_H_
