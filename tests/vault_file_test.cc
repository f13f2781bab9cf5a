// Saving and opening vault files: round trips, file layout, hostile files,
// and what a save does to the path it writes.
#include "kessarin.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "test_util.h"
#include "vault.h"

namespace {

using kess_test::entries_in;
using kess_test::read_file;
using kess_test::same_records;
using kess_test::TempDir;
using kess_test::Vault;
using kess_test::write_file;

constexpr char kPassword[] = "correct horse";
// payload_of copies this many bytes per record straight out of a kess_entry array, so the number
// has to equal sizeof(kess_entry) as well as the record size in the file.
constexpr size_t kRecord = 43608;

// Stands in for "no handle yet": a failed open must leave it in place.
kess_vault not_opened;

// vault holds a handle only when status is KESS_OK and is null otherwise. out_untouched has
// meaning only after a failure; a successful open sets it to false.
struct Opened {
  kess_status status;
  Vault vault;
  bool out_untouched;
};

// Seeds the out pointer with the address of not_opened instead of null, so that a failed open
// which stores anything there, null included, shows up as out_untouched == false.
Opened open_path(const std::string& path, const char* password = kPassword) {
  kess_vault* out = &not_opened;
  kess_status status = kess_vault_open(password, path.c_str(), &out);
  if (status == KESS_OK) {
    return Opened{status, Vault(out), false};
  }
  // The vault stays null here because out may still point at the static not_opened, which was not
  // allocated and must not be released like a handle.
  return Opened{status, nullptr, out == &not_opened};
}

// Reads the least significant byte first: 5c aa 00 00 gives 0xaa5c, which is 43612. Each byte is
// widened to uint32_t before the shift, so a high byte of 0x80 or more does not shift into the
// sign bit of an int. There is no bounds check; four bytes must exist from offset on.
uint32_t get_le32(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) |
         static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Overwrites four bytes in place and does not grow the vector, so the caller sizes it to at least
// offset + 4 first.
void set_le32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + static_cast<size_t>(i)] =
        static_cast<uint8_t>(value >> (8 * i));
  }
}

// The range is half open: slice(first, 12, 44) returns the 32 bytes 12 to 43. Both ends must lie
// within the vector, with from not past to.
std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from,
                           size_t to) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                              bytes.begin() + static_cast<long>(to));
}

// Matches the marker anywhere in a name, so it finds a temporary file whatever stands before or
// after ".tmp-".
bool has_temp_file(const std::string& dir) {
  for (const std::string& name : kess_test::list_dir(dir)) {
    if (name.find(".tmp-") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Masks off the file type and keeps the permission bits with setuid, setgid and sticky. stat
// follows symlinks, so a link gives its target's mode. If stat fails, the test is marked failed
// and the zeroed struct makes the result 0.
mode_t mode_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A vault file written here with bare EVP calls: |payload| encrypted under
// |key| with a fresh 16-byte IV, behind a header that carries |salt|.
std::vector<uint8_t> seal(const uint8_t* salt, const uint8_t* key,
                          const std::vector<uint8_t>& payload) {
  uint8_t iv[16];
  uint8_t tag[16];
  EXPECT_EQ(RAND_bytes(iv, sizeof iv), 1);
  // GCM output is as long as its input, so the 16 extra bytes are slack; they also give the cipher
  // calls a real buffer when the payload is empty. The resize after the final call trims them.
  std::vector<uint8_t> ciphertext(payload.size() + 16);
  int length = 0;
  int final_length = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_NE(ctx, nullptr);
  // The cipher is chosen first without key or IV, because the IV length can be set only once the
  // context knows its cipher and must be set before the IV is passed in. GCM otherwise takes 12
  // bytes and would ignore the last four of this IV.
  EXPECT_EQ(
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, ciphertext.data(), &length, payload.data(),
                              static_cast<int>(payload.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, ciphertext.data() + length, &final_length),
            1);
  // The tag exists only after the final call, which adds no ciphertext of its own in GCM.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
  EVP_CIPHER_CTX_free(ctx);
  ciphertext.resize(static_cast<size_t>(length + final_length));

  // The offsets add up from the field sizes: magic at 0, version at 8, salt at 12, IV at 44, tag
  // at 60, length at 76 and ciphertext at 80. An empty payload gives a file of exactly 80 bytes
  // with a length of 0.
  std::vector<uint8_t> file(80 + ciphertext.size());
  memcpy(file.data(), "KESSARIN", 8);
  set_le32(file, 8, 1);
  memcpy(file.data() + 12, salt, 32);
  memcpy(file.data() + 44, iv, 16);
  memcpy(file.data() + 60, tag, 16);
  set_le32(file, 76, static_cast<uint32_t>(ciphertext.size()));
  if (!ciphertext.empty()) {
    memcpy(file.data() + 80, ciphertext.data(), ciphertext.size());
  }
  return file;
}

// The count field is taken from the caller and not from records.size(), so that the two can
// disagree. payload_of(2, one) gives 4 + 43608 = 43612 bytes that claim two records; payload_of(1,
// none) gives four bytes that claim one.
std::vector<uint8_t> payload_of(uint32_t count_field,
                                const std::vector<kess_entry>& records,
                                size_t extra_bytes = 0) {
  // The 0xa5 fill survives only in the extra bytes at the end, since the count and the records
  // overwrite the rest.
  std::vector<uint8_t> payload(4 + records.size() * kRecord + extra_bytes,
                               0xa5);
  set_le32(payload, 0, count_field);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!records.empty()) {
    memcpy(payload.data() + 4, records.data(), records.size() * kRecord);
  }
  return payload;
}

// The folder, the two saved vaults and their bytes are made once and shared by the tests. Tests
// edit copies of the bytes and write to other names; changing five.kess, empty.kess or the entries
// of handle_ would break the tests that run later.
class VaultFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    five_path_ = dir_->file("five.kess");
    empty_path_ = dir_->file("empty.kess");
    // Static members outlive the suite, so a repeated run in the same process comes here again;
    // without the clear it would expect ten entries instead of five.
    five_entries_.clear();
    for (uint32_t i = 0; i < 5; ++i) {
      five_entries_.push_back(
          kess_test::random_entry("entry-" + std::to_string(i), 100 + i));
    }
    handle_ = kess_test::make_vault(kPassword);
    ASSERT_NE(handle_, nullptr);
    for (const kess_entry& entry : five_entries_) {
      ASSERT_EQ(kess_vault_add_entry(handle_.get(), &entry), KESS_OK);
    }
    ASSERT_EQ(kess_vault_save(handle_.get(), five_path_.c_str()), KESS_OK);
    Vault empty = kess_test::make_vault(kPassword);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(kess_vault_save(empty.get(), empty_path_.c_str()), KESS_OK);
    five_bytes_ = read_file(five_path_);
    empty_bytes_ = read_file(empty_path_);
  }

  static void TearDownTestSuite() {
    handle_.reset();
    dir_.reset();
  }

  // A file of the suite's folder holding |bytes|.
  static std::string write_case(const std::vector<uint8_t>& bytes) {
    // The name is the same on each call, so a returned path stands for the latest bytes only. Open
    // the file before writing the next case.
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
  // The handle five.kess was saved from; save tests write it again.
  static inline Vault handle_;
};

TEST_F(VaultFileTest, RoundTripKeepsEveryByteInOrder) {
  Opened opened = open_path(five_path_);
  ASSERT_EQ(opened.status, KESS_OK);
  EXPECT_TRUE(same_records(entries_in(opened.vault.get()), five_entries_));
  // The suite's own saves went to this folder, so a temporary file they failed to remove would
  // show here.
  EXPECT_FALSE(has_temp_file(dir_->path()));
}

TEST_F(VaultFileTest, OpenedVaultHasOneSlotPerEntry) {
  struct Row {
    const char* name;
    std::string path;
    size_t count;
    size_t capacity;
  };
  // A vault opened with entries gets exactly as many slots as it has entries, while an empty one
  // gets the initial capacity so that it has room at all.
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
    // With five of five slots in use, the sixth entry forces the array to grow, and the expected
    // 10 is double the old capacity. The existing ids end at "entry-4", so "entry-5" is new and
    // must come last.
    if (row.count == 5) {
      kess_entry sixth = kess_test::make_entry("entry-5");
      ASSERT_EQ(kess_vault_add_entry(opened.vault.get(), &sixth), KESS_OK);
      EXPECT_EQ(opened.vault->entry_capacity, 10u);
      EXPECT_EQ(kess_test::ids_in(opened.vault.get()).back(), "entry-5");
    }
  }
}

TEST_F(VaultFileTest, FileHasHeaderThenCountAndRecords) {
  // 84 is the 80-byte header plus the 4-byte count, which is encrypted and stored even when there
  // are no records.
  EXPECT_EQ(empty_bytes_.size(), 84u);
  EXPECT_EQ(five_bytes_.size(), 80u + 4 + 5 * kRecord);

  Vault vault = kess_test::make_vault(kPassword);
  kess_entry entry = kess_test::random_entry("one", 7);
  ASSERT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  std::string path = dir_->file("one.kess");
  ASSERT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);
  std::vector<uint8_t> bytes = read_file(path);
  // 80 + 4 + 43608 = 43692. The length field checked below leaves out the header, hence 4 + 43608
  // = 43612.
  ASSERT_EQ(bytes.size(), 43692u);
  EXPECT_EQ(memcmp(bytes.data(), "KESSARIN", 8), 0);
  EXPECT_EQ(get_le32(bytes, 8), 1u);
  EXPECT_EQ(memcmp(bytes.data() + 12, vault->salt, 32), 0);
  EXPECT_EQ(get_le32(bytes, 76), 43612u);
}

TEST_F(VaultFileTest, TwoSavesShareSaltButNotIvTagOrCiphertext) {
  std::string first_path = dir_->file("first.kess");
  std::string second_path = dir_->file("second.kess");
  ASSERT_EQ(kess_vault_save(handle_.get(), first_path.c_str()), KESS_OK);
  ASSERT_EQ(kess_vault_save(handle_.get(), second_path.c_str()), KESS_OK);
  std::vector<uint8_t> first = read_file(first_path);
  std::vector<uint8_t> second = read_file(second_path);
  ASSERT_EQ(first.size(), second.size());
  // The salt belongs to the handle, so both files share one key. That is why the IV must change
  // with each save: GCM loses its protection when a key and IV pair is used twice.
  EXPECT_EQ(slice(first, 12, 44), slice(second, 12, 44));
  EXPECT_NE(slice(first, 44, 60), slice(second, 44, 60));
  EXPECT_NE(slice(first, 60, 76), slice(second, 60, 76));
  // The comparison starts at 80 because the length field at 76 to 79 is the same in both files.
  EXPECT_NE(slice(first, 80, first.size()), slice(second, 80, second.size()));
}

TEST_F(VaultFileTest, HostileFilesGiveTheirStatusAndNoHandle) {
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  // Flips one bit of one byte. The offset is captured by value because the returned function
  // outlives this call.
  auto flip = [](size_t offset) {
    return Edit([offset](std::vector<uint8_t>& b) { b[offset] ^= 0x08; });
  };
  auto set_length = [](uint32_t length) {
    return Edit([length](std::vector<uint8_t>& b) { set_le32(b, 76, length); });
  };
  const uint32_t five_length = 4 + 5 * kRecord;
  const size_t last = five_bytes_.size() - 1;
  struct Row {
    const char* name;
    const std::vector<uint8_t>* base;
    Edit edit;
    const char* password;
    kess_status want;
  };
  // The expected status tells which check caught the file. A bad magic or a length past the end of
  // the file is KESS_ERR_IO; a file that passes those but fails its tag is KESS_ERR_CRYPTO. The
  // length one record short, 4 + 4 x 43608 = 174436, still has the shape of a four-record payload,
  // so only the tag can reject it. The last two rows pin down that the version number and bytes
  // after the ciphertext do not stop an open.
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
    // A copy, since the base vectors are shared with the other rows and tests.
    std::vector<uint8_t> bytes = *row.base;
    // The wrong password row has no edit, and calling an empty std::function would throw.
    if (row.edit) {
      row.edit(bytes);
    }
    Opened opened = open_path(write_case(bytes), row.password);
    // This has to be an ASSERT: after an unexpected failure the vault is null and the checks below
    // would dereference it.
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

TEST_F(VaultFileTest, EveryTruncationIsRejected) {
  // Cuts of 0 to 79 bytes break the header. Cuts of 80 to 83 leave it whole but hold fewer than
  // the 4 bytes it claims, and must give KESS_ERR_IO too, not a failed tag.
  for (size_t length = 0; length < empty_bytes_.size(); ++length) {
    SCOPED_TRACE("empty vault cut to " + std::to_string(length));
    std::vector<uint8_t> bytes(
        empty_bytes_.begin(), empty_bytes_.begin() + static_cast<long>(length));
    Opened opened = open_path(write_case(bytes));
    EXPECT_EQ(opened.status, KESS_ERR_IO);
    EXPECT_TRUE(opened.out_untouched);
  }
  // The cuts leave no ciphertext, the count alone, the count and exactly three records (84 + 3 x
  // 43608 = 130908), and all but the last byte. A cut on a record boundary must not pass for a
  // smaller vault.
  for (size_t length :
       {size_t{80}, size_t{84}, 84 + 3 * kRecord, five_bytes_.size() - 1}) {
    SCOPED_TRACE("five entries cut to " + std::to_string(length));
    std::vector<uint8_t> bytes(five_bytes_.begin(),
                               five_bytes_.begin() + static_cast<long>(length));
    EXPECT_EQ(open_path(write_case(bytes)).status, KESS_ERR_IO);
  }
}

// A stream gives no size to check up front, so a short ciphertext shows only
// as an early end while reading.
TEST_F(VaultFileTest, CiphertextCutShortInAPipeIsRejected) {
  struct Row {
    const char* name;
    uint32_t length;
    size_t bytes_given;
  };
  // Each row claims more ciphertext than the pipe delivers. The last length, 7, is not 4 plus a
  // whole number of records, so it covers a short read of a size no writer produces.
  const Row rows[] = {
      {"count cut short", 4, 2},
      {"records cut short", 4 + kRecord, 100},
      {"other length cut short", 7, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes(empty_bytes_.begin(), empty_bytes_.begin() + 80);
    set_le32(bytes, 76, row.length);
    bytes.resize(80 + row.bytes_given, 0x3c);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // At most 80 + 100 = 180 bytes go in, far less than a pipe holds, so the write finishes
    // although nobody is reading yet.
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    // The reader sees an end of file only when no write end is open; with this one left open, the
    // read for the missing bytes would wait forever.
    close(fds[1]);
    // The path leads to the pipe only while fds[0] is open, so the descriptor is closed after the
    // call.
    Opened opened = open_path("/proc/self/fd/" + std::to_string(fds[0]));
    close(fds[0]);
    EXPECT_EQ(opened.status, KESS_ERR_IO);
    EXPECT_TRUE(opened.out_untouched);
  }
}

// A file that really holds more than one cipher update may take: its
// length is refused on sight, not read.
TEST_F(VaultFileTest, LengthBeyondSigned32BitsIsRefusedBeforeReading) {
  // 0x80000000 is one more than the largest int, the type in which an EVP update takes its length;
  // 0xffffffff is the largest value the field can hold.
  for (uint32_t length : {0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> header(empty_bytes_.begin(),
                                empty_bytes_.begin() + 80);
    set_le32(header, 76, length);
    std::string path = write_case(header);
    // Extends the file with a hole, so the claimed length really fits and cannot be refused as
    // running past the end. The sum is done in 64 bits because 80 + 0xffffffff would wrap to 79 in
    // 32.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(80 + uint64_t{length})),
              0);
    EXPECT_EQ(open_path(path).status, KESS_ERR_IO);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// With the address space capped, a buffer of the claimed size cannot be
// had: an open that allocated before checking the file's size would give
// KESS_ERR_NOMEM instead.
TEST_F(VaultFileTest, ClaimedLengthPastTheFileAllocatesNothing) {
  struct Row {
    const char* name;
    uint32_t length;
  };
  // 4 + 49245 x 43608 = 2147475964 is the largest well-shaped length within a signed 32-bit
  // integer, as another record would exceed 2147483647. Both rows therefore pass a check of the
  // limit and can be refused only against the real file size.
  const Row rows[] = {
      {"signed 32-bit limit", 0x7fffffff},
      {"most records a file may hold", 4 + 49245 * kRecord},
  };
  long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  // The first field of statm is the total size of the address space in pages.
  ASSERT_EQ(fscanf(statm, "%ld", &pages), 1);
  fclose(statm);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  struct rlimit capped = saved;
  // Allows 256 MiB beyond what the process uses now: enough for an ordinary open, far too little
  // for a buffer of nearly 2 GiB. Only the soft limit is lowered, so it can be raised again
  // without privileges.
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
    // The limit is lifted before the results are checked, so that neither the test macros nor
    // later tests run under the cap.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(status, KESS_ERR_IO);
    EXPECT_EQ(out, &not_opened);
  }
}

// Payloads that authenticate under the right key but are not a count
// followed by that many records.
TEST_F(VaultFileTest, AuthenticPayloadOfWrongShapeIsRejected) {
  // The crafted files reuse the salt of empty.kess, so one derived key serves all rows, and
  // opening them with kPassword arrives at the same key.
  const uint8_t* salt = empty_bytes_.data() + 12;
  uint8_t key[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(strlen(kPassword)),
                              salt, 32, 100000, EVP_sha256(), 32, key),
            1);
  const std::vector<kess_entry> one = {kess_test::random_entry("crafted", 9)};
  const std::vector<kess_entry> none;
  struct Row {
    const char* name;
    std::vector<uint8_t> payload;
    kess_status want;
  };
  // The first row is the control: it opens, which shows that seal and the key agree with the
  // library. The other rows then verify as well, and their KESS_ERR_IO comes from the shape of the
  // payload; a failed tag would give KESS_ERR_CRYPTO.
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
    Opened opened = open_path(write_case(seal(salt, key, row.payload)));
    ASSERT_EQ(opened.status, row.want);
    if (row.want == KESS_OK) {
      EXPECT_TRUE(same_records(entries_in(opened.vault.get()), one));
    } else {
      EXPECT_TRUE(opened.out_untouched);
    }
  }
  OPENSSL_cleanse(key, sizeof key);
}

TEST_F(VaultFileTest, SaveOverExistingFileKeepsItsModeAndOwner) {
  // None of these modes is the 0600 of a new file, so a lost mode shows. 0444 also covers a target
  // that a user other than root could not open for writing. The trace prints the mode in decimal,
  // 0640 as 416.
  for (mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0444}}) {
    SCOPED_TRACE(mode);
    std::string path = dir_->file("mode.kess");
    ASSERT_EQ(kess_vault_save(handle_.get(), path.c_str()), KESS_OK);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    bool root = geteuid() == 0;
    // Giving a file to another user takes root, so the owner is checked only then.
    if (root) {
      ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    }
    std::vector<uint8_t> before = read_file(path);
    ASSERT_EQ(kess_vault_save(handle_.get(), path.c_str()), KESS_OK);
    // A fresh IV changes the bytes, so this proves that the second save did replace the content
    // before its mode is judged.
    EXPECT_NE(read_file(path), before);
    EXPECT_EQ(mode_of(path), mode);
    if (root) {
      struct stat st = {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  EXPECT_FALSE(has_temp_file(dir_->path()));
}

TEST_F(VaultFileTest, NewFileIsOwnerOnlyWhateverTheUmask) {
  std::string path = dir_->file("new.kess");
  // With the umask cleared nothing trims the mode asked for at creation, so 0600 has to come from
  // the save itself. The umask belongs to the whole process and is put back before any check can
  // leave the test.
  mode_t saved = umask(0);
  kess_status status = kess_vault_save(handle_.get(), path.c_str());
  umask(saved);
  ASSERT_EQ(status, KESS_OK);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(VaultFileTest, SaveThroughSymlinkReplacesTheFileItPointsTo) {
  TempDir dir;
  std::string real = dir.file("real.kess");
  std::string link = dir.file("link.kess");
  write_file(real, {'o', 'l', 'd'});
  // The target is relative and so resolves against the link's own folder, not the working
  // directory.
  ASSERT_EQ(symlink("real.kess", link.c_str()), 0);
  ASSERT_EQ(kess_vault_save(handle_.get(), link.c_str()), KESS_OK);

  struct stat st = {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[64] = {};
  // readlink adds no terminator; the zeroed buffer and the size less one supply it. 9 is the
  // length of "real.kess".
  ASSERT_EQ(readlink(link.c_str(), target, sizeof target - 1), 9);
  EXPECT_STREQ(target, "real.kess");
  std::vector<std::string> names = kess_test::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  // The exact list also rules out a leftover temporary file. It is sorted first because a
  // directory has no fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{"link.kess", "real.kess"}));
  Opened opened = open_path(real);
  ASSERT_EQ(opened.status, KESS_OK);
  EXPECT_TRUE(same_records(entries_in(opened.vault.get()), five_entries_));
}

TEST_F(VaultFileTest, FailedSaveCreatesNothing) {
  TempDir dir;
  write_file(dir.file("plain"), {'x'});
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::string path;
  };
  // A plain open for writing waits on a fifo until a reader comes, so that row also shows that the
  // save returns instead of hanging.
  const Row rows[] = {
      {"missing directory", dir.file("missing/vault.kess")},
      {"under a regular file", dir.file("plain/vault.kess")},
      {"a directory as the target", dir.file("folder")},
      {"a fifo as the target", dir.file("fifo")},
      {"empty path", ""},
  };
  std::vector<std::string> before = kess_test::list_dir(dir.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kess_vault_save(handle_.get(), row.path.c_str()), KESS_ERR_IO);
    EXPECT_EQ(kess_test::list_dir(dir.path()), before);
    // A temporary file could also land inside the directory given as the target, which the listing
    // of the parent would not show.
    EXPECT_TRUE(kess_test::list_dir(dir.file("folder")).empty());
  }
  EXPECT_EQ(read_file(dir.file("plain")), std::vector<uint8_t>{'x'});
  struct stat st = {};
  ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
  // A save that renamed its new file over the target would have turned the fifo into a regular
  // file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The records are never read: a vault one entry over the limit is refused
// before anything is written. Its array is reserved address space only.
TEST_F(VaultFileTest, TooManyEntriesFailBeforeAnythingIsWritten) {
  const size_t count = KESS_MAX_SAVED_ENTRIES + 1;
  const size_t bytes = count * kRecord;
  // The pages are never touched and MAP_NORESERVE asks for no swap to back them, so an array this
  // large costs almost no memory.
  void* records = mmap(nullptr, bytes, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(records, MAP_FAILED);
  // Built by hand and not held in a Vault, because its entries come from mmap and must go back
  // through munmap.
  kess_vault big = {};
  big.entries = static_cast<kess_entry*>(records);
  big.entry_count = count;
  big.entry_capacity = count;
  // Marked unlocked so that the entry count is what the save refuses, not the state of the vault.
  big.unlocked = true;

  TempDir dir;
  std::string path = dir.file("vault.kess");
  ASSERT_EQ(kess_vault_save(handle_.get(), path.c_str()), KESS_OK);
  std::vector<uint8_t> previous = read_file(path);
  EXPECT_EQ(kess_vault_save(&big, path.c_str()), KESS_ERR_CRYPTO);
  EXPECT_EQ(read_file(path), previous);
  EXPECT_EQ(kess_test::list_dir(dir.path()),
            std::vector<std::string>{"vault.kess"});
  munmap(records, bytes);
}

// A name too long to take the temporary suffix leaves no room for a file
// beside it, so an existing file is rewritten in place.
// A name too long to take the temporary suffix still saves through a
// temporary file (a new inode replaces the old), new or existing.
TEST_F(VaultFileTest, LongestFileNameIsReplacedThroughATemporaryFile) {
  TempDir dir;
  // 255 bytes is the usual limit for one file name on Linux, so the name cannot take even one more
  // character.
  std::string name(255, 'v');
  std::string path = dir.file(name);
  ASSERT_EQ(kess_vault_save(handle_.get(), path.c_str()), KESS_OK);
  struct stat before = {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(kess_vault_save(handle_.get(), path.c_str()), KESS_OK);
  struct stat after = {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number; a rewrite in place would have kept it.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(kess_test::list_dir(dir.path()), std::vector<std::string>{name});
  Opened opened = open_path(path);
  ASSERT_EQ(opened.status, KESS_OK);
  EXPECT_TRUE(same_records(entries_in(opened.vault.get()), five_entries_));
}

TEST_F(VaultFileTest, NullArgumentsAreRejected) {
  const char* path = five_path_.c_str();
  std::vector<uint8_t> before = five_bytes_;
  EXPECT_EQ(kess_vault_save(nullptr, path), KESS_ERR_INVALID_ARG);
  EXPECT_EQ(kess_vault_save(handle_.get(), nullptr), KESS_ERR_INVALID_ARG);
  EXPECT_EQ(read_file(five_path_), before);
  struct Row {
    const char* name;
    const char* password;
    const char* path;
    bool with_out;
  };
  // Each row leaves out one argument and keeps the others good enough to open five.kess, so the
  // status can come only from the missing one.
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

}  // namespace
