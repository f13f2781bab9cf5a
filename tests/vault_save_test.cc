// Saving vault files. A save either replaces the file with the complete new
// content or leaves the previous file as it was: checked against failures of
// every allocation, random draw and cipher step, against writes cut short by
// a file-size limit and against processes killed while saving. Also the
// file's surroundings that a save must keep: its owner and permission bits,
// a symlink in front of it, paths it must refuse, and no descriptor left
// behind or inherited across exec.
//
// Children run the library only; they end with _exit and report through
// their exit code, never through GoogleTest.
#include "kessarin.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fault_inject.h"
#include "test_util.h"
#include "vault.h"

namespace {

using kess_test::Array;
using kess_test::entries_in;
using kess_test::same_records;
using kess_test::TempDir;
using kess_test::Vault;
namespace fault = kess_test::fault;
using fault::Family;

constexpr char kPassword[] = "durability master password";
constexpr size_t kRecordBytes = KESS_ENTRY_SIZE;

size_t file_size_for(size_t count) { return 80 + 4 + kRecordBytes * count; }

// Statuses as exit codes: 0 for KESS_OK, 2..7 for the errors.
int exit_code_of(kess_status status) { return -status; }

// Runs |body| in a forked child and gives its exit code, or -1 when the
// child did not exit normally.
int exit_code_in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(body());
  }
  if (pid < 0) {
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names = kess_test::list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

kess_status open_records(const std::string& path,
                         std::vector<kess_entry>* out) {
  kess_vault* opened = nullptr;
  kess_status status = kess_vault_open(kPassword, path.c_str(), &opened);
  if (status == KESS_OK) {
    Vault vault(opened);
    *out = entries_in(vault.get());
  }
  return status;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  EXPECT_NE(realpath(path.c_str(), resolved), nullptr) << path;
  return resolved;
}

// Each open descriptor of this process and what it refers to.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return fds;
  }
  const int own = dirfd(dir);
  while (const dirent* item = readdir(dir)) {
    if (item->d_name[0] == '.' || atoi(item->d_name) == own) {
      continue;
    }
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + item->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    fds[atoi(item->d_name)] = n < 0 ? "" : std::string(target, size_t(n));
  }
  closedir(dir);
  return fds;
}

// Watches, from a second thread, the descriptors this process holds on
// |dir| or anything in it, and counts those seen without FD_CLOEXEC. A
// descriptor closed between its readlink and fcntl gives EBADF and is not
// counted.
class DescriptorWatch {
 public:
  // Returns once the watcher has scanned at least once, so that a call made
  // next cannot finish before the watching has begun.
  explicit DescriptorWatch(std::string dir)
      : dir_(std::move(dir)), thread_([this] { run(); }) {
    while (!started_) {
      std::this_thread::yield();
    }
  }
  ~DescriptorWatch() { stop(); }
  DescriptorWatch(const DescriptorWatch&) = delete;
  DescriptorWatch& operator=(const DescriptorWatch&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int seen() const { return seen_; }
  int without_cloexec() const { return without_cloexec_; }

 private:
  void run() {
    // Bounded even if stop() never came.
    for (int scan = 0; !done_ && scan < 2000000; ++scan) {
      scan_once();
      started_ = true;
    }
    started_ = true;
  }

  void scan_once() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
      return;
    }
    while (const dirent* item = readdir(dir)) {
      if (item->d_name[0] == '.') {
        continue;
      }
      char target[PATH_MAX];
      std::string link = std::string("/proc/self/fd/") + item->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target);
      if (n < 0) {
        continue;
      }
      std::string refers_to(target, size_t(n));
      if (refers_to != dir_ && refers_to.rfind(dir_ + "/", 0) != 0) {
        continue;
      }
      int flags = fcntl(atoi(item->d_name), F_GETFD);
      if (flags < 0) {
        continue;
      }
      ++seen_;
      if ((flags & FD_CLOEXEC) == 0) {
        ++without_cloexec_;
      }
    }
    closedir(dir);
  }

  const std::string dir_;
  std::atomic<bool> done_{false};
  std::atomic<bool> started_{false};
  std::atomic<int> seen_{0};
  std::atomic<int> without_cloexec_{0};
  std::thread thread_;  // last: starts once the rest is built
};

class VaultSaveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(kess_crypto_init(), KESS_OK);
    records_a_ = {kess_test::random_entry("a-1", 11),
                  kess_test::random_entry("a-2", 12)};
    for (uint32_t i = 0; i < 5; ++i) {
      records_b_.push_back(
          kess_test::random_entry("b-" + std::to_string(i), 20 + i));
    }
    vault_a_ = vault_holding(records_a_);
    vault_b_ = vault_holding(records_b_);
  }

  static void TearDownTestSuite() {
    kess_vault_close(vault_a_);
    kess_vault_close(vault_b_);
    vault_a_ = nullptr;
    vault_b_ = nullptr;
  }

  static kess_vault* vault_holding(const std::vector<kess_entry>& records) {
    kess_vault* vault = nullptr;
    EXPECT_EQ(kess_vault_create(kPassword, &vault), KESS_OK);
    for (const kess_entry& record : records) {
      EXPECT_EQ(kess_vault_add_entry(vault, &record), KESS_OK);
    }
    return vault;
  }

  // Two contents of different sizes, both saved under kPassword.
  static inline std::vector<kess_entry> records_a_;
  static inline std::vector<kess_entry> records_b_;
  static inline kess_vault* vault_a_ = nullptr;
  static inline kess_vault* vault_b_ = nullptr;
};

// The file-size limit makes a write fail with EFBIG at a chosen byte: before
// the first, within the header, in the middle, or only the last byte, which
// stdio may hold back until the file is flushed or closed. A file name that
// leaves no room for a longer temporary name beside it (NAME_MAX is 255)
// must not make the save give up the previous content either.
TEST_F(VaultSaveTest, SaveCutShortKeepsPreviousFile) {
  const size_t new_size = file_size_for(records_b_.size());
  ASSERT_GT(new_size, file_size_for(records_a_.size()));
  const std::string usual = "vault.kess";
  const std::string long_name = std::string(245, 'v') + ".kess";
  struct Row {
    const char* name;
    rlim_t limit;
    bool previous;
    const std::string& file_name;
  };
  const Row rows[] = {
      {"nothing fits", 0, true, usual},
      {"header only", 80, true, usual},
      {"half the file", new_size / 2, true, usual},
      {"all but the last byte", new_size - 1, true, usual},
      {"no previous file", new_size / 2, false, usual},
      {"longest file name, half the file", new_size / 2, true, long_name},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.file(row.file_name);
    std::vector<uint8_t> before;
    if (row.previous) {
      const std::string first = dir.file("first.kess");
      ASSERT_EQ(kess_vault_save(vault_a_, first.c_str()), KESS_OK);
      ASSERT_EQ(rename(first.c_str(), path.c_str()), 0);
      before = kess_test::read_file(path);
    }
    int code = exit_code_in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {row.limit, row.limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return 100;
      }
      return exit_code_of(kess_vault_save(vault_b_, path.c_str()));
    });
    EXPECT_EQ(code, exit_code_of(KESS_ERR_IO));
    if (row.previous) {
      std::vector<uint8_t> after = kess_test::read_file(path);
      EXPECT_TRUE(after == before) << "the file now has " << after.size()
                                   << " bytes, before " << before.size();
      EXPECT_EQ(sorted_names(dir.path()),
                std::vector<std::string>{row.file_name});
    } else {
      EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{});
    }
  }
}

// A child saves A and B in turn until it is killed at a random moment; the
// file then always opens and holds one of the two whole. Where the new file
// is named only just before the rename, a kill in between may still leave
// it behind: that is counted and cleared, not failed (a kill at a chosen
// step is SaveKilledAtAStep).
TEST_F(VaultSaveTest, KilledSavesLeaveOneCompleteVault) {
  TempDir dir;
  const std::string path = dir.file("vault.kess");
  ASSERT_EQ(kess_vault_save(vault_a_, path.c_str()), KESS_OK);

  // Kill within about three saves' time of the first finished save.
  const std::string timing = dir.file("timing.kess");
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(kess_vault_save(vault_b_, timing.c_str()), KESS_OK);
  auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  ASSERT_EQ(unlink(timing.c_str()), 0);
  const uint32_t max_delay_us =
      static_cast<uint32_t>(std::clamp<long long>(3 * save_us, 2000, 50000));

  std::mt19937 rng(20240611);
  constexpr int kKills = 16;
  int held_a = 0;
  int held_b = 0;
  int leftovers = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const uint32_t delay_us = rng() % max_delay_us;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      alarm(10);  // never outlives a parent that failed to kill it
      for (int i = 0; i < 100000; ++i) {
        kess_status status =
            kess_vault_save(i % 2 == 0 ? vault_b_ : vault_a_, path.c_str());
        if (status != KESS_OK) {
          _exit(exit_code_of(status));
        }
        if (i == 0) {
          char byte = 1;
          if (write(ready[1], &byte, 1) != 1) {
            _exit(99);
          }
          close(ready[1]);
        }
      }
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    if (got == 1) {
      usleep(delay_us);
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(got, 1) << "the child ended before its first save";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child was not killed; exit code "
        << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    std::vector<kess_entry> held;
    ASSERT_EQ(open_records(path, &held), KESS_OK);
    if (same_records(held, records_a_)) {
      ++held_a;
    } else if (same_records(held, records_b_)) {
      ++held_b;
    } else {
      ADD_FAILURE() << "the file holds " << held.size()
                    << " records, neither content";
    }
    for (const std::string& name : kess_test::list_dir(dir.path())) {
      if (name != "vault.kess") {
        ++leftovers;
        EXPECT_EQ(unlink(dir.file(name).c_str()), 0) << name;
      }
    }
  }
  RecordProperty("held_a", held_a);
  RecordProperty("held_b", held_b);
  RecordProperty("temporary_files_left", leftovers);
  printf(
      "%d kills within %u us: held A %d times, B %d times; %d temporary "
      "files left behind\n",
      kKills, max_delay_us, held_a, held_b, leftovers);
}

// A save over an existing file keeps its permission bits, even where the
// umask of the saving process would clear some of them on a new file, and,
// run as root, its owner and group. A new file is owner-only whatever the
// umask.
TEST_F(VaultSaveTest, SaveKeepsModeAndOwnerWhateverTheUmask) {
  struct Row {
    const char* name;
    mode_t mode;
    mode_t umask;
  };
  const Row rows[] = {
      {"group writable under umask 022", 0660, 022},
      {"others readable under umask 077", 0644, 077},
      {"group readable", 0640, 022},
      {"others readable, group not", 0604, 022},
      {"read-only", 0444, 022},
  };
  const bool root = geteuid() == 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.file("vault.kess");
    ASSERT_EQ(kess_vault_save(vault_a_, path.c_str()), KESS_OK);
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    if (root) {
      ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    }
    mode_t previous = umask(row.umask);
    kess_status status = kess_vault_save(vault_b_, path.c_str());
    umask(previous);
    ASSERT_EQ(status, KESS_OK);
    EXPECT_EQ(mode_of(path), row.mode);
    if (root) {
      struct stat st = {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
    std::vector<kess_entry> held;
    ASSERT_EQ(open_records(path, &held), KESS_OK);
    EXPECT_TRUE(same_records(held, records_b_));
    EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"vault.kess"});
  }
  TempDir dir;
  const std::string path = dir.file("new.kess");
  mode_t previous = umask(0);
  kess_status status = kess_vault_save(vault_a_, path.c_str());
  umask(previous);
  ASSERT_EQ(status, KESS_OK);
  EXPECT_EQ(mode_of(path), mode_t{0600});
}

// A relative symlink, beside its target or in another folder: the link
// stays as it is, and the file it points to, a vault or not, takes the new
// content and keeps its mode. The working folder is one where the link's
// text, misread as relative to it, names no folder at all.
TEST_F(VaultSaveTest, RelativeSymlinkIsFollowed) {
  struct Row {
    const char* name;
    const char* real;       // the target, from the test's folder
    const char* link;       // the link, from the test's folder
    const char* link_text;  // relative to the link's folder
    bool target_is_vault;
  };
  const Row rows[] = {
      {"beside its target", "store/real.kess", "store/link.kess", "real.kess",
       false},
      {"from another folder", "store/vault.kess", "links/vault.kess",
       "../store/vault.kess", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (const char* sub : {"store", "links", "work", "work/inner"}) {
      ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0700), 0) << sub;
    }
    const std::string real = dir.file(row.real);
    const std::string link = dir.file(row.link);
    if (row.target_is_vault) {
      ASSERT_EQ(kess_vault_save(vault_a_, real.c_str()), KESS_OK);
    } else {
      kess_test::write_file(real, {'o', 'l', 'd'});
    }
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink(row.link_text, link.c_str()), 0);
    const std::vector<std::string> store = sorted_names(dir.file("store"));
    const std::vector<std::string> links = sorted_names(dir.file("links"));

    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.file("work/inner").c_str()), 0);
    kess_status status = kess_vault_save(vault_b_, link.c_str());
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(status, KESS_OK);

    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char text[PATH_MAX];
    ssize_t n = readlink(link.c_str(), text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(text, size_t(n)), row.link_text);

    EXPECT_EQ(mode_of(real), mode_t{0640});
    std::vector<kess_entry> held;
    ASSERT_EQ(open_records(real, &held), KESS_OK);
    EXPECT_TRUE(same_records(held, records_b_));
    EXPECT_EQ(sorted_names(dir.file("store")), store);
    EXPECT_EQ(sorted_names(dir.file("links")), links);
    EXPECT_EQ(sorted_names(dir.file("work/inner")), std::vector<std::string>{});
  }
}

// Whether a call succeeds or fails, the descriptors of the process are the
// same after it as before; a save refused for its path creates nothing and
// leaves what is at the path as it was.
TEST_F(VaultSaveTest, NoDescriptorOrFileOutlivesTheCall) {
  TempDir dir;
  const std::string good = dir.file("good.kess");
  const std::string short_file = dir.file("short.kess");
  ASSERT_EQ(kess_vault_save(vault_a_, good.c_str()), KESS_OK);
  kess_test::write_file(short_file, {'K', 'E', 'S', 'S', 'A', 'R', 'I', 'N'});
  kess_test::write_file(dir.file("plain"), {'x'});
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);

  auto open_status = [](const char* password, const std::string& path) {
    kess_vault* opened = nullptr;
    kess_status status = kess_vault_open(password, path.c_str(), &opened);
    kess_vault_close(opened);
    return status;
  };
  auto save_status = [](const std::string& path) {
    return kess_vault_save(vault_a_, path.c_str());
  };
  struct Row {
    const char* name;
    std::function<kess_status()> call;
    kess_status want;
  };
  const Row rows[] = {
      {"save", [&] { return save_status(good); }, KESS_OK},
      {"save into a missing folder",
       [&] { return save_status(dir.file("none/v.kess")); }, KESS_ERR_IO},
      {"save under a regular file",
       [&] { return save_status(dir.file("plain/v.kess")); }, KESS_ERR_IO},
      {"save onto a folder", [&] { return save_status(dir.file("folder")); },
       KESS_ERR_IO},
      {"save onto a fifo", [&] { return save_status(dir.file("fifo")); },
       KESS_ERR_IO},
      {"save to an empty path", [&] { return save_status(""); }, KESS_ERR_IO},
      {"open", [&] { return open_status(kPassword, good); }, KESS_OK},
      {"open a missing file",
       [&] { return open_status(kPassword, dir.file("missing.kess")); },
       KESS_ERR_IO},
      {"open a short file", [&] { return open_status(kPassword, short_file); },
       KESS_ERR_IO},
      {"open with a wrong password", [&] { return open_status("wrong", good); },
       KESS_ERR_CRYPTO},
  };
  const std::vector<std::string> names = {"fifo", "folder", "good.kess",
                                          "plain", "short.kess"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<int, std::string> before = open_descriptors();
    EXPECT_EQ(row.call(), row.want);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(sorted_names(dir.path()), names);
    EXPECT_EQ(sorted_names(dir.file("folder")), std::vector<std::string>{});
  }
  EXPECT_EQ(kess_test::read_file(dir.file("plain")), std::vector<uint8_t>{'x'});
  struct stat st = {};
  ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The descriptors a save or an open holds on the vault's folder while it
// works carry FD_CLOEXEC, so a host that forks and execs meanwhile passes
// none of them on. The vault is large enough that its file stays open long
// enough for a second thread to see it; a few attempts make that certain.
TEST_F(VaultSaveTest, DescriptorsInUseAreCloseOnExec) {
  kess_vault* created = nullptr;
  ASSERT_EQ(kess_vault_create(kPassword, &created), KESS_OK);
  Vault big(created);
  kess_entry record = kess_test::random_entry("", 7);
  for (int i = 0; i < 200; ++i) {
    kess_test::fill_field(record.id, "big-" + std::to_string(i));
    ASSERT_EQ(kess_vault_add_entry(big.get(), &record), KESS_OK);
  }
  TempDir dir;
  const std::string watched = real_path(dir.path());
  const std::string path = dir.file("vault.kess");

  struct Row {
    const char* name;
    std::function<kess_status()> call;
    int attempts;
  };
  const Row rows[] = {
      {"save", [&] { return kess_vault_save(big.get(), path.c_str()); }, 20},
      {"open",
       [&] {
         kess_vault* opened = nullptr;
         kess_status status = kess_vault_open(kPassword, path.c_str(), &opened);
         kess_vault_close(opened);
         return status;
       },
       10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int seen = 0;
    int without_cloexec = 0;
    for (int attempt = 0; attempt < row.attempts && seen == 0; ++attempt) {
      DescriptorWatch watch(watched);
      kess_status status = row.call();
      watch.stop();
      ASSERT_EQ(status, KESS_OK);
      seen += watch.seen();
      without_cloexec += watch.without_cloexec();
    }
    ASSERT_GT(seen, 0) << "no descriptor on the folder was ever observed";
    EXPECT_EQ(without_cloexec, 0) << "of " << seen << " observed";
  }
}

TEST_F(VaultSaveTest, TwoSavesShareSaltButNotIvTagOrCiphertext) {
  TempDir dir;
  const std::string first_path = dir.file("first.kess");
  const std::string second_path = dir.file("second.kess");
  ASSERT_EQ(kess_vault_save(vault_b_, first_path.c_str()), KESS_OK);
  ASSERT_EQ(kess_vault_save(vault_b_, second_path.c_str()), KESS_OK);
  const std::vector<uint8_t> first = kess_test::read_file(first_path);
  const std::vector<uint8_t> second = kess_test::read_file(second_path);
  ASSERT_EQ(first.size(), second.size());
  auto slice = [](const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                bytes.begin() + static_cast<long>(to));
  };
  EXPECT_EQ(slice(first, 12, 44), slice(second, 12, 44));
  EXPECT_NE(slice(first, 44, 60), slice(second, 44, 60));
  EXPECT_NE(slice(first, 60, 76), slice(second, 60, 76));
  EXPECT_NE(slice(first, 80, first.size()), slice(second, 80, second.size()));
}

// The records are never read: a vault one entry over the limit is refused
// before anything is written. Its array is reserved address space only.
TEST_F(VaultSaveTest, TooManyEntriesFailBeforeAnythingIsWritten) {
  const size_t count = KESS_MAX_SAVED_ENTRIES + 1;
  const size_t bytes = count * kRecordBytes;
  void* records = mmap(nullptr, bytes, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(records, MAP_FAILED);
  kess_vault big = {};
  big.entries = static_cast<kess_entry*>(records);
  big.entry_count = count;
  big.entry_capacity = count;
  big.unlocked = true;

  TempDir dir;
  const std::string path = dir.file("vault.kess");
  ASSERT_EQ(kess_vault_save(vault_a_, path.c_str()), KESS_OK);
  const std::vector<uint8_t> previous = kess_test::read_file(path);
  EXPECT_EQ(kess_vault_save(&big, path.c_str()), KESS_ERR_CRYPTO);
  EXPECT_EQ(kess_test::read_file(path), previous);
  EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"vault.kess"});
  munmap(records, bytes);
}

// A name too long to take the temporary suffix still saves through a
// temporary file (a new inode replaces the old), new or existing.
TEST_F(VaultSaveTest, LongestFileNameIsReplacedThroughATemporaryFile) {
  TempDir dir;
  const std::string name(NAME_MAX, 'v');
  const std::string path = dir.file(name);
  ASSERT_EQ(kess_vault_save(vault_a_, path.c_str()), KESS_OK);
  struct stat before = {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(kess_vault_save(vault_b_, path.c_str()), KESS_OK);
  struct stat after = {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{name});
  std::vector<kess_entry> held;
  ASSERT_EQ(open_records(path, &held), KESS_OK);
  EXPECT_TRUE(same_records(held, records_b_));
}

TEST_F(VaultSaveTest, NullArgumentsAreRejected) {
  TempDir dir;
  const std::string path = dir.file("vault.kess");
  ASSERT_EQ(kess_vault_save(vault_a_, path.c_str()), KESS_OK);
  const std::vector<uint8_t> before = kess_test::read_file(path);
  EXPECT_EQ(kess_vault_save(nullptr, path.c_str()), KESS_ERR_INVALID_ARG);
  EXPECT_EQ(kess_vault_save(vault_a_, nullptr), KESS_ERR_INVALID_ARG);
  EXPECT_EQ(kess_test::read_file(path), before);
}

size_t open_fds() { return kess_test::list_dir("/proc/self/fd").size(); }

// Each allocation, the random IV and each cipher step of a save fails in
// turn: the previous file, or the absence of one, is as it was, nothing is
// left allocated or open, and no freed block holds the key or plaintext.
TEST(VaultSaveFaultTest, FailedSaveLeavesPreviousFileAlone) {
  constexpr char kMarkedPassword[] = "correct horse";
  Vault vault = kess_test::marked_vault(kMarkedPassword);
  ASSERT_NE(vault, nullptr);
  std::vector<uint8_t> source_bytes;
  {
    TempDir dir;
    const std::string source = dir.file("source.kess");
    ASSERT_EQ(kess_vault_save(vault.get(), source.c_str()), KESS_OK);
    source_bytes = kess_test::read_file(source);
  }
  struct Row {
    const char* name;
    Family family;
    kess_status want;
    unsigned long min_failures;
  };
  // The cipher steps: context, init, IV length, init with key and IV,
  // update, final, tag.
  const Row rows[] = {
      {"allocation", Family::kAlloc, KESS_ERR_NOMEM, 1},
      {"random IV", Family::kRand, KESS_ERR_CRYPTO, 1},
      {"cipher step", Family::kCipher, KESS_ERR_CRYPTO, 7},
  };
  for (bool existing : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) +
                   (existing ? ", over a file" : ", new file"));
      TempDir dir;
      const std::string path = dir.file("vault.kess");
      if (existing) {
        kess_test::write_file(path, source_bytes);
      }
      fault::Plan plan = fault::failing(row.family, 0);
      plan.secrets = {
          std::string_view(reinterpret_cast<const char*>(vault->key),
                           sizeof vault->key),
          kess_test::kPasswordMarker, kess_test::kNotesMarker,
          kess_test::kExtensionMarker};
      const size_t fds = open_fds();
      unsigned long failures = fault::fail_each(
          plan, [&] { return kess_vault_save(vault.get(), path.c_str()); },
          [&](kess_status status, const fault::Session& session) {
            EXPECT_EQ(session.secret_count(), 0u);
            EXPECT_EQ(session.heap_change, 0);
            EXPECT_EQ(open_fds(), fds);
            if (!session.injected) {
              EXPECT_EQ(status, KESS_OK);
              return;
            }
            EXPECT_EQ(status, row.want);
            if (existing) {
              EXPECT_EQ(kess_test::read_file(path), source_bytes);
              EXPECT_EQ(kess_test::list_dir(dir.path()),
                        std::vector<std::string>{"vault.kess"});
            } else {
              EXPECT_EQ(kess_test::list_dir(dir.path()),
                        std::vector<std::string>{});
            }
          });
      EXPECT_GE(failures, row.min_failures);
    }
  }
}

// Whether the file system under |dir| gives unnamed files (O_TMPFILE).
bool unnamed_files_in(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return false;
}

// A save killed at its first fsync, the new file complete but not yet in
// place, leaves the previous file whole, and, where the new file is
// unnamed until then, nothing else in the folder. Killed at the folder's
// fsync, after the rename, it leaves the new file whole and nothing else.
TEST_F(VaultSaveTest, SaveKilledAtAStep) {
  struct Row {
    const char* name;
    unsigned long sync_call;
    const std::vector<kess_entry>* held;
  };
  const Row rows[] = {
      {"at the new file's fsync", 1, &records_a_},
      {"at the folder's fsync", 2, &records_b_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.file("vault.kess");
    ASSERT_EQ(kess_vault_save(vault_a_, path.c_str()), KESS_OK);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      fault::Plan plan;
      plan.family = Family::kSync;
      plan.fail_call = row.sync_call;
      plan.kill = true;
      fault::start(plan);
      kess_status status = kess_vault_save(vault_b_, path.c_str());
      _exit(exit_code_of(status));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the save was not killed; exit code "
        << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::vector<kess_entry> held;
    ASSERT_EQ(open_records(path, &held), KESS_OK);
    EXPECT_TRUE(same_records(held, *row.held));
    std::vector<std::string> names = sorted_names(dir.path());
    if (!unnamed_files_in(dir.path())) {
      // Named temporary files: the one killed stays behind.
      std::erase_if(names, [](const std::string& name) {
        return name.rfind("vault.kess.tmp-", 0) == 0;
      });
    }
    EXPECT_EQ(names, std::vector<std::string>{"vault.kess"});
  }
}

// The fsync of the folder after the rename: a file system that cannot sync
// folders (EINVAL, ENOTSUP) does not fail the save; another error does,
// with the new file already in place. A failed fsync of the new file, before
// the rename, fails the save and leaves the previous file.
TEST_F(VaultSaveTest, FailedSyncsReportWhatIsInPlace) {
  struct Row {
    const char* name;
    unsigned long sync_call;
    int error;
    kess_status want;
    const std::vector<kess_entry>* held;
  };
  const Row rows[] = {
      {"folder sync unsupported, EINVAL", 2, EINVAL, KESS_OK, &records_b_},
      {"folder sync unsupported, ENOTSUP", 2, ENOTSUP, KESS_OK, &records_b_},
      {"folder sync fails, EIO", 2, EIO, KESS_ERR_IO, &records_b_},
      {"file sync fails, EIO", 1, EIO, KESS_ERR_IO, &records_a_},
      {"file sync fails, EINVAL", 1, EINVAL, KESS_ERR_IO, &records_a_},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.file("vault.kess");
    ASSERT_EQ(kess_vault_save(vault_a_, path.c_str()), KESS_OK);
    fault::Plan plan;
    plan.family = Family::kSync;
    plan.fail_call = row.sync_call;
    plan.sync_error = row.error;
    fault::start(plan);
    kess_status status = kess_vault_save(vault_b_, path.c_str());
    fault::Session session = fault::stop();
    EXPECT_TRUE(session.injected);
    EXPECT_EQ(session.calls_of(Family::kSync), row.sync_call);
    EXPECT_EQ(status, row.want);
    std::vector<kess_entry> held;
    ASSERT_EQ(open_records(path, &held), KESS_OK);
    EXPECT_TRUE(same_records(held, *row.held));
    EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"vault.kess"});
  }
}

// A folder that takes no new file, holding a vault file that the saving
// user may write: the save fails and the file stays byte for byte as it
// was, whether the file-size limit would also cut a write short or not. As
// root the saving child takes the identity of an unprivileged user, for
// whom the folder (root's, 0755) is not writable.
TEST_F(VaultSaveTest, FolderThatTakesNoNewFileKeepsTheFile) {
  const bool root = geteuid() == 0;
  const uid_t user = root ? 65534 : geteuid();
  const gid_t group = root ? 65534 : getegid();
  const size_t new_size = file_size_for(records_b_.size());
  struct Row {
    const char* name;
    rlim_t limit;
  };
  const Row rows[] = {
      {"no size limit", RLIM_INFINITY},
      {"size limit at half the file", new_size / 2},
      {"size limit at the header", 80},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string locked = dir.file("locked");
    const std::string path = locked + "/vault.kess";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    ASSERT_EQ(kess_vault_save(vault_a_, path.c_str()), KESS_OK);
    ASSERT_EQ(chown(path.c_str(), user, group), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(locked.c_str(), root ? 0755 : 0555), 0);
    const std::vector<uint8_t> before = kess_test::read_file(path);
    int code = exit_code_in_child([&] {
      if (root && (setgroups(0, nullptr) != 0 || setgid(group) != 0 ||
                   setuid(user) != 0)) {
        return 100;
      }
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {row.limit, row.limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return 101;
      }
      // The file itself is writable: only the folder refuses.
      if (access(path.c_str(), W_OK) != 0) {
        return 102;
      }
      return exit_code_of(kess_vault_save(vault_b_, path.c_str()));
    });
    ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
    if (code == 102) {
      GTEST_SKIP() << "uid " << user << " cannot reach " << path
                   << " (a temporary folder under a folder only its owner "
                      "may enter?)";
    }
    EXPECT_EQ(code, exit_code_of(KESS_ERR_IO));
    EXPECT_TRUE(kess_test::read_file(path) == before);
    EXPECT_EQ(sorted_names(locked), std::vector<std::string>{"vault.kess"});
  }
}

}  // namespace
