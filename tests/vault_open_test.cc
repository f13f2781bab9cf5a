// Opening vault files: round trips, the capacity of an opened handle,
// hostile and cut files, and failures of every allocation, derivation and
// cipher step.
#include "kessarin.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_inject.h"
#include "test_util.h"
#include "vault.h"
#include "vault_codec.h"

namespace {

using kess_test::entries_in;
using kess_test::read_file;
using kess_test::same_records;
using kess_test::TempDir;
using kess_test::Vault;
using kess_test::write_file;
namespace codec = kess_test::codec;
namespace fault = kess_test::fault;
using fault::Family;

constexpr char kPassword[] = "correct horse";
// Size of one record in a payload. payload_of copies entries in raw, so a record on disk has the
// same bytes as the struct in memory.
constexpr size_t kRecord = KESS_ENTRY_SIZE;

// Stands in for "no handle yet": a failed open must leave it in place.
kess_vault not_opened;

// Result of one open. The vault member owns the handle and is null after a failure. out_untouched
// has a meaning only after a failure, since a successful open always sets it to false.
struct Opened {
  kess_status status;
  Vault vault;
  bool out_untouched;
};

Opened open_path(const std::string& path, const char* password = kPassword) {
  kess_vault* out = &not_opened;
  kess_status status = kess_vault_open(password, path.c_str(), &out);
  if (status == KESS_OK) {
    return Opened{status, Vault(out), false};
  }
  // Comparing with the address of not_opened catches a failed open that stored null as well as one
  // that stored a half-built handle.
  return Opened{status, nullptr, out == &not_opened};
}

// Writes the lowest byte first, whatever the host's byte order: 0x80000000 becomes 00 00 00 80.
// Nothing checks the range, so the caller must make sure that offset + 4 lies within the vector.
void set_le32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + static_cast<size_t>(i)] =
        static_cast<uint8_t>(value >> (8 * i));
  }
}

// The count field is independent of the records passed, so a payload can contradict itself:
// payload_of(2, one) is 4 + kRecord bytes long but claims two records. Extra bytes keep the 0xa5
// fill.
std::vector<uint8_t> payload_of(uint32_t count_field,
                                const std::vector<kess_entry>& records,
                                size_t extra_bytes = 0) {
  std::vector<uint8_t> payload(4 + records.size() * kRecord + extra_bytes,
                               0xa5);
  set_le32(payload, 0, count_field);
  // An empty vector may give a null data(), which memcpy must not be handed even for zero bytes.
  if (!records.empty()) {
    memcpy(payload.data() + 4, records.data(), records.size() * kRecord);
  }
  return payload;
}

// The suite saves two vaults once, and the tests share the files, the entries and the raw bytes.
// Tests must treat these as read-only and edit copies, because a change would carry over into
// whichever test runs next.
class VaultOpenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    five_path_ = dir_->file("five.kess");
    empty_path_ = dir_->file("empty.kess");
    // Static members outlive the suite. When GoogleTest repeats the tests in one process, this
    // setup runs again, and without the clear the list would grow to ten entries.
    five_entries_.clear();
    for (uint32_t i = 0; i < 5; ++i) {
      five_entries_.push_back(
          kess_test::random_entry("entry-" + std::to_string(i), 100 + i));
    }
    Vault handle = kess_test::make_vault(kPassword);
    ASSERT_NE(handle, nullptr);
    for (const kess_entry& entry : five_entries_) {
      ASSERT_EQ(kess_vault_add_entry(handle.get(), &entry), KESS_OK);
    }
    ASSERT_EQ(kess_vault_save(handle.get(), five_path_.c_str()), KESS_OK);
    Vault empty = kess_test::make_vault(kPassword);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(kess_vault_save(empty.get(), empty_path_.c_str()), KESS_OK);
    // The empty file is 84 bytes: an 80-byte header and an encrypted 4-byte count. The other adds
    // five records to that.
    five_bytes_ = read_file(five_path_);
    empty_bytes_ = read_file(empty_path_);
  }

  static void TearDownTestSuite() { dir_.reset(); }

  // A file of the suite's folder holding |bytes|.
  static std::string write_case(const std::vector<uint8_t>& bytes) {
    // All cases share one name, so a path returned earlier refers to the newest bytes. Each case
    // has to be opened before the next is written.
    std::string path = dir_->file("case.kess");
    write_file(path, bytes);
    return path;
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string five_path_;
  static inline std::string empty_path_;
  static inline std::vector<kess_entry> five_entries_;
  static inline std::vector<uint8_t> five_bytes_;
  static inline std::vector<uint8_t> empty_bytes_;
};

TEST_F(VaultOpenTest, RoundTripKeepsEveryByteInOrder) {
  Opened opened = open_path(five_path_);
  ASSERT_EQ(opened.status, KESS_OK);
  EXPECT_TRUE(same_records(entries_in(opened.vault.get()), five_entries_));
}

TEST_F(VaultOpenTest, OpenedVaultHasOneSlotPerEntry) {
  struct Row {
    const char* name;
    std::string path;
    size_t count;
    size_t capacity;
  };
  // A file without entries still gets the initial capacity rather than an array of zero slots;
  // otherwise the capacity equals the stored count.
  const Row rows[] = {
      {"empty", empty_path_, 0, KESS_INITIAL_CAPACITY},
      {"five entries", five_path_, 5, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Opened opened = open_path(row.path);
    ASSERT_EQ(opened.status, KESS_OK);
    EXPECT_EQ(opened.vault->entry_count, row.count);
    EXPECT_EQ(opened.vault->entry_capacity, row.capacity);
    // All five slots are taken, so adding a sixth entry forces the array to grow, and the expected
    // capacity doubles from 5 to 10.
    if (row.count == 5) {
      kess_entry sixth = kess_test::make_entry("entry-5");
      ASSERT_EQ(kess_vault_add_entry(opened.vault.get(), &sixth), KESS_OK);
      EXPECT_EQ(opened.vault->entry_capacity, 10u);
      EXPECT_EQ(kess_test::ids_in(opened.vault.get()).back(), "entry-5");
    }
  }
}

// The wanted status tells which check must refuse the file: KESS_ERR_IO for a bad magic or a
// length the file cannot hold, KESS_ERR_CRYPTO when the file is well formed but the tag does not
// match.
TEST_F(VaultOpenTest, HostileFilesGiveTheirStatusAndNoHandle) {
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  // Offsets count from the start of the file: magic at 0, version at 8, salt at 12, IV at 44, tag
  // at 60, length at 76, ciphertext at 80. XOR with a non-zero mask always changes the byte.
  auto flip = [](size_t offset) {
    return Edit([offset](std::vector<uint8_t>& b) { b[offset] ^= 0x08; });
  };
  auto set_length = [](uint32_t length) {
    return Edit([length](std::vector<uint8_t>& b) { set_le32(b, 76, length); });
  };
  // The length an unedited file carries, which covers the ciphertext without the header. One more
  // reaches past the end of the file; one less still fits, but leaves out a byte that the tag
  // covers.
  const uint32_t five_length = 4 + 5 * kRecord;
  const size_t last = five_bytes_.size() - 1;
  struct Row {
    const char* name;
    const std::vector<uint8_t>* base;
    Edit edit;
    const char* password;
    kess_status want;
  };
  // Offset 80 is the first byte of the encrypted count, so that flip must be caught by the tag and
  // not by the count's value. In the last row the length field, not the end of the file, decides
  // where the ciphertext stops.
  const Row rows[] = {
      {"wrong password", &five_bytes_, nullptr, "wrong horse", KESS_ERR_CRYPTO},
      {"salt bit", &five_bytes_, flip(12 + 17), kPassword, KESS_ERR_CRYPTO},
      {"iv bit", &five_bytes_, flip(44 + 3), kPassword, KESS_ERR_CRYPTO},
      {"tag bit", &five_bytes_, flip(60 + 15), kPassword, KESS_ERR_CRYPTO},
      {"count bit", &five_bytes_, flip(80), kPassword, KESS_ERR_CRYPTO},
      {"last ciphertext bit", &five_bytes_, flip(last), kPassword,
       KESS_ERR_CRYPTO},
      {"first magic byte", &five_bytes_, flip(0), kPassword, KESS_ERR_IO},
      {"last magic byte", &empty_bytes_, flip(7), kPassword, KESS_ERR_IO},
      {"length one past the file", &five_bytes_, set_length(five_length + 1),
       kPassword, KESS_ERR_IO},
      {"length far past the file", &empty_bytes_, set_length(0xffffffff),
       kPassword, KESS_ERR_IO},
      {"length zero", &empty_bytes_, set_length(0), kPassword, KESS_ERR_CRYPTO},
      {"length one short", &five_bytes_, set_length(five_length - 1), kPassword,
       KESS_ERR_CRYPTO},
      {"length one record short", &five_bytes_,
       set_length(five_length - kRecord), kPassword, KESS_ERR_CRYPTO},
      {"version max", &empty_bytes_,
       [](std::vector<uint8_t>& b) { set_le32(b, 8, 0xffffffff); }, kPassword,
       KESS_OK},
      {"trailing bytes", &five_bytes_,
       [](std::vector<uint8_t>& b) { b.resize(b.size() + 1000, 0x77); },
       kPassword, KESS_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = *row.base;
    // The wrong-password row has no edit, and calling an empty std::function would throw.
    if (row.edit) {
      row.edit(bytes);
    }
    Opened opened = open_path(write_case(bytes), row.password);
    // This has to be fatal: the branches below dereference the handle, which is null if an open
    // expected to succeed has failed.
    ASSERT_EQ(opened.status, row.want);
    if (row.want != KESS_OK) {
      EXPECT_TRUE(opened.out_untouched);
    } else if (row.base == &five_bytes_) {
      EXPECT_TRUE(same_records(entries_in(opened.vault.get()), five_entries_));
    } else {
      EXPECT_EQ(opened.vault->entry_count, 0u);
    }
  }
}

TEST_F(VaultOpenTest, EveryTruncationIsRejected) {
  // Covers lengths 0 to 83. From 80 on the header is complete, but its length field still promises
  // 4 bytes that are not all there.
  for (size_t length = 0; length < empty_bytes_.size(); ++length) {
    SCOPED_TRACE("empty vault cut to " + std::to_string(length));
    std::vector<uint8_t> bytes(
        empty_bytes_.begin(), empty_bytes_.begin() + static_cast<long>(length));
    Opened opened = open_path(write_case(bytes));
    EXPECT_EQ(opened.status, KESS_ERR_IO);
    EXPECT_TRUE(opened.out_untouched);
  }
  // The cuts fall after the header, after the count, on a record boundary and one byte before the
  // end. A cut between whole records must not pass for a smaller vault.
  for (size_t length :
       {size_t{80}, size_t{84}, 84 + 3 * kRecord, five_bytes_.size() - 1}) {
    SCOPED_TRACE("five entries cut to " + std::to_string(length));
    std::vector<uint8_t> bytes(five_bytes_.begin(),
                               five_bytes_.begin() + static_cast<long>(length));
    EXPECT_EQ(open_path(write_case(bytes)).status, KESS_ERR_IO);
  }
}

// Only a regular file is read. A FIFO with no writer, which a plain open
// would wait on forever, is refused at once, as is a pipe that holds a whole
// vault file, a device and a folder. Each open runs in a child with an
// alarm, so that a blocking open fails the test instead of hanging it.
TEST_F(VaultOpenTest, NonRegularFilesAreRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link's text is relative to its own folder. The refusal must depend on the file reached
  // through the link, not on the path itself being a FIFO.
  const std::string link = dir.file("link-to-fifo");
  ASSERT_EQ(symlink("fifo", link.c_str()), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Nobody reads the pipe while it is filled, so a file larger than its capacity would block the
  // write below forever. Hence the size check and the capacity raised to 1 MiB first.
  ASSERT_LE(five_bytes_.size(), size_t{1} << 20);
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  ASSERT_EQ(write(fds[1], five_bytes_.data(), five_bytes_.size()),
            static_cast<ssize_t>(five_bytes_.size()));
  // With no writer left, a reader would get the whole vault and then end of file. An open that
  // wrongly accepted pipes would therefore run to its end instead of hanging.
  close(fds[1]);
  struct Row {
    const char* name;
    std::string path;
  };
  const Row rows[] = {
      {"fifo without a writer", fifo},
      {"symlink to that fifo", link},
      {"pipe holding a vault file", "/proc/self/fd/" + std::to_string(fds[0])},
      {"device", "/dev/zero"},
      {"folder", dir.path()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // SIGALRM's default action ends the child, which the parent tells apart from a wrong status
      // by the signal number.
      alarm(5);
      kess_vault* out = &not_opened;
      kess_status status = kess_vault_open(kPassword, row.path.c_str(), &out);
      // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so the
      // child cannot repeat test output.
      _exit(status == KESS_ERR_IO && out == &not_opened ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        << "the open blocked";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "not refused with KESS_ERR_IO";
  }
  // The read end stays open until all rows have run, because the pipe row's path names this
  // descriptor and the children inherit it through fork.
  close(fds[0]);
}

// A file that really holds more than one cipher update may take: its
// length is refused on sight, not read.
TEST_F(VaultOpenTest, LengthBeyondSigned32BitsIsRefusedBeforeReading) {
  for (uint32_t length : {0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> header(empty_bytes_.begin(),
                                empty_bytes_.begin() + 80);
    set_le32(header, 76, length);
    std::string path = write_case(header);
    // Extends the file, without writing data, to the size its header claims; otherwise it would be
    // refused merely for being too short. The sum needs 64 bits: in 32 bits, 80 + 0xffffffff would
    // wrap to 79.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(80 + uint64_t{length})),
              0);
    EXPECT_EQ(open_path(path).status, KESS_ERR_IO);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// With the address space capped, a buffer of the claimed size cannot be
// had: an open that allocated before checking the file's size would give
// KESS_ERR_NOMEM instead.
TEST_F(VaultOpenTest, ClaimedLengthPastTheFileAllocatesNothing) {
  struct Row {
    const char* name;
    uint32_t length;
  };
  const Row rows[] = {
      {"signed 32-bit limit", 0x7fffffff},
      {"most records a file may hold", 4 + 49245 * kRecord},
  };
  long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  ASSERT_EQ(fscanf(statm, "%ld", &pages), 1);
  fclose(statm);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  // Only the soft limit is lowered. The hard limit stays as saved, so an unprivileged process can
  // raise the soft one again after the open.
  struct rlimit capped = saved;
  // The first field of statm is the current address space in pages. The cap adds 256 MiB to it:
  // room for ordinary work, but not for the nearly 2 GiB claimed by the first row.
  capped.rlim_cur =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
      (rlim_t{256} << 20);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = empty_bytes_;
    set_le32(bytes, 76, row.length);
    std::string path = write_case(bytes);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    kess_vault* out = &not_opened;
    kess_status status = kess_vault_open(kPassword, path.c_str(), &out);
    // The limit is restored before any expectation on the result, so that GoogleTest never has to
    // allocate under the cap.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(status, KESS_ERR_IO);
    EXPECT_EQ(out, &not_opened);
  }
}

// Payloads that authenticate under the right key but are not a count
// followed by that many records.
TEST_F(VaultOpenTest, AuthenticPayloadOfWrongShapeIsRejected) {
  // The key is derived from the salt that the crafted files will carry, so the open derives the
  // same one and their tags match. Only the check of the payload's shape is left to refuse them.
  codec::Salt salt;
  memcpy(salt.data(), empty_bytes_.data() + 12, salt.size());
  const codec::Key key = codec::derive_key(kPassword, salt);
  const std::vector<kess_entry> one = {kess_test::random_entry("crafted", 9)};
  const std::vector<kess_entry> none;
  struct Row {
    const char* name;
    std::vector<uint8_t> payload;
    kess_status want;
  };
  // The first row is the control: it shows that files crafted this way can open. The others break
  // the rule that a payload is exactly 4 + count * kRecord bytes, and KESS_ERR_IO rather than
  // KESS_ERR_CRYPTO shows that decryption itself succeeded.
  const Row rows[] = {
      {"one record, as a writer makes it", payload_of(1, one), KESS_OK},
      {"nothing", {}, KESS_ERR_IO},
      {"three bytes", {0, 0, 0}, KESS_ERR_IO},
      {"count one, no record", payload_of(1, none), KESS_ERR_IO},
      {"count zero, one record", payload_of(0, one), KESS_ERR_IO},
      {"count two, one record", payload_of(2, one), KESS_ERR_IO},
      {"one record and a byte", payload_of(1, one, 1), KESS_ERR_IO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Opened opened =
        open_path(write_case(codec::encode_file(key, salt, row.payload)));
    ASSERT_EQ(opened.status, row.want);
    if (row.want == KESS_OK) {
      EXPECT_TRUE(same_records(entries_in(opened.vault.get()), one));
    } else {
      EXPECT_TRUE(opened.out_untouched);
    }
  }
}

TEST_F(VaultOpenTest, NullArgumentsAreRejected) {
  struct Row {
    const char* name;
    const char* password;
    const char* path;
    bool with_out;
  };
  const char* path = five_path_.c_str();
  // Each row makes one argument null and keeps the other two valid, so a refusal can only come
  // from that argument.
  const Row rows[] = {
      {"password", nullptr, path, true},
      {"path", kPassword, nullptr, true},
      {"out", kPassword, path, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kess_vault* out = &not_opened;
    EXPECT_EQ(
        kess_vault_open(row.password, row.path, row.with_out ? &out : nullptr),
        KESS_ERR_INVALID_ARG);
    EXPECT_EQ(out, &not_opened);
  }
}

// Reading the folder may itself need a descriptor that gets counted, so compare two results with
// each other rather than with a fixed number.
size_t open_fds() { return kess_test::list_dir("/proc/self/fd").size(); }

// Each allocation, the key derivation and each cipher step of an open fails
// in turn: no handle, nothing left allocated or open, and no freed block
// holds the key (which open derives again from the same salt) or plaintext.
TEST(VaultOpenFaultTest, FailedOpenGivesNoHandleAndWipesWhatItFrees) {
  TempDir dir;
  Vault vault = kess_test::marked_vault(kPassword);
  ASSERT_NE(vault, nullptr);
  const std::string source = dir.file("source.kess");
  ASSERT_EQ(kess_vault_save(vault.get(), source.c_str()), KESS_OK);
  struct Row {
    const char* name;
    Family family;
    kess_status want;
    // A lower bound, so that a run in which no failure was injected cannot pass, while an open
    // that takes more steps still does.
    unsigned long min_failures;
  };
  // The cipher steps: context, init, IV length, init with key and IV,
  // update, expected tag, final.
  const Row rows[] = {
      // The handle, its entry array and, once the records are accepted,
      // its id index.
      {"allocation", Family::kAlloc, KESS_ERR_NOMEM, 3},
      {"key derivation", Family::kKdf, KESS_ERR_CRYPTO, 1},
      {"cipher step", Family::kCipher, KESS_ERR_CRYPTO, 7},
  };
  const std::vector<std::string> ids = kess_test::ids_in(vault.get());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fault::Plan plan = fault::failing(row.family, 0);
    // The views point into the vault's key, so the vault must outlive the plan. The size is given
    // because a key may contain zero bytes.
    plan.secrets = {std::string_view(reinterpret_cast<const char*>(vault->key),
                                     sizeof vault->key),
                    kess_test::kPasswordMarker, kess_test::kNotesMarker,
                    kess_test::kExtensionMarker};
    const size_t fds = open_fds();
    kess_vault* out = &not_opened;
    unsigned long failures = fault::fail_each(
        plan,
        [&] {
          // Reset for every run, so that a pointer stored by an earlier run cannot be mistaken for
          // the result of this one.
          out = &not_opened;
          return kess_vault_open(kPassword, source.c_str(), &out);
        },
        [&](kess_status status, const fault::Session& session) {
          // Decrypted records and the key are wiped before their memory is
          // released, whether the open fails or not.
          EXPECT_EQ(session.secret_count(), 0u);
          EXPECT_EQ(open_fds(), fds);
          // A run in which nothing was made to fail must open normally. Its handle is closed here,
          // as nothing else owns it.
          if (!session.injected) {
            ASSERT_EQ(status, KESS_OK);
            ASSERT_NE(out, &not_opened);
            EXPECT_EQ(kess_test::ids_in(out), ids);
            kess_vault_close(out);
            return;
          }
          EXPECT_EQ(status, row.want);
          EXPECT_EQ(out, &not_opened);
          // Checked only for failed opens: a successful one still holds its handle at this point.
          EXPECT_EQ(session.heap_change, 0);
        });
    EXPECT_GE(failures, row.min_failures);
  }
}

}  // namespace
