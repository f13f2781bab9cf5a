// Saves large enough to fill the ring of buffers many times over, with the
// encryption in a second thread and with one CPU: the same file content,
// the same statuses, the previous file kept on every failure, and no thread
// left behind, wherever a write or a cipher step fails.
#include "save_pipeline.h"

#include "kessarin.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_inject.h"
#include "test_util.h"

namespace {

namespace fault = kess_test::fault;
using fault::Family;

constexpr char kPassword[] = "correct horse";
// 13 MB: more pieces than the ring holds, so the encrypting thread runs
// ahead and waits for the writes.
constexpr size_t kEntries = 300;

size_t file_size_for(size_t count) { return 80 + 4 + KESS_ENTRY_SIZE * count; }

using kess_test::settled_thread_count;
using kess_test::thread_count_settling_to;

// The process on its first CPU only, for the scope: saves take the
// one-thread path.
class OnOneCpu {
 public:
  OnOneCpu() {
    ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; ok_ && cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ok_ = ok_ && sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCpu() {
    if (ok_) {
      sched_setaffinity(0, sizeof saved_, &saved_);
    }
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;
  bool ok() const { return ok_ && !kess::second_cpu_available(); }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

// Writes past |bytes| in any file fail with EFBIG, for the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    ok_ = getrlimit(RLIMIT_FSIZE, &previous_) == 0;
    struct rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    if (ok_) {
      setrlimit(RLIMIT_FSIZE, &previous_);
    }
    signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit previous_ = {};
  sighandler_t previous_handler_ = SIG_DFL;
  bool ok_ = false;
};

enum class Path { kTwoThreads, kOneCpu };
constexpr Path kPaths[] = {Path::kTwoThreads, Path::kOneCpu};
const char* name_of(Path path) {
  return path == Path::kTwoThreads ? "two threads" : "one CPU";
}

class SavePipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(kess_crypto_init(), KESS_OK);
    big_ = kess_test::vault_with(kEntries).release();
    ASSERT_NE(big_, nullptr);
  }
  static void TearDownTestSuite() {
    kess_vault_close(big_);
    big_ = nullptr;
  }

  // A save whose threads wait on each other for ever ends the process at
  // the alarm, rather than the test run at its timeout.
  void SetUp() override {
    alarm(120);
    ASSERT_TRUE(kess::second_cpu_available()) << "needs two CPUs";
    // The previous file: a small vault, under the target's name.
    kess_test::Vault small = kess_test::vault_with(2);
    ASSERT_EQ(kess_vault_save(small.get(), path_.c_str()), KESS_OK);
    previous_ = kess_test::read_file(path_);
    threads_ = settled_thread_count();
  }

  void TearDown() override { alarm(0); }

  // The previous file, byte for byte and alone in its folder.
  void expect_previous_file() const {
    EXPECT_TRUE(kess_test::read_file(path_) == previous_);
    EXPECT_EQ(kess_test::list_dir(dir_.path()),
              std::vector<std::string>{"vault.kess"});
  }

  static inline kess_vault* big_ = nullptr;
  kess_test::TempDir dir_;
  const std::string path_ = dir_.file("vault.kess");
  std::vector<uint8_t> previous_;
  size_t threads_ = 0;
};

TEST_F(SavePipelineTest, RoundTripGivesTheSameEntriesEitherWay) {
  for (Path path : kPaths) {
    SCOPED_TRACE(name_of(path));
    {
      std::optional<OnOneCpu> one_cpu;
      if (path == Path::kOneCpu) {
        ASSERT_TRUE(one_cpu.emplace().ok());
      }
      ASSERT_EQ(kess_vault_save(big_, path_.c_str()), KESS_OK);
    }
    EXPECT_EQ(thread_count_settling_to(threads_), threads_);
    struct stat st = {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), file_size_for(kEntries));
    kess_vault* opened = nullptr;
    ASSERT_EQ(kess_vault_open(kPassword, path_.c_str(), &opened), KESS_OK);
    kess_test::Vault vault(opened);
    EXPECT_TRUE(kess_test::same_records(kess_test::entries_in(vault.get()),
                                        kess_test::entries_in(big_)));
  }
}

// The file-size limit fails a write: the first, while the encrypting
// thread has filled the ring and waits for room; one in the middle; or the
// last byte's.
TEST_F(SavePipelineTest, WriteCutShortKeepsThePreviousFile) {
  const size_t size = file_size_for(kEntries);
  const rlim_t cuts[] = {80, size / 2, size - 1};
  for (Path path : kPaths) {
    for (rlim_t cut : cuts) {
      SCOPED_TRACE(std::string(name_of(path)) + ", cut at " +
                   std::to_string(cut));
      kess_status status = KESS_OK;
      {
        std::optional<OnOneCpu> one_cpu;
        if (path == Path::kOneCpu) {
          ASSERT_TRUE(one_cpu.emplace().ok());
        }
        FileSizeLimit limit(cut);
        ASSERT_TRUE(limit.ok());
        status = kess_vault_save(big_, path_.c_str());
      }
      EXPECT_EQ(status, KESS_ERR_IO);
      EXPECT_EQ(thread_count_settling_to(threads_), threads_);
      expect_previous_file();
    }
  }
}

// Each allocation and each cipher step fails in turn, in whichever thread
// makes it: the status of one thread, the previous file kept, nothing left
// allocated, and no thread behind.
TEST_F(SavePipelineTest, FailedStepKeepsThePreviousFile) {
  struct Row {
    const char* name;
    Family family;
    kess_status want;
  };
  const Row rows[] = {
      {"allocation", Family::kAlloc, KESS_ERR_NOMEM},
      {"cipher step", Family::kCipher, KESS_ERR_CRYPTO},
  };
  for (Path path : kPaths) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(name_of(path)) + ", " + row.name);
      std::optional<OnOneCpu> one_cpu;
      if (path == Path::kOneCpu) {
        ASSERT_TRUE(one_cpu.emplace().ok());
      }
      fault::Plan plan;
      plan.family = row.family;
      unsigned long failures = fault::fail_each(
          plan, [&] { return kess_vault_save(big_, path_.c_str()); },
          [&](kess_status status, const fault::Session& session) {
            EXPECT_EQ(session.heap_change, 0);
            EXPECT_EQ(thread_count_settling_to(threads_), threads_);
            if (!session.injected) {
              EXPECT_EQ(status, KESS_OK);
              return;
            }
            EXPECT_EQ(status, row.want);
            expect_previous_file();
          });
      // Context, init, IV length, key and IV, the pieces, final, tag.
      EXPECT_GE(failures, row.family == Family::kCipher ? 8u : 1u);
      // The last save went through: the next row starts from the small file.
      kess_test::write_file(path_, previous_);
    }
  }
}

}  // namespace
