// Fault injection for the tests, done at link time.
//
// Every test binary is linked with --wrap for the allocator, the random
// generator, the key derivation and the cipher calls of the library (the
// list is KESS_WRAPPED_SYMBOLS in tests/CMakeLists.txt). Each reference from
// an object linked into the binary, the library's, the tests' and
// GoogleTest's alike, then goes to __wrap_X in fault_inject.cc, which calls
// the real X unless a session says otherwise. The library has no hook and no
// global of its own for this; the shared object is never wrapped.
//
// A session, from start() to stop(), counts the calls of each family from
// zero. When its plan names a family and a call number N, the Nth call of
// that family fails, once, or with keep_failing every call from the Nth on,
// as when memory stays short:
//  - calloc, malloc and realloc return null (realloc keeps the old block),
//    posix_memalign returns ENOMEM; mmap and mremap return MAP_FAILED
//    (mremap keeps the old mapping), mprotect returns -1 with ENOMEM (the
//    pages keep their protection), as a commit limit makes it when it
//    opens reserved address space;
//  - EVP_CIPHER_CTX_new returns null;
//  - fsync returns -1 with errno set to the plan's sync_error, without
//    syncing, or, when the plan says kill, the process kills itself with
//    SIGKILL at that call: a save interrupted at a chosen step;
//  - RAND_bytes, RAND_poll, PKCS5_PBKDF2_HMAC and the other cipher calls
//    first make the real call, so that their outputs hold what a call that
//    fails part-way may leave (random bytes, a key, plaintext), and then
//    return 0. Code under test has to wipe those outputs like any secret.
// So the loop
//
//   for (unsigned long n = 1;; ++n) {
//     fault::start(fault::Family::kAlloc, n);
//     kess_status status = operation();
//     fault::Session session = fault::stop();
//     if (!session.injected) break;  // the operation made fewer than n
//     ... check status and state ...
//   }
//
// fails each allocation of the operation in turn. Start a session right
// before the call under test and stop it right after, before any assertion,
// so that GoogleTest's own allocations never fail.
//
// A plan may also check frees: every block freed during the session is read
// whole (malloc_usable_size bytes; for munmap, the readable pages from the
// start of the range, and nothing when there are none) before it is
// released, and the session
// records its size, the offset of its first non-zero byte and whether it
// holds one of the plan's secrets. Allocations made through the wrappers
// have the slack after the requested size zeroed, so a wiped block reads as
// zero to its last usable byte. Blocks that realloc moves are not checked.
//
// Outside a session the wrappers pass every call through unchanged. The
// state is the test binary's; one thread only.
#ifndef KESSARIN_TESTS_SUPPORT_FAULT_INJECT_H_
#define KESSARIN_TESTS_SUPPORT_FAULT_INJECT_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kess_test::fault {

enum class Family {
  kAlloc,   // calloc, malloc, realloc, posix_memalign, mmap, mremap,
            // mprotect
  kRand,    // RAND_bytes, RAND_poll
  kKdf,     // PKCS5_PBKDF2_HMAC
  kCipher,  // EVP_CIPHER_CTX_new, EVP_{En,De}crypt{Init_ex,Update,Final_ex},
            // EVP_CIPHER_CTX_ctrl
  kSync,    // fsync
};
inline constexpr size_t kFamilies = 5;

// first_nonzero of a block whose every byte is zero.
inline constexpr size_t kClean = SIZE_MAX;
// The most freed blocks a session describes; freed_count goes on counting.
inline constexpr size_t kMaxFreed = 64;

struct Plan {
  Family family = Family::kAlloc;
  unsigned long fail_call = 0;  // 1-based; 0 fails nothing
  bool keep_failing = false;    // the family's later calls fail too
  int sync_error = 5;           // EIO: the errno of a failing fsync
  bool kill = false;            // a failing fsync kills the process instead
  bool check_frees = false;
  // Byte strings that no freed block may hold (empty ones are ignored). They
  // are read at each free, so they must outlive the session.
  std::array<std::string_view, 4> secrets = {};
};

struct FreedBlock {
  uintptr_t address;  // for comparison only: the block is gone
  size_t size;        // usable size
  size_t first_nonzero;
  bool holds_secret;
};

struct Session {
  bool injected = false;
  std::array<unsigned long, kFamilies> calls = {};
  // Bytes allocated minus bytes freed through the wrappers, as usable sizes
  // (mappings by their readable pages): 0 after a call that leaves nothing
  // allocated.
  long long heap_change = 0;
  // Address space mapped minus address space unmapped through the
  // wrappers, readable or not: 0 after a call that leaves no mapping and no
  // reservation behind.
  long long mapped_change = 0;
  size_t freed_count = 0;
  std::array<FreedBlock, kMaxFreed> freed = {};

  unsigned long calls_of(Family family) const {
    return calls[static_cast<size_t>(family)];
  }
  // The freed block that started at |address|, or null.
  const FreedBlock* find(const void* address) const;
  // Freed blocks with a non-zero byte, and those holding a secret.
  size_t dirty_count() const;
  size_t secret_count() const;
};

void start(const Plan& plan);
inline void start(Family family, unsigned long fail_call) {
  Plan plan;
  plan.family = family;
  plan.fail_call = fail_call;
  start(plan);
}
inline void start_checking_frees() {
  Plan plan;
  plan.check_frees = true;
  start(plan);
}
Session stop();

// Heap bytes in use, as usable sizes, counted by the wrappers over the whole
// process, and the highest count since the last reset_heap_peak(). Blocks
// that the wrappers did not hand out but free releases make the count lower
// than the truth; compare values, not absolutes.
struct HeapUse {
  long long live;
  long long peak;
};
HeapUse heap_use();
void reset_heap_peak();

// A plan that fails call |call| of |family| and checks every freed block.
inline Plan failing(Family family, unsigned long call) {
  Plan plan;
  plan.family = family;
  plan.fail_call = call;
  plan.check_frees = true;
  return plan;
}

// The loop above: runs |call| with call 1, 2, ... of the plan's family
// failing, until a run makes fewer calls than that. |check| sees the status
// and session of every run, the last one, with nothing failed, included.
// Returns how many runs had a failure.
template <class Call, class Check>
unsigned long fail_each(Plan plan, Call call, Check check) {
  unsigned long failures = 0;
  for (plan.fail_call = 1; plan.fail_call <= 1000; ++plan.fail_call) {
    SCOPED_TRACE("call " + std::to_string(plan.fail_call));
    start(plan);
    auto status = call();
    Session session = stop();
    check(status, session);
    if (!session.injected) {
      return failures;
    }
    ++failures;
  }
  ADD_FAILURE() << "a failure was injected at every call";
  return failures;
}

}  // namespace kess_test::fault

#endif  // KESSARIN_TESTS_SUPPORT_FAULT_INJECT_H_
