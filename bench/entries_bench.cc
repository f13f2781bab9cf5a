// Adding N entries one by one to a new vault; fetching, updating and
// deleting every entry of a vault of N by id, in a shuffled order; beside
// memcpy of the records, and the array doublings that adds make.
#include "kessarin.h"

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include "families.h"
#include "fixtures.h"
#include "primitives.h"

namespace kess_bench {

namespace {

// Adds the records of slots 0 .. n - 1 to a new vault; the seconds of the
// adds alone, or a negative value when one fails.
double add_records(size_t n) {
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
}

Run add_once(size_t n) {
  return [n](Side&) { return add_records(n); };
}

void op_add(benchmark::State& state) {
  run_timed(state, add_once(static_cast<size_t>(state.range(0))));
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

// Calls |call| on every entry of store_vault(n) in a shuffled order, with
// the slot and id of each; |restore| runs untimed after each pass. The
// benchmark fails when a call returns anything but KESS_OK.
template <typename Call>
void every_entry(benchmark::State& state, const char* failed, Call call,
                 const std::function<bool(kess_vault*)>& restore = nullptr) {
  kess_vault* vault = store_vault_or_skip(state);
  if (vault == nullptr) {
    return;
  }
  const Order& order = shuffled(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    bool ok = true;
    for (size_t i = 0; i < order.slots.size(); ++i) {
      ok = call(vault, order.slots[i], order.ids[i].c_str()) == KESS_OK && ok;
    }
    benchmark::ClobberMemory();
    if (ok && restore) {
      state.PauseTiming();
      ok = restore(vault);
      state.ResumeTiming();
    }
    if (!ok) {
      state.SkipWithError(failed);
      break;
    }
  }
}

void op_get(benchmark::State& state) {
  std::unique_ptr<kess_entry> out(new kess_entry);
  every_entry(state, "get failed",
              [&out](kess_vault* vault, size_t, const char* id) {
                return kess_vault_get_entry(vault, id, out.get());
              });
}

void op_update(benchmark::State& state) {
  every_entry(state, "update failed",
              [](kess_vault* vault, size_t slot, const char*) {
                return kess_vault_update_entry(vault, &record(slot));
              });
}

void op_delete(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  every_entry(
      state, "delete failed",
      [](kess_vault* vault, size_t, const char* id) {
        return kess_vault_delete_entry(vault, id);
      },
      // Back to slots 0 .. n - 1 in order, for this and the other benchmarks.
      [n](kess_vault* vault) {
        for (size_t k = 0; k < n; ++k) {
          if (kess_vault_add_entry(vault, &record(k)) != KESS_OK) {
            return false;
          }
        }
        return true;
      });
}

void pair_add(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // The target is for a vault as large as a file can hold.
  const bool limit = n == KESS_MAX_SAVED_ENTRIES;
  // "mapped" has no target: it shows what faulting in new memory costs on
  // the machine, the part of an add that no code of the library can avoid.
  const Run adds = add_once(n);
  const Run primed = [adds, n](Side& side) {
    prime_fresh_memory(n * kRecord);
    return adds(side);
  };
  paired(state, "add one by one", primed,
         {{"memcpy", {copy_step(n)}, limit ? 2.0 : 0},
          {"fresh", {copy_fresh_step(n)}, limit ? 3.0 : 0},
          {"mapped", {copy_fresh_mapped_step(n)}, 0}});
}

// The first add after opening the file of n entries, whose array has
// exactly n slots, so that the add doubles it; then, in the same
// iteration, a second add into the room the first made. The open and the
// close are not timed.
void pair_add_after_open(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string path = vault_file_or_skip(state);
  if (path.empty()) {
    return;
  }
  auto room_seconds = std::make_shared<double>(0);
  Run op = [path, n, room_seconds](Side&) {
    kess_vault* vault = nullptr;
    if (kess_vault_open(kPassword, path.c_str(), &vault) != KESS_OK) {
      return -1.0;
    }
    double start = now_seconds();
    bool ok = kess_vault_add_entry(vault, &record(n)) == KESS_OK;
    double first = now_seconds() - start;
    start = now_seconds();
    ok = kess_vault_add_entry(vault, &record(n + 1)) == KESS_OK && ok;
    *room_seconds = now_seconds() - start;
    kess_vault_close(vault);
    return ok ? first : -1.0;
  };
  Step room = {"add_room", "one add into a vault with room",
               [room_seconds](Side&) { return *room_seconds; }};
  paired(state, "first add after open", op,
         {{"limit", {fixed_step("ms", "1 ms", 1e-3)}, 1.0},
          {"room", {room}, 10.0}});
}

}  // namespace

void register_entries(const Registry& registry) {
  registry.add("op/add", kFillSizes, Clock::kManual, op_add,
               "add one by one; vs memcpy; vs memcpy_fresh");
  registry.add("prim/growth", kFillSizes, Clock::kManual, prim_growth,
               "add: its array doublings; vs memcpy");
  registry.add("op/get", kStoreSizes, Clock::kReal, op_get,
               "get every entry by id; vs memcpy; linear in N");
  registry.add("op/update", kStoreSizes, Clock::kReal, op_update,
               "update every entry; vs memcpy; linear in N");
  registry.add("op/delete", kStoreSizes, Clock::kReal, op_delete,
               "delete every entry; vs memcpy; linear in N");
  registry.add("pair/add", {1000, KESS_MAX_SAVED_ENTRIES}, Clock::kManual,
               pair_add, "");
  registry.add("pair/add_after_open", {10000}, Clock::kManual,
               pair_add_after_open, "", 10);
}

}  // namespace kess_bench
