// Listing every entry of a vault of N, beside memcpy of the records; and
// searching it with a text that matches few entries (one in a thousand) and
// with one that matches none, beside the bare substring loop.
#include "kessarin.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "families.h"
#include "fixtures.h"
#include "primitives.h"

namespace kess_bench {

namespace {

void op_list(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault_or_skip(state);
  if (vault == nullptr) {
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

// One list, timed without the free that the caller does.
Run list_once(const kess_vault* vault, size_t n) {
  return [vault, n](Side&) {
    kess_entry* entries = nullptr;
    size_t count = 0;
    double start = now_seconds();
    kess_status status = kess_vault_get_entries(vault, &entries, &count);
    double seconds = now_seconds() - start;
    free(entries);
    return status == KESS_OK && count == n ? seconds : -1.0;
  };
}

void pair_list(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  if (kess_vault* vault = store_vault_or_skip(state)) {
    Run list = list_once(vault, n);
    Run primed = [list, n](Side& side) {
      prime_fresh_memory(n * kRecord);
      return list(side);
    };
    paired(state, "list", primed,
           {{"huge", {copy_fresh_huge_step(n)}, n == 10000 ? 1.5 : 0}});
  }
}

// One search; the number of matches as a side measurement, so that its
// counter gives it per search.
Run search_once(const kess_vault* vault, const char* query) {
  return [vault, query](Side& side) {
    kess_entry* entries = nullptr;
    size_t count = 0;
    double start = now_seconds();
    kess_status status = kess_vault_search(vault, query, &entries, &count);
    double seconds = now_seconds() - start;
    free(entries);
    side["matches"] += static_cast<double>(count);
    return status == KESS_OK ? seconds : -1.0;
  };
}

// The two searches: the family's suffix, the query, what it is.
struct Search {
  const char* family;
  const char* query;
  const char* what;
};
constexpr Search kSearches[] = {
    {"few", kFewQuery, "search, few matches"},
    {"none", kNoneQuery, "search, no match"},
};

void op_search(benchmark::State& state, const Search& search) {
  if (kess_vault* vault = store_vault_or_skip(state)) {
    run_timed(state, search_once(vault, search.query));
  }
}

void pair_search(benchmark::State& state, const Search& search) {
  const size_t n = static_cast<size_t>(state.range(0));
  kess_vault* vault = store_vault_or_skip(state);
  if (vault == nullptr) {
    return;
  }
  const std::string loop = std::string("substr_") + search.family;
  paired(state, search.what, search_once(vault, search.query),
         {{"loop",
           {substring_step(n, search.query, loop)},
           n == 10000 ? 2.0 : 0}});
}

}  // namespace

void register_list_search(const Registry& registry) {
  registry.add("op/list", kStoreSizes, Clock::kReal, op_list,
               "list; vs memcpy; vs memcpy_fresh");
  for (const Search& search : kSearches) {
    const std::string family = search.family;
    registry.add(
        "op/search_" + family, kStoreSizes, Clock::kManual,
        [&search](benchmark::State& s) { op_search(s, search); },
        std::string(search.what) + "; vs substr_" + family);
  }
  registry.add("pair/list", {10000}, Clock::kManual, pair_list, "");
  for (const Search& search : kSearches) {
    registry.add(
        "pair/search_" + std::string(search.family), kStoreSizes,
        Clock::kManual,
        [&search](benchmark::State& s) { pair_search(s, search); }, "");
  }
}

}  // namespace kess_bench
