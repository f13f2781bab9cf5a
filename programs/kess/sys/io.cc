/*
 * Moves bytes between descriptors and memory through one loop, transfer, which the exact and
 * all-bytes calls enter with a lambda for their own system call. The loop asks wait_ready before
 * each step when there is a deadline, and the count so far survives every way of ending.
 * read_to_end builds on read_exact to fill a growing Secret, and read_whole_file builds on that to
 * load a file up to a limit. Failures come back as an IoResult, except in read_whole_file, which
 * throws.
 */
#include "sys/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"

namespace kess_cli {
namespace {

// The one retrying loop. |step| moves at most |left| bytes from |done| on
// and returns what read(2) or write(2) would; for a read, 0 is the end of
// the input.
template <class Step>
IoResult transfer(int fd, size_t size, short events,
                  IoClock::time_point deadline, Step step) {
  const bool reading = events == POLLIN;
  IoResult result;
  // A |size| of 0 makes no call at all and returns kDone.
  while (result.count < size) {
    if (deadline != kNoDeadline) {
      IoResult ready = wait_ready(fd, events, deadline);
      if (!ready.done()) {
        // wait_ready knows nothing of earlier steps, so the bytes already moved are put into its
        // result.
        ready.count = result.count;
        return ready;
      }
    }
    ssize_t n = step(result.count, size - result.count);
    if (n < 0) {
      // With a deadline, EAGAIN goes back to the poll above. Without one nothing would wait, and a
      // retry would spin, so it ends the loop as an error.
      if (errno == EINTR || (errno == EAGAIN && deadline != kNoDeadline)) {
        continue;
      }
      result.end = IoEnd::kError;
      result.error = errno;
      return result;
    }
    if (n == 0) {
      result.end = reading ? IoEnd::kEndOfFile : IoEnd::kError;
      result.error = reading ? 0 : EIO;
      return result;
    }
    result.count += static_cast<size_t>(n);
  }
  return result;
}

}  // namespace

ssize_t read_some(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t n = read(fd, data, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

IoResult read_exact(int fd, void* data, size_t size,
                    IoClock::time_point deadline) {
  auto* bytes = static_cast<char*>(data);
  return transfer(fd, size, POLLIN, deadline, [&](size_t done, size_t left) {
    return read(fd, bytes + done, left);
  });
}

IoResult pread_exact(int fd, void* data, size_t size, off_t offset) {
  auto* bytes = static_cast<char*>(data);
  return transfer(fd, size, POLLIN, kNoDeadline, [&](size_t done, size_t left) {
    // pread does not move the descriptor's offset, so a step after a short read must add |done|
    // itself.
    return pread(fd, bytes + done, left, offset + static_cast<off_t>(done));
  });
}

IoResult write_all(int fd, const void* data, size_t size,
                   IoClock::time_point deadline) {
  const auto* bytes = static_cast<const char*>(data);
  return transfer(fd, size, POLLOUT, deadline, [&](size_t done, size_t left) {
    return write(fd, bytes + done, left);
  });
}

IoResult pwrite_all(int fd, const void* data, size_t size, off_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  return transfer(fd, size, POLLOUT, kNoDeadline,
                  [&](size_t done, size_t left) {
                    return pwrite(fd, bytes + done, left,
                                  offset + static_cast<off_t>(done));
                  });
}

IoResult read_to_end(int fd, Secret& into, size_t most) {
  IoResult total;
  // Bytes that |into| held on entry count towards |most|, but not towards the returned count.
  while (into.size() < most) {
    if (into.size() == into.capacity()) {
      into.reserve(std::min(into.capacity() * 2, most));
    }
    // The capacity may be larger than |most|, so the room is cut to whichever is smaller.
    size_t room = std::min(into.capacity(), most) - into.size();
    IoResult part = read_exact(fd, into.data() + into.size(), room);
    // Set before the result is looked at, so what arrived ahead of an error or the end of input
    // stays in |into|.
    into.set_size(into.size() + part.count);
    total.count += part.count;
    if (!part.done()) {
      total.end = part.end;
      total.error = part.error;
      return total;
    }
  }
  return total;
}

IoResult wait_ready(int fd, short events, IoClock::time_point deadline) {
  IoResult result;
  for (;;) {
    // Rounded up: with 0.4 ms left, a timeout of 0 would report kNotReady too early. A deadline
    // already past is clamped to 0, so poll still looks once and a ready descriptor counts as
    // ready.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - IoClock::now());
    struct pollfd ready = {fd, events, 0};
    int n =
        poll(&ready, 1,
             static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (n > 0) {
      return result;
    }
    // The time left is worked out afresh on each turn, so signals do not lengthen the wait.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    result.end = IoEnd::kNotReady;
    result.error = n < 0 ? errno : 0;
    return result;
  }
}

Secret read_whole_file(const std::string& path, size_t limit) {
  Descriptor file(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    throw Failure(kExitIo, "cannot open " + for_terminal(path) + ": " +
                               file_error_text(errno));
  }
  struct stat info {};
  // Opening a folder for reading succeeds, so it has to be caught here to get its own message.
  if (fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Failure(kExitIo, for_terminal(path) + " is a folder");
  }
  Secret text(65536);
  // One byte past the limit shows the file is over it.
  IoResult read =
      read_to_end(file.get(), text, limit == SIZE_MAX ? limit : limit + 1);
  // kEndOfFile is the normal end here. kDone means the buffer filled up to the bound, which the
  // size check below sorts out.
  if (read.end == IoEnd::kError) {
    throw Failure(kExitIo, "cannot read " + for_terminal(path) + ": " +
                               file_error_text(read.error));
  }
  // With a limit of 1048576, up to 1048577 bytes are read: a file of exactly the limit passes, one
  // byte more fails. At SIZE_MAX the added byte would wrap the bound to 0, hence the exception
  // above.
  if (text.size() > limit) {
    throw Failure(kExitTooLong, for_terminal(path) + " is over " +
                                    std::to_string(limit >> 20) +
                                    " MiB; kess reads no more");
  }
  return text;
}

}  // namespace kess_cli
