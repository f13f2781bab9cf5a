// kess against file systems and limits that refuse its writes: a folder
// that cannot make unnamed files (a FUSE mount), a full or read-only file
// system, the file-size limit and the open-files limit. Each refusal names
// its cause, leaves the vault byte for byte as it was and leaves no
// temporary file; and no plain text outlives a killed export.
#include "kessarin.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

extern char** environ;

namespace kess_test {
namespace {

constexpr char kPassword[] = "correct horse battery";
constexpr char kEntryPassword[] = "s3cret-entry-pass";
constexpr int kExitIo = 3;
constexpr unsigned kNobody = 65534;

std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names = list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs |argv| (looked up in PATH) with its output dropped; true when it
// exits 0.
bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<std::string> text = argv;
  std::vector<char*> pointers;
  for (std::string& arg : text) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr,
                             pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file system mounted by the test on |point| for the life of the object,
// unmounted on every way out. why_not() tells why it is not there.
class Mount {
 public:
  Mount(const std::vector<std::string>& command, std::string point,
        const std::string& needs)
      : point_(std::move(point)) {
    if (geteuid() != 0) {
      why_not_ = "mounting a file system needs root";
    } else if (!run_quietly(command)) {
      why_not_ =
          "cannot mount " + point_ + " with " + command[0] + " (" + needs + ")";
    } else {
      mounted_ = true;
    }
  }
  ~Mount() {
    if (mounted_ && !run_quietly({"umount", point_})) {
      run_quietly({"umount", "-l", point_});
    }
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  const std::string& why_not() const { return why_not_; }

 private:
  std::string point_;
  std::string why_not_;
  bool mounted_ = false;
};

void set_age(const std::string& path, int seconds) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  now.tv_sec -= seconds;
  struct timeval times[2] = {now, now};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

class KessFileErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(master(), std::string(kPassword) + "\n");
    write_text(dir_.file("new-master"), "another master password\n");
    save_one_entry(vault(), "mail", "7d2e9b40-1c5a-4f7e-8a00-000000000001");
  }

  static void save_one_entry(const std::string& path, const char* title,
                             const char* id) {
    Vault made = make_vault(kPassword);
    kess_entry entry = make_entry(id, title);
    fill_field(entry.password, kEntryPassword);
    ASSERT_EQ(kess_vault_add_entry(made.get(), &entry), KESS_OK);
    ASSERT_EQ(kess_vault_save(made.get(), path.c_str()), KESS_OK);
  }

  // The vault's lock file, made beforehand, so that a refused command
  // finds the folder as it was.
  static void add_lock_file(const std::string& vault_path) {
    write_text(vault_path + ".lock", "");
    ASSERT_EQ(chmod((vault_path + ".lock").c_str(), 0600), 0);
  }

  std::string vault() const { return dir_.file("vault.kess"); }
  std::string master() const { return dir_.file("master"); }

  Outcome kess(std::vector<std::string> args,
               const RunOptions& options = {}) const {
    args.push_back("--password-file");
    args.push_back(master());
    return run_kess(args, "", {}, options);
  }

  TempDir dir_;
};

TEST_F(KessFileErrorsTest, ExportWithoutUnnamedFilesIsRefusedUnlessAllowed) {
  const std::string backing = dir_.file("backing");
  const std::string point = dir_.file("fuse");
  ASSERT_EQ(mkdir(backing.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no usable /dev/fuse";
  }
  // bindfs, a FUSE file system, cannot make unnamed (O_TMPFILE) files.
  Mount fuse({"bindfs", backing, point}, point,
             "Debian packages bindfs and fuse3");
  if (!fuse.why_not().empty()) {
    GTEST_SKIP() << fuse.why_not();
  }
  write_text(point + "/old.csv", "old\n");

  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "over an existing file" : "to a new file");
    std::vector<std::string> args = {"export", vault(),
                                     point + (force ? "/old.csv" : "/new.csv")};
    if (force) {
      args.push_back("--force");
    }
    const std::vector<std::string> names = sorted_names(backing);
    Outcome refused = kess(args);
    EXPECT_EQ(refused.exit_code, kExitIo) << refused.err;
    EXPECT_NE(refused.err.find("the file system of " + point +
                               " cannot make unnamed files"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--unsafe-named-temp"), std::string::npos)
        << refused.err;
    EXPECT_EQ(sorted_names(backing), names);
    EXPECT_EQ(read_text(backing + "/old.csv"), "old\n");

    args.push_back("--unsafe-named-temp");
    Outcome allowed = kess(args);
    ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
    const std::string written = backing + (force ? "/old.csv" : "/new.csv");
    EXPECT_EQ(read_text(written).rfind("\"Title\",", 0), 0u);
    EXPECT_NE(read_text(written).find(kEntryPassword), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(written.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(sorted_names(backing),
            (std::vector<std::string>{"new.csv", "old.csv"}));
}

// An export through a named temporary file (a FUSE folder, with
// --unsafe-named-temp) that the file-size limit cuts after its first MiB
// went out: the temporary file, which held every password written so far,
// is removed, and no file takes FILE's name.
TEST_F(KessFileErrorsTest, ANamedTemporaryCutAfterItsFirstMiBIsRemoved) {
  const std::string backing = dir_.file("backing");
  const std::string point = dir_.file("fuse");
  ASSERT_EQ(mkdir(backing.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no usable /dev/fuse";
  }
  Mount fuse({"bindfs", backing, point}, point,
             "Debian packages bindfs and fuse3");
  if (!fuse.why_not().empty()) {
    GTEST_SKIP() << fuse.why_not();
  }
  // 1,000 entries of 4 KB notes: about 4 MiB of CSV.
  Vault made = make_vault(kPassword);
  for (size_t i = 0; i < 1000; ++i) {
    kess_entry entry = make_entry(numbered("e", i), numbered("title ", i));
    fill_field(entry.password, kEntryPassword);
    fill_field(entry.notes, std::string(4000, 'n'));
    ASSERT_EQ(kess_vault_add_entry(made.get(), &entry), KESS_OK);
  }
  ASSERT_EQ(kess_vault_save(made.get(), vault().c_str()), KESS_OK);
  RunOptions limited;
  limited.file_size_limit = 3 << 20;
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "csv");
    std::vector<std::string> args = {"export", vault(), point + "/out",
                                     "--unsafe-named-temp"};
    if (json) {
      args.push_back("--json");
    }
    Outcome cut = kess(args, limited);
    EXPECT_EQ(cut.exit_code, kExitIo) << cut.err;
    EXPECT_NE(cut.err.find("file-size limit of this process"),
              std::string::npos)
        << cut.err;
    EXPECT_EQ(sorted_names(backing), std::vector<std::string>{});
  }
  Outcome whole =
      kess({"export", vault(), point + "/out", "--unsafe-named-temp"});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(sorted_names(backing), std::vector<std::string>{"out"});
}

// A vault that others may read (as git checks one out, 0644) is warned of
// on open, naming its mode and the chmod that fixes it; a save keeps the
// mode and says so. A vault of mode 0600 gets neither line.
TEST_F(KessFileErrorsTest, AVaultOthersMayReadIsWarnedOfAndItsModeKept) {
  const std::string warning =
      "warning: users other than its owner may read or write " + vault() +
      " (mode 0644); chmod 600 " + vault() + " fixes that\n";
  const std::string kept = "saved " + vault() +
                           " with its mode 0644 kept; chmod 600 " + vault() +
                           " keeps it to you alone\n";
  struct Row {
    mode_t mode;
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {0644, {"ls", vault()}, warning},
      {0644, {"edit", vault(), "mail", "--username", "u"}, warning + kept},
      {0600, {"ls", vault()}, ""},
      {0600, {"edit", vault(), "mail", "--username", "v"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    ASSERT_EQ(chmod(vault().c_str(), row.mode), 0);
    Outcome run = kess(row.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, row.err);
    struct stat info {};
    ASSERT_EQ(stat(vault().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, row.mode);
  }
}

// Temporary files that a kill -9 left are removed by the next export into
// their folder, and by the next change of a vault beside them: only those
// of kess's exact names, of this user, untouched for over a minute.
TEST_F(KessFileErrorsTest, StaleExportTemporariesAreRemovedAndNothingElse) {
  struct Leftover {
    const char* name;
    int age_seconds;
    bool other_owner;
    bool removed;
  };
  const Leftover leftovers[] = {
      {".kess-export-abcdef", 120, false, true},
      {".kess-export-0123456789ab", 120, false, true},  // a renamed-to name
      {".kess-export-fedcba", 0, false, false},  // a write may be going on
      {".kess-export-bcdefa", 120, true, false},
      {".kess-export-abcdefg", 120, false, false},
      {".kess-export-abcde", 120, false, false},
      {"x.kess-export-abcdef", 120, false, false},
  };
  const bool as_root = geteuid() == 0;
  struct Writer {
    const char* what;
    bool exports;
  };
  for (const Writer& writer : {Writer{"export", true}, Writer{"add", false}}) {
    SCOPED_TRACE(writer.what);
    TempDir folder;
    for (const Leftover& leftover : leftovers) {
      if (leftover.other_owner && !as_root) {
        continue;  // only root can give a file to another user
      }
      std::string path = folder.file(leftover.name);
      write_text(path, "Title,Password\nmail,plain text\n");
      if (leftover.other_owner) {
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
      }
      set_age(path, leftover.age_seconds);
    }
    std::string vault_there = folder.file("vault.kess");
    write_file(vault_there, read_file(vault()));
    Outcome run =
        writer.exports
            ? kess({"export", vault(), folder.file("out.csv")})
            : kess({"add", vault_there, "--title", "new", "--generate"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const Leftover& leftover : leftovers) {
      if (leftover.other_owner && !as_root) {
        continue;
      }
      EXPECT_EQ(file_exists(folder.file(leftover.name)), !leftover.removed)
          << leftover.name;
    }
  }
}

// Over the file-size limit each writing command fails with exit 3 and says
// so, instead of dying silently by SIGXFSZ.
TEST_F(KessFileErrorsTest, FileSizeLimitIsNamedAndNothingIsSaved) {
  const std::string other = dir_.file("other.kess");
  save_one_entry(other, "bank", "7d2e9b40-1c5a-4f7e-8a00-000000000002");
  add_lock_file(vault());
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"add", {"add", vault(), "--title", "new", "--generate"}},
      {"merge", {"merge", vault(), other, "--other-password-file", master()}},
      {"passwd",
       {"passwd", vault(), "--new-password-file", dir_.file("new-master")}},
      {"export --json", {"export", vault(), dir_.file("out.json"), "--json"}},
      {"export", {"export", vault(), dir_.file("out.csv")}},
  };
  const std::vector<uint8_t> bytes = read_file(vault());
  const std::vector<std::string> names = sorted_names(dir_.path());
  RunOptions limited;
  limited.file_size_limit = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome run = kess(c.args, limited);
    EXPECT_EQ(run.exit_code, kExitIo) << run.err;
    EXPECT_NE(run.err.find("file-size limit of this process (64 bytes"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(vault()), bytes);
    EXPECT_EQ(sorted_names(dir_.path()), names);
  }
}

TEST_F(KessFileErrorsTest, TooManyOpenFilesIsNotTakenForAFullDisk) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // UBSan's vptr check opens a pipe to probe memory: with no descriptor
  // left it reports a false error before kess gets to its own.
  GTEST_SKIP() << "a handful of descriptors does not suit sanitizers";
#endif
  const std::vector<uint8_t> bytes = read_file(vault());
  add_lock_file(vault());
  const std::vector<std::string> names = sorted_names(dir_.path());
  // With 4 descriptors kess runs out in its own checks, with 5 in the
  // library's save.
  for (unsigned long limit : {4ul, 5ul}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    RunOptions limited;
    limited.open_files_limit = limit;
    Outcome run =
        kess({"add", vault(), "--title", "new", "--generate"}, limited);
    EXPECT_EQ(run.exit_code, kExitIo) << run.err;
    EXPECT_NE(run.err.find("too many open files"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("(ulimit -n " + std::to_string(limit) + ")"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("disk may be full"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(vault()), bytes);
    EXPECT_EQ(sorted_names(dir_.path()), names);
  }
}

TEST_F(KessFileErrorsTest, FullAndReadOnlyFileSystemsAreNamed) {
  const std::string point = dir_.file("small");
  ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
  // Room for the vault of one entry (11 pages), not for a second one
  // beside it.
  Mount small(
      {"mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", point},
      point, "a tmpfs");
  if (!small.why_not().empty()) {
    GTEST_SKIP() << small.why_not();
  }
  const std::string there = point + "/vault.kess";
  write_file(there, read_file(vault()));
  add_lock_file(there);
  const std::vector<uint8_t> bytes = read_file(there);
  const std::vector<std::string> names = sorted_names(point);

  Outcome full = kess({"add", there, "--title", "new", "--generate"});
  EXPECT_EQ(full.exit_code, kExitIo) << full.err;
  EXPECT_NE(full.err.find("cannot save " + there + ": the disk is full"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(read_file(there), bytes);
  EXPECT_EQ(sorted_names(point), names);

  ASSERT_TRUE(run_quietly({"mount", "-o", "remount,ro", point}));
  Outcome read_only = kess({"add", there, "--title", "new", "--generate"});
  EXPECT_EQ(read_only.exit_code, kExitIo) << read_only.err;
  EXPECT_NE(read_only.err.find("read-only file system"), std::string::npos)
      << read_only.err;
  EXPECT_EQ(read_file(there), bytes);
  EXPECT_EQ(sorted_names(point), names);
}

}  // namespace
}  // namespace kess_test
