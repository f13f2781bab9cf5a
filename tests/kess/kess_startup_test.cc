// What kess does before a command needs the vault: OpenSSL is started (its
// configuration read, its generator seeded) only by a command that gets as
// far as the crypto, so that --version, --help, a usage error and a command
// refused on its arguments exit without paying for it.
//
// OpenSSL reads the file that OPENSSL_CONF names when it starts. Here that
// is a FIFO, and a thread of the test answers each open of it with an empty
// configuration: a kess run that started OpenSSL is one during which the
// FIFO had a reader.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

namespace kess_test {
namespace {

class KessStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(password_, "master\n");
    ASSERT_EQ(chmod(password_.c_str(), 0600), 0);
    ASSERT_EQ(
        run_kess({"init", vault_, "--password-file", password_}).exit_code, 0);
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }

  // Runs kess with |args| and OPENSSL_CONF on the FIFO; true in |read|
  // when kess opened it.
  Outcome run_watched(const std::vector<std::string>& args, bool& read) {
    std::atomic<bool> done{false};
    std::atomic<bool> opened{false};
    std::thread answer([&] {
      while (!done.load()) {
        // Opening the write end without blocking succeeds only while the
        // read end is open.
        int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          opened.store(true);
          close(fd);  // end of file: an empty configuration
        }
        struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
      }
    });
    setenv("OPENSSL_CONF", fifo_.c_str(), 1);
    Outcome outcome = run_kess(args);
    unsetenv("OPENSSL_CONF");
    done.store(true);
    answer.join();
    read = opened.load();
    return outcome;
  }

  TempDir dir_;
  std::string vault_ = dir_.file("v.kess");
  std::string password_ = dir_.file("pw");
  std::string fifo_ = dir_.file("openssl.cnf");
};

TEST_F(KessStartupTest, OpenSslStartsOnlyWhenACommandReachesTheCrypto) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    bool starts_openssl;
  };
  const Case cases[] = {
      {"version", {"--version"}, 0, false},
      {"help", {"--help"}, 0, false},
      {"a command's help", {"show", "--help"}, 0, false},
      {"usage error", {"show"}, 1, false},
      {"missing vault",
       {"show", dir_.file("none.kess"), "x", "--password-file", password_},
       3,
       false},
      {"missing password file",
       {"ls", vault_, "--password-file", dir_.file("none")},
       3,
       false},
      // The FIFO is read, so a run that starts OpenSSL is seen.
      {"ls", {"ls", vault_, "--password-file", password_}, 0, true},
      {"gen", {"gen"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool read = false;
    Outcome outcome = run_watched(c.args, read);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.err;
    EXPECT_EQ(read, c.starts_openssl);
  }
}

}  // namespace
}  // namespace kess_test
