// Time of each vault operation beside the bare primitives it is built on,
// measured in the same run: bench/run.sh prints them as one table
// (bench/table.py).
//
// Operations (op/...): create; open and save of vaults of 0, 1,000 and
// 10,000 entries; adding N entries one by one to a new vault; fetching,
// updating and deleting every entry by id; listing; searching with a text
// that matches few entries (one in a thousand) and with one that matches
// none. Primitives (prim/...): PBKDF2 with the vault's parameters; AES-256-
// GCM through EVP over a file's payload; reading the file from the page
// cache, into memory already touched and into new memory; writing it over
// the previous one, and syncing it; memcpy of the records, into memory
// already touched and into new memory; the array doublings that adds make;
// the bounded substring loop of a search.
//
// The records are 1,024 distinct ones, every byte written, extension areas
// included; the id and title of the record for slot k are written into it
// just before use, in the operations and in the primitives alike. One title
// in a thousand holds "bank".
//
// fsync is wrapped at link time (--wrap=fsync, for the library's objects and
// this file alike), so a save reports the time of its own fsync calls.
//
// For the targets, pair/... runs an operation and its primitives in turn in
// every iteration, so that each repetition gives a ratio measured under one
// state of the machine (see "Paired runs" below).
//
// Times are wall-clock. --smoke runs every benchmark once on its smallest
// size, to show that they still build and run.
#include "kessarin.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "vault.h"

extern "C" {
int __real_fsync(int fd);
int __wrap_fsync(int fd);
}

namespace {

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) +
         1e-9 * static_cast<double>(ts.tv_nsec);
}

// Seconds spent in fsync since the start. One thread only.
double fsync_seconds = 0;

}  // namespace

extern "C" int __wrap_fsync(int fd) {
  double start = now_seconds();
  int result = __real_fsync(fd);
  fsync_seconds += now_seconds() - start;
  return result;
}

namespace {

constexpr char kPassword[] = "benchmark master password";
constexpr size_t kRecord = sizeof(kess_entry);
constexpr size_t kPoolSize = 1024;  // 45 MB: more than the caches hold
constexpr size_t kChunk = size_t{1} << 20;
constexpr char kFewQuery[] = "bank";
constexpr char kNoneQuery[] = "no such text";

// ---- Records --------------------------------------------------------------

std::vector<kess_entry>& pool() {
  static std::vector<kess_entry>* records = [] {
    auto* made = new std::vector<kess_entry>(kPoolSize);
    for (size_t i = 0; i < kPoolSize; ++i) {
      kess_entry& entry = (*made)[i];
      memset(&entry, 0, sizeof entry);
      snprintf(entry.username, sizeof entry.username, "user%zu@example.org", i);
      snprintf(entry.url, sizeof entry.url, "https://%zu.example.org/", i);
      memset(entry.password, 'a' + static_cast<int>(i % 26),
             sizeof entry.password - 1);
      memset(entry.notes, 'n', sizeof entry.notes - 1);
      memset(entry.extension_a, static_cast<int>(i & 0xFF),
             sizeof entry.extension_a);
      memset(entry.extension_b, static_cast<int>(~i & 0xFF),
             sizeof entry.extension_b);
      entry.created = 1700000000 + static_cast<int64_t>(i);
      entry.modified = entry.created;
    }
    return made;
  }();
  return *records;
}

void write_id(char (&id)[KESS_ID_SIZE], size_t k) {
  snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", k, k * 2654435761u);
}

// The record of slot k.
const kess_entry& record(size_t k) {
  kess_entry& entry = pool()[k % kPoolSize];
  write_id(entry.id, k);
  snprintf(entry.title, sizeof entry.title,
           k % 1000 == 7 ? "site %zu bank" : "site %zu", k);
  return entry;
}

std::string id_string(size_t k) {
  char id[KESS_ID_SIZE];
  write_id(id, k);
  return id;
}

// Slots 0 .. n - 1 in a fixed shuffled order, and their ids.
struct Order {
  std::vector<size_t> slots;
  std::vector<std::string> ids;
};

const Order& shuffled(size_t n) {
  static std::map<size_t, Order> orders;
  Order& order = orders[n];
  if (order.slots.size() != n) {
    order.slots.resize(n);
    for (size_t i = 0; i < n; ++i) {
      order.slots[i] = i;
    }
    std::shuffle(order.slots.begin(), order.slots.end(), std::mt19937(42));
    order.ids.clear();
    for (size_t k : order.slots) {
      order.ids.push_back(id_string(k));
    }
  }
  return order;
}

// A malloc'd block whose pages are all touched before any timing.
struct Block {
  explicit Block(size_t bytes)
      : data(static_cast<unsigned char*>(malloc(bytes == 0 ? 1 : bytes))),
        size(bytes) {
    if (data != nullptr) {
      memset(data, 0x5a, size);
    }
  }
  ~Block() { free(data); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  unsigned char* data;
  size_t size;
};

// ---- Vaults and files ---------------------------------------------------

// The folder of the run's files, removed with them at exit.
class Folder {
 public:
  Folder() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "/kessarin-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~Folder() {
    for (const std::string& name : names_) {
      (void)unlink((path_ + "/" + name).c_str());
    }
    if (!path_.empty()) {
      (void)rmdir(path_.c_str());
    }
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) {
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
      names_.push_back(name);
    }
    return path_ + "/" + name;
  }

 private:
  std::string path_;
  std::vector<std::string> names_;
};

Folder& folder() {
  static Folder made;
  return made;
}

// A created vault holding the records of slots 0 .. n - 1 in order; kept
// for the whole run. Benchmarks that change it restore it.
kess_vault* store_vault(size_t n) {
  static std::map<size_t, kess_vault*> vaults;
  kess_vault*& vault = vaults[n];
  if (vault == nullptr) {
    if (kess_vault_create(kPassword, &vault) != KESS_OK) {
      return nullptr;
    }
    for (size_t k = 0; k < n; ++k) {
      if (kess_vault_add_entry(vault, &record(k)) != KESS_OK) {
        kess_vault_close(vault);
        vault = nullptr;
        return nullptr;
      }
    }
  }
  return vault;
}

// store_vault(n) saved once; empty when it cannot be made.
std::string vault_file(size_t n) {
  static std::map<size_t, std::string> files;
  std::string& path = files[n];
  if (path.empty() && folder().ok()) {
    kess_vault* vault = store_vault(n);
    std::string made = folder().file("open-" + std::to_string(n) + ".kess");
    if (vault != nullptr && kess_vault_save(vault, made.c_str()) == KESS_OK) {
      path = made;
    }
  }
  return path;
}

size_t payload_bytes(size_t n) { return 4 + n * kRecord; }
size_t file_bytes(size_t n) { return 80 + payload_bytes(n); }

bool read_all(int fd, unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t done = read(fd, data, size);
    if (done <= 0) {
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    size_t take = size < kChunk ? size : kChunk;
    ssize_t done = write(fd, data, take);
    if (done <= 0) {
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// ---- Create, open, save, and their primitives ----------------------------

void op_create(benchmark::State& state) {
  for (auto _ : state) {
    kess_vault* vault = nullptr;
    if (kess_vault_create(kPassword, &vault) != KESS_OK) {
      state.SkipWithError("create failed");
      break;
    }
    state.PauseTiming();
    kess_vault_close(vault);
    state.ResumeTiming();
  }
}

void prim_pbkdf2(benchmark::State& state) {
  unsigned char salt[32];
  unsigned char key[32];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    state.SkipWithError("no salt");
    return;
  }
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(strlen(kPassword)), salt,
                          sizeof salt, KESS_KDF_ITERATIONS, EVP_sha256(),
                          sizeof key, key) != 1) {
      state.SkipWithError("PBKDF2 failed");
      break;
    }
    benchmark::DoNotOptimize(key);
  }
  OPENSSL_cleanse(key, sizeof key);
}

void op_open(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = vault_file(n);
  if (path.empty()) {
    state.SkipWithError("no vault file");
    return;
  }
  for (auto _ : state) {
    kess_vault* vault = nullptr;
    if (kess_vault_open(kPassword, path.c_str(), &vault) != KESS_OK) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    kess_vault_close(vault);
    state.ResumeTiming();
  }
}

void prim_read(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = vault_file(n);
  Block buffer(file_bytes(n));
  if (path.empty() || buffer.data == nullptr) {
    state.SkipWithError("no vault file");
    return;
  }
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && read_all(fd, buffer.data, buffer.size);
    if (fd >= 0) {
      close(fd);
    }
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}

// The same read into memory allocated for it, as open's new entry array is.
void prim_read_fresh(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = vault_file(n);
  if (path.empty()) {
    state.SkipWithError("no vault file");
    return;
  }
  for (auto _ : state) {
    auto* buffer = static_cast<unsigned char*>(malloc(file_bytes(n)));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok =
        buffer != nullptr && fd >= 0 && read_all(fd, buffer, file_bytes(n));
    if (fd >= 0) {
      close(fd);
    }
    benchmark::ClobberMemory();
    state.PauseTiming();
    free(buffer);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
  }
}

// AES-256-GCM with a 16-byte IV over |size| bytes, in one update.
bool gcm(bool encrypt, const unsigned char* key, const unsigned char* iv,
         const unsigned char* in, unsigned char* out, size_t size,
         unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int produced = 0;
  int last = 0;
  bool ok =
      ctx != nullptr &&
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                        encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(size)) == 1;
  if (ok && !encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(ctx, out + produced, &last) == 1;
  if (ok && encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void prim_gcm(benchmark::State& state, bool encrypt) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t size = payload_bytes(n);
  Block plain(size);
  Block cipher(size);
  unsigned char key[32] = {1, 2, 3};
  unsigned char iv[16] = {4, 5, 6};
  unsigned char tag[16];
  if (plain.data == nullptr || cipher.data == nullptr ||
      !gcm(true, key, iv, plain.data, cipher.data, size, tag)) {
    state.SkipWithError("no buffers");
    return;
  }
  for (auto _ : state) {
    bool ok = encrypt ? gcm(true, key, iv, plain.data, cipher.data, size, tag)
                      : gcm(false, key, iv, cipher.data, plain.data, size, tag);
    if (!ok) {
      state.SkipWithError("cipher failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}

void op_save(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault(n);
  if (vault == nullptr || !folder().ok()) {
    state.SkipWithError("no vault");
    return;
  }
  const std::string path = folder().file("save-" + std::to_string(n) + ".kess");
  double in_fsync = 0;
  double total = 0;
  for (auto _ : state) {
    double fsync_before = fsync_seconds;
    double start = now_seconds();
    kess_status status = kess_vault_save(vault, path.c_str());
    total += now_seconds() - start;
    in_fsync += fsync_seconds - fsync_before;
    if (status != KESS_OK) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.counters["fsync_s"] =
      benchmark::Counter(in_fsync, benchmark::Counter::kAvgIterations);
  state.counters["without_fsync_s"] =
      benchmark::Counter(total - in_fsync, benchmark::Counter::kAvgIterations);
}

// Writes a file of the vault file's size over the previous one, the plain
// way (open with O_TRUNC, write in 1 MiB pieces, fsync the file and its
// folder), and reports the time of the open and the writes alone, or of the
// fsync calls alone. Truncating the previous file frees its blocks, as the
// rename of a save does.
void prim_write_file(benchmark::State& state, bool time_fsync) {
  const size_t n = static_cast<size_t>(state.range(0));
  Block data(file_bytes(n));
  if (data.data == nullptr || !folder().ok()) {
    state.SkipWithError("no buffer");
    return;
  }
  const std::string path = folder().file((time_fsync ? "fsync-" : "write-") +
                                         std::to_string(n) + ".kess");
  int dir = open(folder().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    state.SkipWithError("no folder");
    return;
  }
  for (auto _ : state) {
    double start = now_seconds();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write_all(fd, data.data, data.size);
    double written = now_seconds();
    ok = ok && fsync(fd) == 0 && fsync(dir) == 0;
    double synced = now_seconds();
    ok = (fd >= 0 && close(fd) == 0) && ok;
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
    state.SetIterationTime(time_fsync ? synced - written : written - start);
  }
  close(dir);
}

// ---- The store, and its primitives --------------------------------------

void op_add(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    kess_vault* vault = nullptr;
    if (kess_vault_create(kPassword, &vault) != KESS_OK) {
      state.SkipWithError("create failed");
      break;
    }
    state.ResumeTiming();
    bool ok = true;
    for (size_t k = 0; k < n && ok; ++k) {
      ok = kess_vault_add_entry(vault, &record(k)) == KESS_OK;
    }
    state.PauseTiming();
    kess_vault_close(vault);
    if (!ok) {
      state.SkipWithError("add failed");
      break;
    }
    state.ResumeTiming();
  }
}

void prim_memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Block to(n * kRecord);
  if (to.data == nullptr) {
    state.SkipWithError("no buffer");
    return;
  }
  for (auto _ : state) {
    for (size_t k = 0; k < n; ++k) {
      memcpy(to.data + k * kRecord, &record(k), kRecord);
    }
    benchmark::ClobberMemory();
  }
}

// The same copies into memory allocated for them, as the first write to
// each page finds it: what add and list pay for records in new arrays.
void prim_memcpy_fresh(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* to = static_cast<unsigned char*>(malloc(n * kRecord));
    if (to == nullptr) {
      state.SkipWithError("no buffer");
      break;
    }
    for (size_t k = 0; k < n; ++k) {
      memcpy(to + k * kRecord, &record(k), kRecord);
    }
    benchmark::ClobberMemory();
    state.PauseTiming();
    free(to);
    state.ResumeTiming();
  }
}

// The doublings of the entry array over n adds to a new vault, as add makes
// them: a new array of twice the slots, the records copied, the old array
// wiped and freed. Only they are timed; the records are written in between,
// untimed, so that every copy reads memory that holds them.
void prim_growth(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    size_t capacity = KESS_INITIAL_CAPACITY;
    auto* slots = static_cast<unsigned char*>(calloc(capacity, kRecord));
    double timed = 0;
    for (size_t k = 0; k < n && slots != nullptr; ++k) {
      if (k == capacity) {
        double start = now_seconds();
        auto* larger =
            static_cast<unsigned char*>(malloc(2 * capacity * kRecord));
        if (larger != nullptr) {
          memcpy(larger, slots, k * kRecord);
        }
        OPENSSL_cleanse(slots, k * kRecord);
        free(slots);
        slots = larger;
        capacity *= 2;
        timed += now_seconds() - start;
        if (slots == nullptr) {
          break;
        }
      }
      memcpy(slots + k * kRecord, &record(k), kRecord);
    }
    if (slots == nullptr) {
      state.SkipWithError("out of memory");
      break;
    }
    OPENSSL_cleanse(slots, n * kRecord);
    free(slots);
    state.SetIterationTime(timed);
  }
}

void op_get(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault(n);
  const Order& order = shuffled(n);
  std::unique_ptr<kess_entry> out(new kess_entry);
  if (vault == nullptr) {
    state.SkipWithError("no vault");
    return;
  }
  for (auto _ : state) {
    bool ok = true;
    for (const std::string& id : order.ids) {
      ok = kess_vault_get_entry(vault, id.c_str(), out.get()) == KESS_OK && ok;
    }
    if (!ok) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}

void op_update(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault(n);
  const Order& order = shuffled(n);
  if (vault == nullptr) {
    state.SkipWithError("no vault");
    return;
  }
  for (auto _ : state) {
    bool ok = true;
    for (size_t k : order.slots) {
      ok = kess_vault_update_entry(vault, &record(k)) == KESS_OK && ok;
    }
    if (!ok) {
      state.SkipWithError("update failed");
      break;
    }
  }
}

void op_delete(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault(n);
  const Order& order = shuffled(n);
  if (vault == nullptr) {
    state.SkipWithError("no vault");
    return;
  }
  for (auto _ : state) {
    bool ok = true;
    for (const std::string& id : order.ids) {
      ok = kess_vault_delete_entry(vault, id.c_str()) == KESS_OK && ok;
    }
    state.PauseTiming();
    // Back to slots 0 .. n - 1 in order, for this and the other benchmarks.
    for (size_t k = 0; k < n && ok; ++k) {
      ok = kess_vault_add_entry(vault, &record(k)) == KESS_OK;
    }
    if (!ok) {
      state.SkipWithError("delete failed");
      break;
    }
    state.ResumeTiming();
  }
}

void op_list(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault(n);
  if (vault == nullptr) {
    state.SkipWithError("no vault");
    return;
  }
  for (auto _ : state) {
    kess_entry* entries = nullptr;
    size_t count = 0;
    kess_status status = kess_vault_get_entries(vault, &entries, &count);
    state.PauseTiming();
    free(entries);
    if (status != KESS_OK || count != n) {
      state.SkipWithError("list failed");
      break;
    }
    state.ResumeTiming();
  }
}

void op_search(benchmark::State& state, const char* query) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault(n);
  if (vault == nullptr) {
    state.SkipWithError("no vault");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    kess_entry* entries = nullptr;
    size_t count = 0;
    kess_status status = kess_vault_search(vault, query, &entries, &count);
    state.PauseTiming();
    free(entries);
    found = count;
    if (status != KESS_OK) {
      state.SkipWithError("search failed");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["matches"] = static_cast<double>(found);
}

template <size_t N>
bool contains(const char (&field)[N], std::string_view query) {
  size_t size = strnlen(field, N);
  return query.size() <= size &&
         memmem(field, size, query.data(), query.size()) != nullptr;
}

// The bare loop over the records of the vault's own array.
void prim_substr(benchmark::State& state, const char* query) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault(n);
  if (vault == nullptr) {
    state.SkipWithError("no vault");
    return;
  }
  const std::string_view text = query;
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (size_t i = 0; i < vault->entry_count; ++i) {
      const kess_entry& entry = vault->entries[i];
      found += contains(entry.title, text) || contains(entry.username, text) ||
                       contains(entry.url, text)
                   ? 1
                   : 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
}

// ---- Paired runs, for the targets ---------------------------------------
//
// An operation and its primitives run in turn in every iteration, each
// timed on its own, so that they share the state of the machine: caches,
// page cache, the load of other processes. The reported time is the
// operation's. Counters give, per baseline, the primitives' time per
// iteration and the ratio of the operation's time to theirs over the
// repetition, so that the median over repetitions is a median of ratios.

// Side measurements of a step (seconds, summed over the repetition).
using Side = std::map<std::string, double>;
// A timed step: its seconds, or a negative value when it failed.
using Step = std::function<double(Side&)>;

struct Baseline {
  std::string name;
  std::vector<Step> steps;
};

void paired(benchmark::State& state, const Step& op,
            const std::vector<Baseline>& baselines) {
  double op_total = 0;
  std::vector<double> totals(baselines.size(), 0.0);
  Side side;
  bool ok = true;
  for (auto _ : state) {
    double seconds = op(side);
    ok = seconds >= 0;
    for (size_t b = 0; ok && b < baselines.size(); ++b) {
      for (const Step& step : baselines[b].steps) {
        double step_seconds = step(side);
        ok = ok && step_seconds >= 0;
        totals[b] += step_seconds;
      }
    }
    if (!ok) {
      state.SkipWithError("a step failed");
      break;
    }
    op_total += seconds;
    state.SetIterationTime(seconds);
  }
  if (!ok) {
    return;
  }
  for (size_t b = 0; b < baselines.size(); ++b) {
    state.counters[baselines[b].name + "_s"] =
        benchmark::Counter(totals[b], benchmark::Counter::kAvgIterations);
    state.counters[baselines[b].name + "_ratio"] = op_total / totals[b];
  }
  for (const auto& [name, total] : side) {
    state.counters[name] =
        benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  }
}

Step pbkdf2_step() {
  return [](Side&) {
    unsigned char salt[32] = {9, 8, 7};
    unsigned char key[32];
    double start = now_seconds();
    int ok = PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(strlen(kPassword)),
                               salt, sizeof salt, KESS_KDF_ITERATIONS,
                               EVP_sha256(), sizeof key, key);
    double seconds = now_seconds() - start;
    OPENSSL_cleanse(key, sizeof key);
    return ok == 1 ? seconds : -1.0;
  };
}

void pair_create(benchmark::State& state) {
  Step op = [](Side&) {
    kess_vault* vault = nullptr;
    double start = now_seconds();
    kess_status status = kess_vault_create(kPassword, &vault);
    double seconds = now_seconds() - start;
    kess_vault_close(vault);
    return status == KESS_OK ? seconds : -1.0;
  };
  paired(state, op, {{"pbkdf2", {pbkdf2_step()}}});
}

void pair_open(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = vault_file(n);
  Block file(file_bytes(n));
  Block plain(payload_bytes(n));
  Block cipher(payload_bytes(n));
  unsigned char key[32] = {1, 2, 3};
  unsigned char iv[16] = {4, 5, 6};
  unsigned char tag[16];
  if (path.empty() || file.data == nullptr || plain.data == nullptr ||
      cipher.data == nullptr ||
      !gcm(true, key, iv, plain.data, cipher.data, plain.size, tag)) {
    state.SkipWithError("no vault file");
    return;
  }
  Step op = [&](Side&) {
    kess_vault* vault = nullptr;
    double start = now_seconds();
    kess_status status = kess_vault_open(kPassword, path.c_str(), &vault);
    double seconds = now_seconds() - start;
    kess_vault_close(vault);
    return status == KESS_OK ? seconds : -1.0;
  };
  Step read_file = [&](Side&) {
    double start = now_seconds();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && read_all(fd, file.data, file.size);
    if (fd >= 0) {
      close(fd);
    }
    return ok ? now_seconds() - start : -1.0;
  };
  Step decrypt = [&](Side&) {
    double start = now_seconds();
    bool ok = gcm(false, key, iv, cipher.data, plain.data, plain.size, tag);
    return ok ? now_seconds() - start : -1.0;
  };
  if (n == 0) {
    paired(state, op, {{"pbkdf2", {pbkdf2_step()}}});
  } else {
    paired(state, op, {{"bare", {pbkdf2_step(), read_file, decrypt}}});
  }
}

void pair_save(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault(n);
  Block plain(payload_bytes(n));
  Block data(file_bytes(n));
  unsigned char key[32] = {1, 2, 3};
  unsigned char iv[16] = {4, 5, 6};
  unsigned char tag[16];
  if (vault == nullptr || !folder().ok() || plain.data == nullptr ||
      data.data == nullptr) {
    state.SkipWithError("no vault");
    return;
  }
  const std::string path = folder().file("pair-" + std::to_string(n) + ".kess");
  const std::string plain_path =
      folder().file("pair-plain-" + std::to_string(n) + ".kess");
  // The save's time without its fsync calls; those apart.
  Step op = [&](Side& side) {
    double fsync_before = fsync_seconds;
    double start = now_seconds();
    kess_status status = kess_vault_save(vault, path.c_str());
    double seconds = now_seconds() - start;
    double in_fsync = fsync_seconds - fsync_before;
    side["fsync_s"] += in_fsync;
    return status == KESS_OK ? seconds - in_fsync : -1.0;
  };
  // Into the file buffer, as the save's bytes go to the file.
  Step encrypt = [&](Side&) {
    double start = now_seconds();
    bool ok = gcm(true, key, iv, plain.data, data.data + 80, plain.size, tag);
    return ok ? now_seconds() - start : -1.0;
  };
  // Written over the previous file, then synced (apart).
  Step write_file = [&](Side& side) {
    double start = now_seconds();
    int fd = open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  0600);
    bool ok = fd >= 0 && write_all(fd, data.data, data.size);
    double written = now_seconds();
    ok = ok && fsync(fd) == 0;
    side["bare_fsync_s"] += now_seconds() - written;
    ok = (fd >= 0 && close(fd) == 0) && ok;
    return ok ? written - start : -1.0;
  };
  paired(state, op, {{"bare", {encrypt, write_file}}});
}

void pair_add(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Block touched(n * kRecord);
  if (touched.data == nullptr) {
    state.SkipWithError("no buffer");
    return;
  }
  Step op = [n](Side&) {
    kess_vault* vault = nullptr;
    if (kess_vault_create(kPassword, &vault) != KESS_OK) {
      return -1.0;
    }
    bool ok = true;
    double start = now_seconds();
    for (size_t k = 0; k < n && ok; ++k) {
      ok = kess_vault_add_entry(vault, &record(k)) == KESS_OK;
    }
    double seconds = now_seconds() - start;
    kess_vault_close(vault);
    return ok ? seconds : -1.0;
  };
  Step copy = [&](Side&) {
    double start = now_seconds();
    for (size_t k = 0; k < n; ++k) {
      memcpy(touched.data + k * kRecord, &record(k), kRecord);
    }
    benchmark::ClobberMemory();
    return now_seconds() - start;
  };
  Step copy_fresh = [n](Side&) {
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
  };
  paired(state, op, {{"memcpy", {copy}}, {"fresh", {copy_fresh}}});
}

void pair_search(benchmark::State& state, const char* query) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault(n);
  if (vault == nullptr) {
    state.SkipWithError("no vault");
    return;
  }
  Step op = [&](Side&) {
    kess_entry* entries = nullptr;
    size_t count = 0;
    double start = now_seconds();
    kess_status status = kess_vault_search(vault, query, &entries, &count);
    double seconds = now_seconds() - start;
    free(entries);
    return status == KESS_OK ? seconds : -1.0;
  };
  Step loop = [&](Side&) {
    const std::string_view text = query;
    double start = now_seconds();
    size_t found = 0;
    for (size_t i = 0; i < vault->entry_count; ++i) {
      const kess_entry& entry = vault->entries[i];
      found += contains(entry.title, text) || contains(entry.username, text) ||
                       contains(entry.url, text)
                   ? 1
                   : 0;
    }
    benchmark::DoNotOptimize(found);
    return now_seconds() - start;
  };
  paired(state, op, {{"loop", {loop}}});
}

// ---- Registration ---------------------------------------------------------

void add_benchmark(const std::string& name, const std::vector<int64_t>& sizes,
                   bool smoke, bool manual_time,
                   std::function<void(benchmark::State&)> fn) {
  for (int64_t size : sizes) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark(name.c_str(), fn);
    if (size >= 0) {
      b->Arg(size);
    }
    b->Unit(benchmark::kMillisecond);
    if (manual_time) {
      b->UseManualTime();
    } else {
      b->UseRealTime();
    }
    if (smoke) {
      break;  // the smallest size only
    }
  }
}

void register_all(bool smoke) {
  const std::vector<int64_t> none = {-1};
  const std::vector<int64_t> files = {0, 1000, 10000};
  const std::vector<int64_t> stores = {1000, 10000};
  const std::vector<int64_t> adds = {1000, 10000, KESS_MAX_SAVED_ENTRIES};
  const std::vector<int64_t> copies = {1000, 10000, KESS_MAX_SAVED_ENTRIES};

  add_benchmark("op/create", none, smoke, false, op_create);
  add_benchmark("prim/pbkdf2", none, smoke, false, prim_pbkdf2);
  add_benchmark("op/open", files, smoke, false, op_open);
  add_benchmark("prim/read", files, smoke, false, prim_read);
  add_benchmark("prim/read_fresh", files, smoke, false, prim_read_fresh);
  add_benchmark("prim/decrypt", files, smoke, false,
                [](benchmark::State& s) { prim_gcm(s, false); });
  add_benchmark("op/save", files, smoke, false, op_save);
  add_benchmark("prim/encrypt", files, smoke, false,
                [](benchmark::State& s) { prim_gcm(s, true); });
  add_benchmark("prim/write", files, smoke, true,
                [](benchmark::State& s) { prim_write_file(s, false); });
  add_benchmark("prim/fsync", files, smoke, true,
                [](benchmark::State& s) { prim_write_file(s, true); });
  add_benchmark("op/add", adds, smoke, false, op_add);
  add_benchmark("prim/memcpy", copies, smoke, false, prim_memcpy);
  add_benchmark("prim/memcpy_fresh", copies, smoke, false, prim_memcpy_fresh);
  add_benchmark("prim/growth", adds, smoke, true, prim_growth);
  add_benchmark("op/get", stores, smoke, false, op_get);
  add_benchmark("op/update", stores, smoke, false, op_update);
  add_benchmark("op/delete", stores, smoke, false, op_delete);
  add_benchmark("op/list", stores, smoke, false, op_list);
  add_benchmark("op/search_few", stores, smoke, false,
                [](benchmark::State& s) { op_search(s, kFewQuery); });
  add_benchmark("op/search_none", stores, smoke, false,
                [](benchmark::State& s) { op_search(s, kNoneQuery); });
  add_benchmark("prim/substr_few", stores, smoke, false,
                [](benchmark::State& s) { prim_substr(s, kFewQuery); });
  add_benchmark("prim/substr_none", stores, smoke, false,
                [](benchmark::State& s) { prim_substr(s, kNoneQuery); });

  add_benchmark("pair/create", none, smoke, true, pair_create);
  add_benchmark("pair/open", {0, 10000}, smoke, true, pair_open);
  add_benchmark("pair/save", stores, smoke, true, pair_save);
  add_benchmark("pair/add", {1000, KESS_MAX_SAVED_ENTRIES}, smoke, true,
                pair_add);
  add_benchmark("pair/search_few", stores, smoke, true,
                [](benchmark::State& s) { pair_search(s, kFewQuery); });
  add_benchmark("pair/search_none", stores, smoke, true,
                [](benchmark::State& s) { pair_search(s, kNoneQuery); });
}

}  // namespace

int main(int argc, char** argv) {
  // --smoke: every benchmark once, on its smallest size.
  bool smoke = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  static char min_time[] = "--benchmark_min_time=0";
  if (smoke) {
    args.insert(args.begin() + 1, min_time);  // later flags still win
  }
  if (kess_crypto_init() != KESS_OK) {
    fprintf(stderr, "kess_crypto_init failed\n");
    return 1;
  }
  register_all(smoke);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
