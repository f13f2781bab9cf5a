/*
 * Builds the timed steps of the benchmarks. A builder does the costly setup once, untimed: it
 * allocates buffers, encrypts a payload or lists a vault. It returns a Step whose closure does one
 * run and gives back its seconds, or -1.0 when the run failed. Closures hold their buffers, keys
 * and descriptors through shared pointers, so these live as long as a copy of the step does. The
 * decryption steps depend on a prior encryption with the same GcmState, which leaves the tag they
 * check. The registration at the end wraps the builders so that a step is made only when its
 * benchmark runs.
 */
#include "primitives.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "families.h"
#include "open_pipeline.h"
#include "sliced_gcm.h"

namespace kess_bench {

namespace {

// Reads or writes all |size| bytes with |io| (read or write), at most
// |chunk| per call; false on an error or an early end of file.
template <typename Byte, typename Io>
bool transfer_all(Io io, int fd, Byte* data, size_t size, size_t chunk) {
  // The kernel may move fewer bytes than asked, so the loop advances by what was done. With a
  // chunk of 1 MiB, 2.5 MiB goes out as 1, 1 and 0.5 MiB when no call falls short. A size of 0
  // succeeds without a call.
  while (size > 0) {
    ssize_t done = io(fd, data, size < chunk ? size : chunk);
    if (done <= 0) {
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

bool read_all(int fd, unsigned char* data, size_t size) {
  // The chunk is the whole size, so the first call asks for everything and later ones only for
  // what a short read left.
  return transfer_all(read, fd, data, size, size);
}

// In 1 MiB pieces, the plain way of writing a large file.
bool write_all(int fd, const unsigned char* data, size_t size) {
  return transfer_all(write, fd, data, size, size_t{1} << 20);
}

bool read_file(const std::string& path, unsigned char* data, size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file shorter than size fails, as read returns 0 while bytes are still wanted. Bytes beyond
  // size are not looked at.
  bool ok = fd >= 0 && read_all(fd, data, size);
  if (fd >= 0) {
    close(fd);
  }
  return ok;
}

// Lets a builder report a failed setup through the usual return type: the step keeps its name and
// text, and its negative time marks the failure.
Step failing(const std::string& name, const std::string& what) {
  return {name, what, [](Side&) { return -1.0; }};
}

// AES-256-GCM with a 16-byte IV over |size| bytes, in one update.
bool gcm(bool encrypt, const unsigned char* key, const unsigned char* iv,
         const unsigned char* in, unsigned char* out, size_t size,
         unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int produced = 0;
  int last = 0;
  // The order matters: the first init only selects the cipher, so that the IV length can be
  // changed from GCM's default of 12 bytes before the second init passes the 16-byte IV. The null
  // cipher there keeps the one selected. The size must fit an int.
  bool ok =
      ctx != nullptr &&
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                        encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(size)) == 1;
  // When decrypting, the expected tag must be in the context before the final call, which compares
  // it and fails on a mismatch.
  if (ok && !encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(ctx, out + produced, &last) == 1;
  // When encrypting, the tag exists only once the final call has succeeded.
  if (ok && encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// A fixed key and IV; the tag of the last encryption, for the decryption.
struct GcmState {
  unsigned char key[32] = {1, 2, 3};
  unsigned char iv[16] = {4, 5, 6};
  // Written by gcm() when it encrypts and read when it or sliced_decrypt() decrypts, so an
  // encryption must come first.
  unsigned char tag[16] = {};
};

// The decryption of gcm() in 2 MiB slices on |threads| threads, each
// taking the next slice, then the tag of them all.
bool sliced_decrypt(const GcmState& state, const unsigned char* in,
                    unsigned char* out, size_t size, size_t threads) {
  constexpr size_t kSlice = size_t{2} << 20;
  kess::SlicedGcm gcm;
  if (!gcm.begin(state.key, state.iv)) {
    return false;
  }
  // Rounds up, so 5 MiB makes 3 slices: two of 2 MiB and a last one of 1 MiB.
  const size_t slices = (size + kSlice - 1) / kSlice;
  std::vector<kess::GcmSliceHash> hashes(slices);
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    // The atomic increment hands an index to one thread only, so no two threads write the same
    // output range or the same element of hashes. A thread stops at the first index past the end.
    for (size_t i = next++; i < slices; i = next++) {
      const size_t from = i * kSlice;
      const kess::GcmPiece piece = {in + from, out + from,
                                    std::min(kSlice, size - from)};
      if (!gcm.decrypt_slice(from, &piece, 1, &hashes[i])) {
        // The flag only ever goes from true to false, so one failed slice fails the whole run
        // whichever thread finishes last.
        ok = false;
      }
    }
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works too. No more threads are started than
  // there are slices: 12 threads and 3 slices give 2 new ones.
  for (size_t t = 1; t < threads && t < slices; ++t) {
    pool.emplace_back(work);
  }
  work();
  // The joins must come before verify, which reads the hashes the threads wrote.
  for (std::thread& thread : pool) {
    thread.join();
  }
  return ok && gcm.verify(hashes.data(), hashes.size(), state.tag);
}

template <size_t N>
bool contains(const char (&field)[N], std::string_view query) {
  // The search stays within the array even if the field has no terminator, and ignores whatever
  // follows the terminator if it has one.
  size_t size = strnlen(field, N);
  return query.size() <= size &&
         memmem(field, size, query.data(), query.size()) != nullptr;
}

// The file descriptor of the run's folder, closed with the last step that
// holds it.
std::shared_ptr<int> folder_descriptor() {
  int fd = open(folder().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  // The deleter closes the descriptor as well as freeing the int that holds it.
  return std::shared_ptr<int>(new int(fd), [](int* held) {
    close(*held);
    delete held;
  });
}

}  // namespace

Buffer buffer(size_t bytes) {
  Buffer made = std::make_shared<Block>(bytes);
  // Turns a failed allocation inside the block into a null pointer, so callers have a single thing
  // to test.
  return made->data != nullptr ? made : nullptr;
}

Step pbkdf2_step() {
  return {"pbkdf2", "PBKDF2", [](Side&) {
            unsigned char salt[32] = {9, 8, 7};
            unsigned char key[32];
            double start = now_seconds();
            int ok = PKCS5_PBKDF2_HMAC(kPassword,
                                       static_cast<int>(strlen(kPassword)),
                                       salt, sizeof salt, KESS_KDF_ITERATIONS,
                                       EVP_sha256(), sizeof key, key);
            // The clock stops before the key is wiped, so the time is that of the derivation
            // alone.
            double seconds = now_seconds() - start;
            OPENSSL_cleanse(key, sizeof key);
            return ok == 1 ? seconds : -1.0;
          }};
}

Step read_step(size_t n) {
  const char* what = "read file";
  std::string path = vault_file(n);
  // Allocated once and shared by the runs, so repeated reads land in the same memory.
  Buffer to = buffer(file_bytes(n));
  if (path.empty() || to == nullptr) {
    return failing("read", what);
  }
  return {"read", what, [path, to](Side&) {
            double start = now_seconds();
            bool ok = read_file(path, to->data, to->size);
            benchmark::ClobberMemory();
            return ok ? now_seconds() - start : -1.0;
          }};
}

Step read_fresh_step(size_t n) {
  const char* what = "read into new memory";
  std::string path = vault_file(n);
  if (path.empty()) {
    return failing("read_fresh", what);
  }
  return {"read_fresh", what, [path, n](Side&) {
            double start = now_seconds();
            // The allocation is inside the timed part, and so are the page faults that the read
            // takes on untouched memory; the free comes after the clock has stopped.
            auto* to = static_cast<unsigned char*>(malloc(file_bytes(n)));
            bool ok = to != nullptr && read_file(path, to, file_bytes(n));
            benchmark::ClobberMemory();
            double seconds = now_seconds() - start;
            free(to);
            return ok ? seconds : -1.0;
          }};
}

Step encrypt_step(size_t n, Buffer file) {
  const char* what = "GCM encrypt";
  Buffer plain = buffer(payload_bytes(n));
  Buffer cipher = file != nullptr ? file : buffer(payload_bytes(n));
  // Three cases: no memory gives null, a caller's file buffer is written from just past its
  // header, and a buffer of the step's own is written from its start.
  unsigned char* out = cipher == nullptr ? nullptr
                       : file != nullptr ? file->data + kFileHeader
                                         : cipher->data;
  if (plain == nullptr || out == nullptr ||
      (file != nullptr && file->size != file_bytes(n))) {
    return failing("encrypt", what);
  }
  auto gcm_state = std::make_shared<GcmState>();
  // The closure writes through the raw pointer out; holding cipher as well is what keeps that
  // memory alive.
  return {"encrypt", what, [plain, cipher, out, gcm_state](Side&) {
            double start = now_seconds();
            bool ok = gcm(true, gcm_state->key, gcm_state->iv, plain->data, out,
                          plain->size, gcm_state->tag);
            benchmark::ClobberMemory();
            return ok ? now_seconds() - start : -1.0;
          }};
}

Step decrypt_step(size_t n) {
  const char* what = "GCM decrypt";
  Buffer plain = buffer(payload_bytes(n));
  Buffer cipher = buffer(payload_bytes(n));
  auto gcm_state = std::make_shared<GcmState>();
  // One untimed encryption supplies a ciphertext and a matching tag; without them the tag check
  // would fail the timed runs.
  if (plain == nullptr || cipher == nullptr ||
      !gcm(true, gcm_state->key, gcm_state->iv, plain->data, cipher->data,
           plain->size, gcm_state->tag)) {
    return failing("decrypt", what);
  }
  return {"decrypt", what, [plain, cipher, gcm_state](Side&) {
            double start = now_seconds();
            // The output goes back over the plaintext, while the ciphertext and tag stay
            // unchanged, so the step can be run again and again.
            bool ok = gcm(false, gcm_state->key, gcm_state->iv, cipher->data,
                          plain->data, plain->size, gcm_state->tag);
            benchmark::ClobberMemory();
            return ok ? now_seconds() - start : -1.0;
          }};
}

Step sliced_decrypt_step(size_t n) {
  const char* what = "sliced GCM decrypt on every CPU up to 12";
  Buffer plain = buffer(payload_bytes(n));
  Buffer cipher = buffer(payload_bytes(n));
  auto gcm_state = std::make_shared<GcmState>();
  // The ciphertext and tag come from the single EVP call, so the sliced run succeeds only if it
  // agrees with that result.
  if (plain == nullptr || cipher == nullptr ||
      !gcm(true, gcm_state->key, gcm_state->iv, plain->data, cipher->data,
           plain->size, gcm_state->tag)) {
    return failing("decrypt_sliced", what);
  }
  const size_t threads = std::min<size_t>(kess::usable_cpus(), 12);
  return {"decrypt_sliced", what, [plain, cipher, gcm_state, threads](Side&) {
            double start = now_seconds();
            bool ok = sliced_decrypt(*gcm_state, cipher->data, plain->data,
                                     plain->size, threads);
            benchmark::ClobberMemory();
            return ok ? now_seconds() - start : -1.0;
          }};
}

Step write_step(size_t n, const std::string& name, Buffer data,
                bool sync_folder, const std::string& fsync_side) {
  const char* what = "write over old";
  if (data == nullptr) {
    data = buffer(file_bytes(n));
  }
  std::shared_ptr<int> dir = sync_folder ? folder_descriptor() : nullptr;
  // A null directory is an error only when syncing the folder was asked for; otherwise it means
  // that the folder's fsync is skipped.
  if (data == nullptr || data->size != file_bytes(n) || !folder().ok() ||
      (sync_folder && dir == nullptr)) {
    return failing("write", what);
  }
  std::string path = folder().file(name);
  return {"write", what, [path, data, dir, fsync_side](Side& side) {
            double start = now_seconds();
            int fd = open(path.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            bool ok = fd >= 0 && write_all(fd, data->data, data->size);
            // Taken between the last write and the first fsync: it ends the step's own time and
            // starts the side measurement.
            double written = now_seconds();
            ok = ok && fsync(fd) == 0 && (dir == nullptr || fsync(*dir) == 0);
            // Adds to what earlier runs left there, so a caller who wants one run's share must
            // take a difference.
            side[fsync_side] += now_seconds() - written;
            // The close stands first so that an open descriptor is closed even when an earlier
            // call failed.
            ok = (fd >= 0 && close(fd) == 0) && ok;
            return ok ? written - start : -1.0;
          }};
}

Step copy_step(size_t n) {
  const char* what = "memcpy of the records";
  Buffer to = buffer(n * kRecord);
  if (to == nullptr) {
    return failing("memcpy", what);
  }
  return {"memcpy", what, [to, n](Side&) {
            double start = now_seconds();
            for (size_t k = 0; k < n; ++k) {
              memcpy(to->data + k * kRecord, &record(k), kRecord);
            }
            benchmark::ClobberMemory();
            return now_seconds() - start;
          }};
}

Step copy_fresh_step(size_t n) {
  return {"memcpy_fresh", "memcpy of the records into new memory", [n](Side&) {
            double start = now_seconds();
            auto* to = static_cast<unsigned char*>(malloc(n * kRecord));
            if (to == nullptr) {
              return -1.0;
            }
            for (size_t k = 0; k < n; ++k) {
              memcpy(to + k * kRecord, &record(k), kRecord);
            }
            benchmark::ClobberMemory();
            double seconds = now_seconds() - start;
            free(to);
            return seconds;
          }};
}

Step copy_fresh_mapped_step(size_t n) {
  return {"memcpy_fresh_mapped",
          "memcpy of the records into a new mapping advised huge pages",
          [n](Side&) {
            constexpr size_t kHuge = size_t{2} << 20;
            // Rounds up to whole 2 MiB units: 3 MiB of records becomes 4 MiB.
            const size_t length = (n * kRecord + kHuge - 1) & ~(kHuge - 1);
            // As before the adds it is set against.
            prime_fresh_memory(length);
            double start = now_seconds();
            // The extra 2 MiB guarantees an aligned start with length bytes after it. A mapping at
            // 5 MiB is used from 6 MiB on.
            void* p = mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
              return -1.0;
            }
            const auto at = reinterpret_cast<uintptr_t>(p);
            auto* to = reinterpret_cast<unsigned char*>((at + kHuge - 1) &
                                                        ~uintptr_t{kHuge - 1});
            (void)madvise(to, length, MADV_HUGEPAGE);
            for (size_t k = 0; k < n; ++k) {
              memcpy(to + k * kRecord, &record(k), kRecord);
            }
            benchmark::ClobberMemory();
            double seconds = now_seconds() - start;
            // Unmaps from the address mmap returned with the full length, not from the aligned
            // pointer.
            munmap(p, length + kHuge);
            return seconds;
          }};
}

Step copy_fresh_huge_step(size_t n) {
  const char* what = "memcpy of the records into new memory advised huge pages";
  // The records in one array of n, as a vault holds them, so that the copy
  // reads as many distinct bytes as a list does.
  Buffer from = buffer(n * kRecord);
  if (from == nullptr) {
    return failing("memcpy_fresh_huge", what);
  }
  for (size_t k = 0; k < n; ++k) {
    memcpy(from->data + k * kRecord, &record(k), kRecord);
  }
  return {"memcpy_fresh_huge", what, [from, n](Side&) {
            constexpr uintptr_t kHuge = uintptr_t{2} << 20;
            double start = now_seconds();
            auto* to = static_cast<unsigned char*>(malloc(n * kRecord));
            if (to == nullptr) {
              return -1.0;
            }
            const auto at = reinterpret_cast<uintptr_t>(to);
            // The start is rounded up and the end down, so only huge pages wholly inside the
            // allocation are advised. For 6 MiB at address 3 MiB, that is 4 to 8 MiB; a small
            // allocation may contain none.
            const uintptr_t first = (at + kHuge - 1) & ~(kHuge - 1);
            const uintptr_t last = (at + n * kRecord) & ~(kHuge - 1);
            if (last > first) {
              (void)madvise(reinterpret_cast<void*>(first), last - first,
                            MADV_HUGEPAGE);
            }
            memcpy(to, from->data, n * kRecord);
            benchmark::ClobberMemory();
            double seconds = now_seconds() - start;
            free(to);
            return seconds;
          }};
}

void prime_fresh_memory(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping, as for 0 bytes, just leaves nothing primed.
  if (p != MAP_FAILED) {
    (void)madvise(p, bytes, MADV_HUGEPAGE);
    // Writing every byte is what makes the kernel supply the pages; a mapping alone would not.
    memset(p, 0x5a, bytes);
    benchmark::ClobberMemory();
    munmap(p, bytes);
  }
}

Step fixed_step(const std::string& name, const std::string& what,
                double seconds) {
  return {name, what, [seconds](Side&) { return seconds; }};
}

Step substring_step(size_t n, const char* query, const std::string& name) {
  const char* what = "bounded substring loop";
  kess_vault* vault = store_vault(n);
  kess_entry* listed = nullptr;
  size_t count = 0;
  // A listing of any other length than n is refused, since the step's time would then stand for
  // the wrong size.
  if (vault == nullptr ||
      kess_vault_get_entries(vault, &listed, &count) != KESS_OK || count != n) {
    free(listed);
    return failing(name, what);
  }
  std::shared_ptr<kess_entry> entries(listed, free);
  // Only a view of the query is kept, so the caller's string must outlive the step.
  const std::string_view text = query;
  return {name, what, [entries, count, text](Side&) {
            double start = now_seconds();
            size_t found = 0;
            for (size_t i = 0; i < count; ++i) {
              const kess_entry& entry = entries.get()[i];
              // A record counts once however many of its fields match, and the first match skips
              // the remaining fields.
              found += contains(entry.title, text) ||
                               contains(entry.username, text) ||
                               contains(entry.url, text)
                           ? 1
                           : 0;
            }
            benchmark::DoNotOptimize(found);
            return now_seconds() - start;
          }};
}

namespace {

size_t size_of(const benchmark::State& state) {
  return static_cast<size_t>(state.range(0));
}

// prim/fsync: the fsync calls of a plain write, timed alone.
Step fsync_step(size_t n) {
  Step write = write_step(n, "fsync-" + std::to_string(n) + ".kess", nullptr,
                          true, "fsync_s");
  return {"fsync", "fsync of the same file + folder", [write](Side& side) {
            // The side value is a running sum, so the step returns its growth: 0.5 s before and
            // 0.7 s after gives 0.2 s.
            double before = side["fsync_s"];
            return write.run(side) < 0 ? -1.0 : side["fsync_s"] - before;
          }};
}

}  // namespace

void register_primitives(const Registry& registry) {
  using State = benchmark::State;
  auto add = [&](const char* name, const std::vector<int64_t>& sizes,
                 std::function<Step(size_t)> make) {
    // The benchmark's function owns a copy of make, as it can run after this function has
    // returned. The step is built inside it, so the buffers of a size are not allocated at
    // registration.
    registry.add(
        name, sizes, Clock::kManual,
        [make](State& s) { run_alone(s, make(size_of(s))); }, "");
  };
  registry.add(
      "prim/pbkdf2", kNoSize, Clock::kManual,
      [](State& s) { run_alone(s, pbkdf2_step()); }, "");
  add("prim/read", kFileSizes, read_step);
  add("prim/read_fresh", kFileSizes, read_fresh_step);
  add("prim/decrypt", kFileSizes, decrypt_step);
  add("prim/decrypt_sliced", kFileSizes, sliced_decrypt_step);
  // Wrapped in a lambda because a default argument is lost when a function is passed as a value.
  add("prim/encrypt", kFileSizes, [](size_t n) { return encrypt_step(n); });
  add("prim/write", kFileSizes, [](size_t n) {
    return write_step(n, "write-" + std::to_string(n) + ".kess", nullptr, true,
                      "fsync_s");
  });
  add("prim/fsync", kFileSizes, fsync_step);
  add("prim/memcpy", kFillSizes, copy_step);
  add("prim/memcpy_fresh", kFillSizes, copy_fresh_step);
  add("prim/memcpy_fresh_huge", kStoreSizes, copy_fresh_huge_step);
  add("prim/memcpy_fresh_mapped", kFillSizes, copy_fresh_mapped_step);
  add("prim/substr_few", kStoreSizes,
      [](size_t n) { return substring_step(n, kFewQuery, "substr_few"); });
  add("prim/substr_none", kStoreSizes,
      [](size_t n) { return substring_step(n, kNoneQuery, "substr_none"); });
}

}  // namespace kess_bench
