// Create, open and save, beside the primitives they are built on: PBKDF2
// for create; PBKDF2, the read of the file and its GCM decryption for open,
// and the sliced decryption that open uses against the single call;
// the GCM encryption, the write over the old file and its fsync calls for
// save. Files of 0, 1,000 and 10,000 entries.
//
// fsync is wrapped at link time (--wrap=fsync, for the library's objects and
// the benchmarks' alike), so a save reports the time of its own fsync calls.
#include "kessarin.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "families.h"
#include "fixtures.h"
#include "primitives.h"

extern "C" {
int __real_fsync(int fd);
int __wrap_fsync(int fd);
}

namespace {

// Seconds spent in fsync since the start. One thread only.
double fsync_seconds = 0;

}  // namespace

extern "C" int __wrap_fsync(int fd) {
  double start = kess_bench::now_seconds();
  int result = __real_fsync(fd);
  fsync_seconds += kess_bench::now_seconds() - start;
  return result;
}

namespace kess_bench {

double seconds_in_fsync() { return fsync_seconds; }

namespace {

// Each operation once: its seconds, or a negative value when it failed.
// The benchmark of the operation alone and its paired run time the same
// code.

double create_once(Side&) {
  kess_vault* vault = nullptr;
  double start = now_seconds();
  kess_status status = kess_vault_create(kPassword, &vault);
  double seconds = now_seconds() - start;
  kess_vault_close(vault);
  return status == KESS_OK ? seconds : -1.0;
}

Run open_once(const std::string& path) {
  return [path](Side&) {
    kess_vault* vault = nullptr;
    double start = now_seconds();
    kess_status status = kess_vault_open(kPassword, path.c_str(), &vault);
    double seconds = now_seconds() - start;
    kess_vault_close(vault);
    return status == KESS_OK ? seconds : -1.0;
  };
}

// The whole save; its fsync calls and the rest apart, as side measurements.
Run save_once(const kess_vault* vault, const std::string& path) {
  return [vault, path](Side& side) {
    double fsync_before = fsync_seconds;
    double start = now_seconds();
    kess_status status = kess_vault_save(vault, path.c_str());
    double seconds = now_seconds() - start;
    double in_fsync = fsync_seconds - fsync_before;
    side["fsync_s"] += in_fsync;
    side["without_fsync_s"] += seconds - in_fsync;
    return status == KESS_OK ? seconds : -1.0;
  };
}

std::string save_path(const char* prefix, size_t n) {
  return folder().file(prefix + std::to_string(n) + ".kess");
}

void op_create(benchmark::State& state) { run_timed(state, create_once); }

void op_open(benchmark::State& state) {
  const std::string path = vault_file_or_skip(state);
  if (!path.empty()) {
    run_timed(state, open_once(path));
  }
}

void op_save(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  if (kess_vault* vault = store_vault_or_skip(state)) {
    run_timed(state, save_once(vault, save_path("save-", n)));
  }
}

// ---- Paired runs ----------------------------------------------------------

void pair_create(benchmark::State& state) {
  paired(state, "create", create_once, {{"pbkdf2", {pbkdf2_step()}, 1.05}});
}

void pair_open(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = vault_file_or_skip(state);
  if (path.empty()) {
    return;
  }
  // With 4 cores or more, open overlaps the key derivation with the read
  // and decryption; against the sum of all three it must hold on one core.
  const double against_pbkdf2 = n == 0 ? 1.05 : n == 2000 ? 1.5 : 2.5;
  std::vector<Baseline> baselines = {
      {"pbkdf2", {pbkdf2_step()}, against_pbkdf2}};
  if (n != 0) {
    baselines.push_back({"bare",
                         {pbkdf2_step(), read_step(n), decrypt_step(n)},
                         n == 10000 ? 1.3 : 0});
  }
  paired(state, "open", open_once(path), baselines);
}

// The sliced cipher that open decrypts with, on every CPU, against the
// single call on one.
void pair_decrypt_sliced(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  paired(state, "sliced GCM decrypt", sliced_decrypt_step(n).run,
         {{"single", {decrypt_step(n)}, 0}});
}

void pair_save(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault_or_skip(state);
  if (vault == nullptr) {
    return;
  }
  Buffer file = buffer(file_bytes(n));
  if (file == nullptr) {
    state.SkipWithError("no buffer");
    return;
  }
  // The save's time without its fsync calls; those apart.
  Run save = save_once(vault, save_path("pair-", n));
  Run op = [&save](Side& side) {
    double before = side["without_fsync_s"];
    return save(side) < 0 ? -1.0 : side["without_fsync_s"] - before;
  };
  // The encryption, one EVP call in one thread, goes into the buffer that
  // the write then writes, as the save's bytes go to the file; the write's
  // fsync is timed apart.
  paired(state, "save without fsync", op,
         {{"bare",
           {encrypt_step(n, file),
            write_step(n, "pair-plain-" + std::to_string(n) + ".kess", file,
                       false, "bare_fsync_s")},
           n == 10000 ? 1.0 : 0,
           "single-thread encrypt + write"}},
         "fsync_s: its fsync calls vs bare_fsync_s (fsync of the plainly "
         "written file)");
}

}  // namespace

void register_open_save(const Registry& registry) {
  registry.add("op/create", kNoSize, Clock::kManual, op_create,
               "create; vs pbkdf2");
  registry.add("op/open", kFileSizes, Clock::kManual, op_open, [](int64_t n) {
    return n == 0 ? "open; vs pbkdf2"
                  : "open; vs pbkdf2 + read + decrypt; "
                    "vs pbkdf2 + read_fresh + decrypt";
  });
  registry.add("op/save", kFileSizes, Clock::kManual, op_save,
               "save; vs encrypt + write + fsync; "
               "fsync_s: its fsync calls vs fsync; "
               "without_fsync_s: without its fsync calls vs encrypt + write");
  registry.add("pair/create", kNoSize, Clock::kManual, pair_create, "");
  registry.add("pair/open", {0, 2000, 10000}, Clock::kManual, pair_open, "");
  registry.add("pair/decrypt_sliced", {2000, 10000}, Clock::kManual,
               pair_decrypt_sliced, "");
  registry.add("pair/save", {1000, 10000}, Clock::kManual, pair_save, "");
}

}  // namespace kess_bench
