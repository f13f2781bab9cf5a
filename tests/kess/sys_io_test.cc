// kess's one read/write loop on real pipes and files: data that comes in
// small pieces, an input that ends early, a reader slower than the writer,
// a signal that interrupts a blocking call, a non-blocking descriptor whose
// deadline passes, and the reads of whole files and inputs into wiped
// memory.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "core_test_util.h"
#include "sys/file_util.h"
#include "sys/io.h"

namespace kess_cli {
namespace {

using std::chrono::milliseconds;

// An open pipe for one test, both ends close-on-exec. The ends are separate members so that a test
// can close or reconfigure one while the other stays as it was. Threads that use the pipe hold it
// by reference, so they must be joined before it goes out of scope.
struct TestPipe {
  TestPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  Descriptor read_end{-1};
  Descriptor write_end{-1};
};

// Adds O_NONBLOCK to the flags already set. The two ends of a pipe have separate flags, so making
// one end non-blocking leaves the thread at the other end blocking. A failed ASSERT here returns
// from this function only, not from the test that called it.
void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  ASSERT_GE(flags, 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
}

// Bytes that differ from one position to the next, so that a piece read
// twice or skipped shows.
std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Steps of 7 letters run a, h, o, v, c and repeat after 26 bytes; i / 251 shifts the cycle by
    // one letter every 251 bytes. At 251 the sum is 1757 + 1, which gives 'q' where the plain
    // cycle has 'p'. So a lost or doubled piece shows even when its length is a multiple of 26.
    text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return text;
}

// Writes |text| in pieces of |piece| bytes, a pause between them, then
// closes the write end when |close_after|.
std::thread trickle(TestPipe& pipe, std::string text, size_t piece,
                    bool close_after) {
  // The text is moved into the thread, but the pipe is held by reference. The caller must join the
  // thread before the pipe is destroyed.
  return std::thread([&pipe, text = std::move(text), piece, close_after] {
    for (size_t at = 0; at < text.size(); at += piece) {
      // The pause comes before each write, the first one too, so that the reader tends to find the
      // pipe empty and has to wait between pieces.
      std::this_thread::sleep_for(milliseconds(2));
      // The last piece may be short: 1000 bytes in pieces of 7 make 142 full ones and a last one
      // of 6.
      size_t size = std::min(piece, text.size() - at);
      // The write end is blocking here, so a write into a full pipe waits for room and still
      // returns the full size.
      ASSERT_EQ(write(pipe.write_end.get(), text.data() + at, size),
                static_cast<ssize_t>(size));
    }
    if (close_after) {
      pipe.write_end.reset();
    }
  });
}

struct PiecesCase {
  const char* name;
  size_t size;
  size_t piece;
  bool nonblocking;  // with a deadline, as the clipboard reads its tool
};

TEST(SysIo, ReadExactGathersEveryPiece) {
  const PiecesCase cases[] = {
      {"one byte at a time", 40, 1, false},
      {"uneven pieces", 1000, 7, false},
      {"more than a pipe holds", 200000, 4096, false},
      {"non-blocking, one byte at a time", 40, 1, true},
      {"non-blocking, uneven pieces", 1000, 7, true},
  };
  for (const PiecesCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestPipe pipe;
    IoClock::time_point deadline = kNoDeadline;
    if (c.nonblocking) {
      set_nonblocking(pipe.read_end.get());
      // Far longer than the writer needs (143 pieces at 2 ms each is about 0.3 s), so the deadline
      // passes only if the loop is stuck.
      deadline = IoClock::now() + std::chrono::seconds(30);
    }
    std::string sent = pattern(c.size);
    // The write end stays open, so read_exact has to stop because its count is reached; no end of
    // file will come to stop it.
    std::thread writer = trickle(pipe, sent, c.piece, false);
    std::string got(c.size, '\0');
    IoResult read =
        read_exact(pipe.read_end.get(), got.data(), got.size(), deadline);
    writer.join();
    EXPECT_EQ(read.end, IoEnd::kDone);
    EXPECT_EQ(read.count, c.size);
    EXPECT_EQ(got, sent);
  }
}

TEST(SysIo, InputThatEndsEarlyIsReportedWithWhatCame) {
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    TestPipe pipe;
    IoClock::time_point deadline = kNoDeadline;
    if (nonblocking) {
      set_nonblocking(pipe.read_end.get());
      deadline = IoClock::now() + std::chrono::seconds(30);
    }
    // Arrives as "ab", "cd" and "e", then the close. The read asks for 10 bytes, so it meets the
    // end of file with 5 in hand.
    std::thread writer = trickle(pipe, "abcde", 2, true);
    char got[10] = {};
    IoResult read = read_exact(pipe.read_end.get(), got, sizeof got, deadline);
    writer.join();
    EXPECT_EQ(read.end, IoEnd::kEndOfFile);
    // An early end is told apart from a failure: the count is short, but there is no errno to
    // report.
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(read.count, 5u);
    EXPECT_EQ(std::string(got, read.count), "abcde");
  }
}

TEST(SysIo, WriteAllOutlastsASlowReader) {
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    TestPipe pipe;
    IoClock::time_point deadline = kNoDeadline;
    if (nonblocking) {
      set_nonblocking(pipe.write_end.get());
      deadline = IoClock::now() + std::chrono::seconds(30);
    }
    // Several times what the pipe holds, so that write() comes back short
    // or (non-blocking) with EAGAIN many times over.
    const std::string sent = pattern(300000);
    std::string got;
    // Takes at most 3000 bytes per millisecond, so 300000 bytes need at least 100 reads and the
    // writer soon finds the pipe full. The read end stays blocking in both rounds.
    std::thread reader([&] {
      char piece[3000];
      for (;;) {
        std::this_thread::sleep_for(milliseconds(1));
        ssize_t n = read(pipe.read_end.get(), piece, sizeof piece);
        if (n <= 0) {
          break;
        }
        got.append(piece, static_cast<size_t>(n));
      }
    });
    IoResult written = write_all(pipe.write_end.get(), sent, deadline);
    // Must come before the join: the reader leaves its loop when read() returns 0, which happens
    // once the write end is closed.
    pipe.write_end.reset();
    reader.join();
    EXPECT_EQ(written.end, IoEnd::kDone);
    EXPECT_EQ(written.count, sent.size());
    // Compared with == inside EXPECT_TRUE so that a failure does not print both 300000-byte
    // strings.
    EXPECT_TRUE(got == sent);
  }
}

// Raised in the signal handler on the thread under test and read by the thread that sends the
// signals, hence atomic.
std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1); }

// A SIGUSR1 handler without SA_RESTART, so that a blocking read or write
// that it interrupts fails with EINTR, for the life of the object.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    // The struct keyword is needed because sigaction also names the function.
    struct sigaction action {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &saved_);
    g_interruptions = 0;
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &saved_, nullptr); }
  // A copy would restore the saved action a second time, perhaps while another handler is meant to
  // be in place.
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction saved_ {};
};

// Signals |target| every few milliseconds until |stop|, then runs |then|.
template <class Then>
std::thread keep_interrupting(pthread_t target, std::atomic<bool>& stop,
                              Then then) {
  return std::thread([target, &stop, then] {
    while (!stop) {
      std::this_thread::sleep_for(milliseconds(5));
      // Aimed at one thread: a signal sent to the whole process could be delivered to this helper
      // and leave the blocking call undisturbed.
      pthread_kill(target, SIGUSR1);
      // The data or room that the blocked call waits for is held back until the handler has run
      // three times, so a loop that gave up on EINTR would return early with too little.
      if (g_interruptions >= 3) {
        then();
        stop = true;
      }
    }
  });
}

TEST(SysIo, SignalsThatInterruptABlockingCallAreRetried) {
  // Outlives all three blocks below. Each joins its helper before it ends, so no signal is sent
  // after the old action is back; the default action of SIGUSR1 would end the process.
  InterruptingSignal handler;
  {
    SCOPED_TRACE("read_exact on an empty pipe");
    TestPipe pipe;
    std::atomic<bool> stop{false};
    std::thread other = keep_interrupting(pthread_self(), stop, [&] {
      EXPECT_EQ(write(pipe.write_end.get(), "late", 4), 4);
    });
    char got[4] = {};
    IoResult read = read_exact(pipe.read_end.get(), got, sizeof got);
    // Also stops the helper if the call came back before the third signal.
    stop = true;
    other.join();
    EXPECT_GE(g_interruptions, 3);
    EXPECT_EQ(read.end, IoEnd::kDone);
    EXPECT_EQ(std::string(got, sizeof got), "late");
  }
  // Without this reset the next helper would see the old count and release its data after the
  // first signal, and the check for three interruptions would pass on old ones.
  g_interruptions = 0;
  {
    SCOPED_TRACE("read_some on an empty pipe");
    TestPipe pipe;
    std::atomic<bool> stop{false};
    std::thread other = keep_interrupting(pthread_self(), stop, [&] {
      EXPECT_EQ(write(pipe.write_end.get(), "x", 1), 1);
    });
    char got = 0;
    ssize_t n = read_some(pipe.read_end.get(), &got, 1);
    stop = true;
    other.join();
    EXPECT_GE(g_interruptions, 3);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(got, 'x');
  }
  g_interruptions = 0;
  {
    SCOPED_TRACE("write_all into a full pipe");
    TestPipe pipe;
    // More than the 65536 bytes a Linux pipe holds by default, so write_all fills the pipe and
    // blocks until the helper starts to drain it.
    const std::string sent = pattern(200000);
    std::string got;
    std::atomic<bool> stop{false};
    std::thread other = keep_interrupting(pthread_self(), stop, [&] {
      char piece[4096];
      ssize_t n;
      while ((n = read(pipe.read_end.get(), piece, sizeof piece)) > 0) {
        got.append(piece, static_cast<size_t>(n));
        // Stops by size, since the write end is still open and one more read would block for good.
        if (got.size() == sent.size()) {
          break;
        }
      }
    });
    IoResult written = write_all(pipe.write_end.get(), sent);
    stop = true;
    other.join();
    EXPECT_GE(g_interruptions, 3);
    EXPECT_EQ(written.end, IoEnd::kDone);
    EXPECT_TRUE(got == sent);
  }
}

// A descriptor that never becomes ready: the loop gives up at its
// deadline, having moved what it could, and does not wait on past it.
TEST(SysIo, NonBlockingDescriptorReturnsAtTheDeadline) {
  constexpr auto kWait = milliseconds(150);
  {
    SCOPED_TRACE("read with nothing to read");
    TestPipe pipe;
    set_nonblocking(pipe.read_end.get());
    // Two of the eight bytes wanted are there at once and no more follow, so the loop must keep
    // those two and wait out the deadline for the rest.
    ASSERT_EQ(write(pipe.write_end.get(), "ab", 2), 2);
    char got[8] = {};
    auto start = IoClock::now();
    IoResult read =
        read_exact(pipe.read_end.get(), got, sizeof got, start + kWait);
    auto took = IoClock::now() - start;
    EXPECT_EQ(read.end, IoEnd::kNotReady);
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(read.count, 2u);
    EXPECT_GE(took, kWait);
    // The slack of a second allows for a busy machine; the lower bound above shows that the loop
    // did not give up early.
    EXPECT_LT(took, kWait + milliseconds(1000));
  }
  {
    SCOPED_TRACE("write into a pipe no one reads");
    TestPipe pipe;
    set_nonblocking(pipe.write_end.get());
    // 1048576 bytes, 16 times the default size of a Linux pipe. Part of it goes in and the rest
    // cannot, so the count lies strictly between 0 and the whole.
    const std::string sent = pattern(1 << 20);
    auto start = IoClock::now();
    IoResult written = write_all(pipe.write_end.get(), sent, start + kWait);
    auto took = IoClock::now() - start;
    EXPECT_EQ(written.end, IoEnd::kNotReady);
    EXPECT_EQ(written.error, 0);
    EXPECT_GT(written.count, 0u);
    EXPECT_LT(written.count, sent.size());
    EXPECT_GE(took, kWait);
    EXPECT_LT(took, kWait + milliseconds(1000));
  }
  {
    SCOPED_TRACE("a deadline already past, data waiting");
    TestPipe pipe;
    set_nonblocking(pipe.read_end.get());
    ASSERT_EQ(write(pipe.write_end.get(), "ab", 2), 2);
    char got[2] = {};
    IoResult read = read_exact(pipe.read_end.get(), got, sizeof got,
                               IoClock::now() - milliseconds(1));
    // The deadline limits the waiting, not the reading: bytes that are already there are still
    // delivered.
    EXPECT_EQ(read.end, IoEnd::kDone);
  }
}

TEST(SysIo, ErrorsCarryTheirErrno) {
  // Without a deadline, a non-blocking descriptor with nothing to give is
  // an error, not a busy loop.
  TestPipe pipe;
  set_nonblocking(pipe.read_end.get());
  char got[1];
  IoResult read = read_exact(pipe.read_end.get(), got, sizeof got);
  EXPECT_EQ(read.end, IoEnd::kError);
  EXPECT_EQ(read.error, EAGAIN);

  // Opened for reading only, so write() fails with EBADF before the device itself matters.
  Descriptor reading(open("/dev/null", O_RDONLY | O_CLOEXEC));
  IoResult written = write_all(reading.get(), "x");
  EXPECT_EQ(written.end, IoEnd::kError);
  EXPECT_EQ(written.error, EBADF);
}

// Gives each test a fresh folder of its own and removes it afterwards, along with the files made
// through file_with.
class SysIoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char name[] = "/tmp/kess-sys-io-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override {
    // The files go first, since rmdir removes only an empty folder.
    for (const std::string& file : made_) {
      unlink(file.c_str());
    }
    rmdir(folder_.c_str());
  }
  std::string file_with(const std::string& name, const std::string& text) {
    std::string path = folder_ + "/" + name;
    Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(write_all(file.get(), text).done());
    made_.push_back(path);
    return path;
  }
  std::string folder_;

 private:
  std::vector<std::string> made_;
};

TEST_F(SysIoFiles, PreadExactReadsFromItsOffsetAndStopsAtTheEnd) {
  Descriptor file(
      open(file_with("short", "0123456789").c_str(), O_RDONLY | O_CLOEXEC));
  // Puts the file position at 3, while the read below asks for offset 4. A read from the current
  // position would start at '3' instead of '4', and the last check shows that the position has not
  // moved.
  ASSERT_EQ(lseek(file.get(), 3, SEEK_SET), 3);
  char got[80] = {};
  IoResult read = pread_exact(file.get(), got, sizeof got, 4);
  EXPECT_EQ(read.end, IoEnd::kEndOfFile);
  EXPECT_EQ(std::string(got, read.count), "456789");
  EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR), 3);
}

// The result tells which came first: kEndOfFile when the input ended below the limit, kDone when
// the limit was reached. An input of exactly the limit counts as kDone.
TEST(SysIo, ReadToEndGrowsTheSecretAndStopsAtItsMost) {
  struct Case {
    const char* name;
    size_t size;
    size_t most;
    IoEnd end;
    size_t kept;
  };
  const Case cases[] = {
      // Past the first page of the Secret, so that it must grow.
      {"ends before the most", 50000, 1 << 20, IoEnd::kEndOfFile, 50000},
      {"ends at the most", 50000, 50000, IoEnd::kDone, 50000},
      {"more than the most", 50000, 20000, IoEnd::kDone, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPipe pipe;
    std::string sent = pattern(c.size);
    // When the limit is 20000, the writer still has bytes to send after the read stops. The read
    // end stays open until the join, so those writes do not fail with SIGPIPE.
    std::thread writer = trickle(pipe, sent, 9000, true);
    Secret into;
    IoResult read = read_to_end(pipe.read_end.get(), into, c.most);
    writer.join();  // all of it fits in the pipe
    EXPECT_EQ(read.end, c.end);
    EXPECT_EQ(into.size(), c.kept);
    EXPECT_TRUE(into.view() == std::string_view(sent).substr(0, c.kept));
    // The byte just past the contents must be a terminator that size() does not count, also after
    // the buffer has grown.
    EXPECT_EQ(into.c_str()[into.size()], '\0');
  }
}

TEST_F(SysIoFiles, ReadWholeFileKeepsToItsLimit) {
  constexpr size_t kLimit = 1 << 20;
  std::string at_limit = file_with("at", pattern(kLimit));
  Secret text = read_whole_file(at_limit, kLimit);
  EXPECT_EQ(text.size(), kLimit);
  EXPECT_TRUE(text.view() == pattern(kLimit));

  // One byte over is the smallest file that must be refused; the file of exactly kLimit bytes
  // above is read whole.
  std::string over = file_with("over", pattern(kLimit + 1));
  expect_failure([&] { read_whole_file(over, kLimit); }, kExitTooLong,
                 {"/over is over 1 MiB; kess reads no more"});
  // A folder and a missing file give the same exit code, so the expected text is what tells the
  // two cases apart.
  expect_failure([&] { read_whole_file(folder_, kLimit); }, kExitIo,
                 {"is a folder"});
  expect_failure([&] { read_whole_file(folder_ + "/none", kLimit); }, kExitIo,
                 {"cannot open", "/none"});
}

}  // namespace
}  // namespace kess_cli
