// The open pipeline: the same plaintext and the same statuses on every CPU
// with the sliced cipher, with a second thread and the single-call cipher,
// and in one thread; no thread left behind, and one thread on one CPU.
#include "open_pipeline.h"

#include "kessarin.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_inject.h"
#include "file_format.h"
#include "test_util.h"

namespace {

namespace fault = kess_test::fault;
using fault::Family;
using kess::Threads;

// Saves vaults to a temporary folder, then decrypts them through read_and_decrypt under different
// thread choices and compares the outcomes. One helper writes the vault file and a second reads
// its header and makes the pipeline call, so a test only picks the path, password and threads. The
// one-thread result is the reference for plaintext and key. Thread counts are taken before a call
// and compared after it, once they have settled. The last two tests go through kess_vault_open and
// the CPU affinity mask instead of that helper.
constexpr char kPassword[] = "correct horse";

using kess_test::settled_thread_count;
using kess_test::thread_count_settling_to;

// A saved vault of |count| entries.
std::string saved_vault(const kess_test::TempDir& dir, size_t count) {
  const std::string path = dir.file(kess_test::numbered("v", count) + ".kess");
  kess_test::Vault vault = kess_test::vault_with(count);
  EXPECT_NE(vault, nullptr);
  EXPECT_EQ(kess_vault_save(vault.get(), path.c_str()), KESS_OK);
  return path;
}

// One call of read_and_decrypt on |path|, past its header, as open makes
// it: the count field and the records in two spans.
struct Result {
  kess_status status = KESS_OK;
  std::vector<uint8_t> plaintext;
  uint8_t key[kess::kKeySize] = {};
};

Result decrypt_file(const std::string& path, Threads threads,
                    const char* password = kPassword) {
  Result result;
  kess::Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t raw[kess::kHeaderSize];
  kess::FileHeader header;
  // The order matters: raw is decoded only after it has been read in full. On failure the returned
  // status is still KESS_OK, so the recorded failure is what fails the test.
  if (!file.valid() || !kess::read_exact(file.get(), raw, sizeof raw) ||
      kess::decode_header(raw, sizeof raw, &header) != KESS_OK) {
    ADD_FAILURE() << "no header in " << path;
    return result;
  }
  // Sized before the spans are made, because they point into this buffer and a later resize would
  // leave them dangling.
  result.plaintext.assign(header.ciphertext_size, 0);
  // A ciphertext shorter than the count field goes wholly into the second span: 3 bytes give spans
  // of 0 and 3, and the subtraction below cannot wrap.
  const size_t first = header.ciphertext_size < 4 ? 0 : 4;
  const kess::Span spans[] = {
      {result.plaintext.data(), first},
      {result.plaintext.data() + first, header.ciphertext_size - first}};
  result.status = kess::read_and_decrypt(file, password, header, spans, 2,
                                         result.key, threads);
  EXPECT_FALSE(file.valid()) << "the file is closed once read";
  return result;
}

// 200 entries: 8.7 MB, enough for the sliced cipher on every CPU, in five
// slices.
constexpr size_t kSlicedEntries = 200;
// If entries shrink or the threshold grows, the build stops here instead of the tests quietly no
// longer reaching the sliced cipher.
static_assert(4 + kSlicedEntries * sizeof(kess_entry) >=
              kess::kSlicedOpenBytes);

TEST(OpenPipelineTest, EveryWayGivesTheSamePlaintextAndStatus) {
  kess_test::TempDir dir;
  const std::string good = saved_vault(dir, kSlicedEntries);
  const std::vector<uint8_t> bytes = kess_test::read_file(good);
  // Each call changes one bit in a fresh copy, so the damaged files differ from the good one in
  // that bit alone.
  auto altered = [&](const char* name, size_t offset) {
    const std::string path = dir.file(name);
    std::vector<uint8_t> changed = bytes;
    changed[offset] ^= 1;
    kess_test::write_file(path, changed);
    return path;
  };
  // The second byte of the little-endian count: 200 would decrypt as 200 ^ 256 = 456, which only
  // the tag check can reveal.
  const std::string flipped_first =
      altered("flipped-first.kess", kess::kHeaderSize + 1);
  // This is 4 + 8388608 + 100 = 8388712 bytes into the ciphertext. The index is unchecked, so
  // kSlicedEntries must keep the file longer than that.
  const std::string flipped_late = altered(
      "flipped-late.kess", kess::kHeaderSize + 4 + 2 * (size_t{4} << 20) + 100);
  const std::string flipped_tag = altered("flipped-tag.kess", 60);
  // The header claims more than the file holds: the read falls short.
  auto cut = [&](const char* name, size_t keep) {
    const std::string path = dir.file(name);
    kess_test::write_file(
        path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + keep));
    return path;
  };
  const std::string short_file =
      cut("short.kess", bytes.size() - sizeof(kess_entry));
  const std::string half_file = cut("half.kess", bytes.size() / 2);

  struct Row {
    const char* name;
    std::string path;
    const char* password;
    kess_status status;
  };
  // A short read gives KESS_ERR_IO even with a wrong password: the read error takes precedence
  // over the failed tag, however the work is split.
  const Row rows[] = {
      {"good", good, kPassword, KESS_OK},
      {"wrong password", good, "wrong horse", KESS_ERR_CRYPTO},
      {"flipped bit in the count field", flipped_first, kPassword,
       KESS_ERR_CRYPTO},
      {"flipped bit late in the file", flipped_late, kPassword,
       KESS_ERR_CRYPTO},
      {"flipped bit in the tag", flipped_tag, kPassword, KESS_ERR_CRYPTO},
      {"short read", short_file, kPassword, KESS_ERR_IO},
      {"short read and wrong password", short_file, "wrong horse", KESS_ERR_IO},
      {"half the file", half_file, kPassword, KESS_ERR_IO},
  };
  ASSERT_TRUE(kess::second_cpu_available()) << "needs two CPUs";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t threads_before = settled_thread_count();
    const Result all =
        decrypt_file(row.path, Threads::kAsAvailable, row.password);
    EXPECT_EQ(thread_count_settling_to(threads_before), threads_before);
    const Result two = decrypt_file(row.path, Threads::kTwo, row.password);
    EXPECT_EQ(thread_count_settling_to(threads_before), threads_before);
    const Result one = decrypt_file(row.path, Threads::kOne, row.password);
    EXPECT_EQ(all.status, row.status);
    EXPECT_EQ(two.status, row.status);
    EXPECT_EQ(one.status, row.status);
    // Buffers and keys are compared only on success; after a failure just the status is checked.
    if (row.status == KESS_OK) {
      EXPECT_EQ(all.plaintext, one.plaintext);
      EXPECT_EQ(two.plaintext, one.plaintext);
      EXPECT_EQ(memcmp(all.key, one.key, sizeof all.key), 0);
      EXPECT_EQ(memcmp(two.key, one.key, sizeof two.key), 0);
      // Agreement alone would not show that the text is right, so the decrypted count is also
      // checked against the number saved.
      EXPECT_EQ(kess::load_le32(one.plaintext.data()), kSlicedEntries);
    }
  }
}

// Each failing call of the key derivation and the cipher, made in the
// second thread, gives the status that it gives in one thread.
TEST(OpenPipelineTest, FailuresInTheSecondThreadAreReportedAsInOne) {
  kess_test::TempDir dir;
  const std::string path = saved_vault(dir, 3);
  for (Family family : {Family::kKdf, Family::kCipher}) {
    for (Threads threads : {Threads::kTwo, Threads::kOne}) {
      SCOPED_TRACE(threads == Threads::kOne ? "one thread" : "two threads");
      unsigned long failures = fault::fail_each(
          fault::failing(family, 0),
          [&] { return decrypt_file(path, threads).status; },
          [&](kess_status status, const fault::Session& session) {
            // A run in which no fault was injected must succeed, which shows that the injected
            // fault caused the other errors.
            EXPECT_EQ(status, session.injected ? KESS_ERR_CRYPTO : KESS_OK);
          });
      // Without this, a fault that never reached the family's calls would let the test pass with
      // nothing tried.
      EXPECT_GE(failures, 1u);
    }
  }
}

TEST(OpenPipelineTest, OpenLeavesNoThreadBehind) {
  kess_test::TempDir dir;
  const std::string path = saved_vault(dir, kSlicedEntries);
  const size_t before = settled_thread_count();
  ASSERT_GE(before, 1u);
  for (const char* password : {kPassword, "wrong horse"}) {
    kess_vault* vault = nullptr;
    kess_status status = kess_vault_open(password, path.c_str(), &vault);
    // Counted before the vault is closed, so the threads must end with the open itself and not
    // with kess_vault_close.
    EXPECT_EQ(thread_count_settling_to(before), before) << password;
    EXPECT_EQ(status,
              strcmp(password, kPassword) == 0 ? KESS_OK : KESS_ERR_CRYPTO);
    kess_vault_close(vault);
  }
}

TEST(OpenPipelineTest, OneCpuMeansOneThread) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU in the current mask, not simply CPU 0, which the process may not be
  // allowed to use: a mask of 2 to 5 gives 2.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // The answer is stored and judged only after the old mask is back, so a wrong answer does not
  // leave later tests on one CPU.
  const bool second = kess::second_cpu_available();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_FALSE(second);
}

}  // namespace
