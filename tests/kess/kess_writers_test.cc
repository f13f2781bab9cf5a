// Several writers of one vault: kess processes racing each other, a lock
// held by someone else, and the temporary files that killed saves leave.
// Every change must either be in the vault afterwards or have failed with
// its own exit code; none may vanish behind an exit code of 0.
#include "kessarin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

namespace kess_test {
namespace {

constexpr char kPassword[] = "correct horse battery";
constexpr int kExitCrypto = 4;
constexpr int kExitBusy = 9;

// The titles of the entries of the vault at |path|, or nothing with a
// failure when |password| does not open it.
std::multiset<std::string> titles_in(const std::string& path,
                                     const char* password = kPassword) {
  return titles_in_file(path, password);
}

bool opens_with(const std::string& path, const char* password) {
  kess_vault* opened = nullptr;
  kess_status status = kess_vault_open(password, path.c_str(), &opened);
  kess_vault_close(opened);
  return status == KESS_OK;
}

// An exclusive flock on |path|, as another kess would hold it.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void release() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

class KessWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(master(), std::string(kPassword) + "\n");
    write_text(dir_.file("entry"), "entry password\n");
    write_text(dir_.file("new-master"), "the new master password\n");
    Outcome init = run_kess({"init", vault(), "--password-file", master()});
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }

  std::string vault() const { return dir_.file("vault.kess"); }
  std::string master() const { return dir_.file("master"); }

  // kess add of an entry titled |title|, with the given extra options.
  Outcome add(const std::string& title,
              const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"add",
                                     vault(),
                                     "--title",
                                     title,
                                     "--password-file",
                                     master(),
                                     "--entry-password-file",
                                     dir_.file("entry")};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kess(args);
  }

  TempDir dir_;
};

TEST_F(KessWritersTest, ParallelAddsKeepEveryEntry) {
  for (int writers : {4, 16}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    std::multiset<std::string> expected = titles_in(vault());
    std::vector<Outcome> runs(static_cast<size_t>(writers));
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([this, &runs, i, writers] {
        runs[static_cast<size_t>(i)] =
            add("writer " + std::to_string(writers) + "." + std::to_string(i),
                {"--wait", "120"});
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    for (int i = 0; i < writers; ++i) {
      const Outcome& run = runs[static_cast<size_t>(i)];
      EXPECT_EQ(run.exit_code, 0) << run.err;
      expected.insert("writer " + std::to_string(writers) + "." +
                      std::to_string(i));
    }
    // What was there, and each new entry once.
    EXPECT_EQ(titles_in(vault()), expected);
  }
}

TEST_F(KessWritersTest, ABusyVaultIsRefusedAtOnceAndLeftAsItWas) {
  Outcome first = add("kept");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = first.out.substr(0, 36);
  write_text(dir_.file("rows.csv"),
             "Title,Username,Password,URL,Notes\nimported,u,p,,\n");
  const std::string lock = vault() + ".lock";
  const std::vector<uint8_t> bytes = read_file(vault());
  HeldLock held(lock);
  const std::vector<std::vector<std::string>> changes = {
      {"add", vault(), "--title", "t", "--generate"},
      {"edit", vault(), id, "--title", "renamed"},
      {"rm", vault(), id, "--yes"},
      {"passwd", vault(), "--new-password-file", dir_.file("new-master")},
      {"import", vault(), dir_.file("rows.csv")},
  };
  for (std::vector<std::string> args : changes) {
    SCOPED_TRACE(args[0]);
    args.insert(args.end(), {"--password-file", master(), "--wait", "0"});
    Outcome run = run_kess(args);
    EXPECT_EQ(run.exit_code, kExitBusy) << run.err;
    EXPECT_NE(run.err.find("kess: vault is busy"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(lock), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(vault()), bytes);
  }
  // init takes the lock of the vault it creates, and makes nothing.
  {
    std::string fresh = dir_.file("fresh.kess");
    HeldLock fresh_lock(fresh + ".lock");
    Outcome run =
        run_kess({"init", fresh, "--password-file", master(), "--wait", "0.2"});
    EXPECT_EQ(run.exit_code, kExitBusy) << run.err;
    EXPECT_FALSE(file_exists(fresh));
  }
  // Readers take no lock.
  Outcome read = run_kess({"ls", vault(), "--password-file", master()});
  EXPECT_EQ(read.exit_code, 0) << read.err;

  // A writer that waits gets the vault once the lock is let go.
  Outcome waited;
  std::thread writer([&] { waited = add("after the wait", {"--wait", "60"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.release();
  writer.join();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_EQ(titles_in(vault()),
            (std::multiset<std::string>{"kept", "after the wait"}));
  // The lock file that init made stays, owner-only.
  struct stat info {};
  ASSERT_EQ(stat(lock.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(KessWritersTest, PasswdRacingAddNeverPutsTheOldKeyBack) {
  ASSERT_EQ(add("before the race").exit_code, 0);
  const std::vector<uint8_t> start = read_file(vault());
  int added = 0;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    write_file(vault(), start);
    Outcome passwd;
    Outcome adding;
    std::thread changer([&] {
      passwd = run_kess({"passwd", vault(), "--password-file", master(),
                         "--new-password-file", dir_.file("new-master"),
                         "--wait", "60"});
    });
    adding = add("raced", {"--wait", "60"});
    changer.join();
    ASSERT_EQ(passwd.exit_code, 0) << passwd.err;
    // The new password opens the vault every time, and the old one no more.
    EXPECT_FALSE(opens_with(vault(), kPassword));
    std::multiset<std::string> titles =
        titles_in(vault(), "the new master password");
    EXPECT_EQ(titles.count("before the race"), 1u);
    if (adding.exit_code == 0) {
      ++added;
      EXPECT_EQ(titles.count("raced"), 1u) << "add exited 0, entry lost";
    } else {
      // It came second: the old master password no longer opens the vault.
      EXPECT_EQ(adding.exit_code, kExitCrypto) << adding.err;
      EXPECT_NE(adding.err.find("wrong master password"), std::string::npos)
          << adding.err;
      EXPECT_EQ(titles.count("raced"), 0u);
    }
  }
  RecordProperty("adds_that_came_first", added);
}

// Sets the access and modification times of |path| to |age| seconds ago,
// without following a link.
void age_file(const std::string& path, int age) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

TEST_F(KessWritersTest, TheNextChangeRemovesOnlyStaleTemporaryFilesOfItsVault) {
  // A name too long to take ".tmp-XXXXXX" whole is cut in the library's
  // temporary names to NAME_MAX - 11 bytes.
  const std::string long_name(250, 'v');
  const std::string long_vault = dir_.file(long_name);
  ASSERT_EQ(
      run_kess({"init", long_vault, "--password-file", master()}).exit_code, 0);
  const std::string cut_name = long_name.substr(0, 255 - 11);

  const std::vector<std::string> stale = {"vault.kess.tmp-Ab3xYz",
                                          cut_name + ".tmp-000000"};
  const std::vector<std::string> kept = {
      "vault.kess.tmp-Fresh1",   // fresh: a save may be writing it
      "vault.kess.tmp-Ab3xY",    // five characters, not six
      "vault.kess.tmp-Ab3xYz7",  // seven
      "vault.kess.tmp-Ab.xYz",   // not from mkostemp's alphabet
      "vault.kess.tmp-Ab3xYz~",  // an editor's backup of one
      "other.kess.tmp-Ab3xYz",   // another vault's
      "vault.kessX.tmp-Ab3xYz",  // another vault's
      "vault.kess.tmp-Dir123",   // a folder
      "vault.kess.tmp-Lnk123",   // a link
  };
  for (const std::string& name : stale) {
    write_text(dir_.file(name), "ciphertext");
    age_file(dir_.file(name), 120);
  }
  for (const std::string& name : kept) {
    std::string path = dir_.file(name);
    if (name.ends_with("Dir123")) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (name.ends_with("Lnk123")) {
      ASSERT_EQ(symlink(vault().c_str(), path.c_str()), 0);
    } else {
      write_text(path, "not to be removed");
    }
    if (!name.ends_with("Fresh1")) {
      age_file(path, 120);
    }
  }

  ASSERT_EQ(add("one").exit_code, 0);
  Outcome long_add = run_kess({"add", long_vault, "--title", "two",
                               "--password-file", master(), "--generate"});
  ASSERT_EQ(long_add.exit_code, 0) << long_add.err;

  std::vector<std::string> names = list_dir(dir_.path());
  for (const std::string& name : stale) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0)
        << name << " is still there";
  }
  for (const std::string& name : kept) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1)
        << name << " was removed";
  }
  EXPECT_EQ(titles_in(vault()), (std::multiset<std::string>{"one"}));
}

// A vault whose folder the user may not write: kess cannot replace it whole,
// says so in words the user can act on, and leaves it as it was.
TEST_F(KessWritersTest, AFolderThatIsNotWritableIsNamedAndTheVaultKept) {
  const std::string folder = dir_.file("read-only");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string locked = folder + "/vault.kess";
  write_file(locked, read_file(vault()));
  // Root writes any folder: the command then runs as nobody.
  const bool as_root = geteuid() == 0;
  constexpr unsigned kNobody = 65534;
  if (as_root) {
    std::string why = why_kess_cannot_run_as(kNobody, kNobody);
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(master().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(locked.c_str(), kNobody, kNobody), 0);
  } else {
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  }
  const std::vector<uint8_t> bytes = read_file(locked);
  std::vector<std::string> args = {
      "add",    locked,      "--title", "never", "--password-file",
      master(), "--generate"};
  Outcome run = as_root ? run_kess_as(kNobody, kNobody, args) : run_kess(args);
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find("the folder " + folder + " must be writable"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("replaces the vault whole"), std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(locked), bytes);
  EXPECT_EQ(list_dir(folder), std::vector<std::string>{"vault.kess"});
}

// A lock file that another user owns keeps kess from taking the lock in a
// folder it may write: the message names that file and its owner, not the
// folder.
TEST_F(KessWritersTest, ALockFileOfAnotherUserIsNamedWithItsOwner) {
  constexpr unsigned kNobody = 65534;
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run kess as a user other than the lock "
                    "file's owner";
  }
  std::string why = why_kess_cannot_run_as(kNobody, kNobody);
  if (!why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string folder = dir_.file("shared");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const std::string shared = folder + "/vault.kess";
  write_file(shared, read_file(vault()));
  ASSERT_EQ(chown(shared.c_str(), kNobody, kNobody), 0);
  const std::string lock = shared + ".lock";
  write_text(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0600), 0);  // root's, as the test is
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(master().c_str(), kNobody, kNobody), 0);  // 0600, nobody's
  const std::vector<uint8_t> bytes = read_file(shared);

  Outcome run = run_kess_as(kNobody, kNobody,
                            {"add", shared, "--title", "never",
                             "--password-file", master(), "--generate"});
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.err.find("cannot open the lock file " + lock +
                         ": it belongs to user root (uid 0)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("kess cannot take the vault's lock"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("must be writable"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(shared), bytes);
  EXPECT_EQ(list_dir(folder).size(), 2u);  // the vault and the lock file
}

}  // namespace
}  // namespace kess_test
