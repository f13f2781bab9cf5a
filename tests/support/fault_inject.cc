// The --wrap shims behind fault_inject.h: call counting, the one failing
// call, the check of freed blocks and the heap counters.
#include "fault_inject.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

// The real functions, as --wrap names them, and the wrappers themselves.
extern "C" {
// With --wrap, the linker sends calls of malloc to __wrap_malloc and resolves __real_malloc to the
// library's function. The wrappers must therefore call the __real_ names; a plain malloc in here
// would lead back to the wrapper.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
void __real_free(void* p);
void* __real_mmap(void* addr, size_t length, int prot, int flags, int fd,
                  off_t offset);
void* __real_mremap(void* old_address, size_t old_size, size_t new_size,
                    int flags, ...);
int __real_munmap(void* addr, size_t length);
int __real_mprotect(void* addr, size_t length, int prot);
int __real_posix_memalign(void** out, size_t alignment, size_t size);
int __real_RAND_bytes(unsigned char* buf, int num);
int __real_RAND_poll(void);
int __real_PKCS5_PBKDF2_HMAC(const char* pass, int passlen,
                             const unsigned char* salt, int saltlen, int iter,
                             const EVP_MD* digest, int keylen,
                             unsigned char* out);
EVP_CIPHER_CTX* __real_EVP_CIPHER_CTX_new(void);
int __real_EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type,
                              ENGINE* impl, const unsigned char* key,
                              const unsigned char* iv);
int __real_EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                             const unsigned char* in, int inl);
int __real_EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out,
                               int* outl);
int __real_EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type,
                              ENGINE* impl, const unsigned char* key,
                              const unsigned char* iv);
int __real_EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                             const unsigned char* in, int inl);
int __real_EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out,
                               int* outl);
int __real_EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg,
                               void* ptr);
int __real_fsync(int fd);

void* __wrap_malloc(size_t size);
void* __wrap_calloc(size_t count, size_t size);
void* __wrap_realloc(void* p, size_t size);
void __wrap_free(void* p);
void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd,
                  off_t offset);
void* __wrap_mremap(void* old_address, size_t old_size, size_t new_size,
                    int flags, ...);
int __wrap_munmap(void* addr, size_t length);
int __wrap_mprotect(void* addr, size_t length, int prot);
int __wrap_posix_memalign(void** out, size_t alignment, size_t size);
int __wrap_RAND_bytes(unsigned char* buf, int num);
int __wrap_RAND_poll(void);
int __wrap_PKCS5_PBKDF2_HMAC(const char* pass, int passlen,
                             const unsigned char* salt, int saltlen, int iter,
                             const EVP_MD* digest, int keylen,
                             unsigned char* out);
EVP_CIPHER_CTX* __wrap_EVP_CIPHER_CTX_new(void);
int __wrap_EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type,
                              ENGINE* impl, const unsigned char* key,
                              const unsigned char* iv);
int __wrap_EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                             const unsigned char* in, int inl);
int __wrap_EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out,
                               int* outl);
int __wrap_EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type,
                              ENGINE* impl, const unsigned char* key,
                              const unsigned char* iv);
int __wrap_EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                             const unsigned char* in, int inl);
int __wrap_EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out,
                               int* outl);
int __wrap_EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg,
                               void* ptr);
int __wrap_fsync(int fd);
}  // extern "C"

namespace kess_test::fault {

namespace {

// Constant-initialised, so the wrappers work before any constructor runs:
// static initialisers elsewhere allocate too.
struct State {
  // True between start and stop. Outside a session no call is counted by family, refused or
  // checked.
  bool active;
  Plan plan;
  Session session;
  // Usable bytes now held, kept up to date outside sessions too. Signed, like the changes added to
  // it.
  long long live;
  // The highest value of live since the start of the process or the last reset_heap_peak.
  long long peak;
};
// constinit makes the build fail if this ever needs code to run at startup.
constinit State g_state{};

// Counts a call of |family| and tells whether it is the one to fail.
bool fail_now(Family family) {
  if (!g_state.active) {
    return false;
  }
  // Each family has its own count, and the increment comes first, so the first call is number 1.
  // Calls are counted for families the plan does not target as well.
  unsigned long n = ++g_state.session.calls[static_cast<size_t>(family)];
  const Plan& plan = g_state.plan;
  // A fail_call of 0 refuses nothing, which leaves a session that just counts and checks. With
  // fail_call 2, the second call fails; with keep_failing set, the third and later ones fail too.
  if (plan.fail_call != 0 && plan.family == family &&
      (n == plan.fail_call || (plan.keep_failing && n > plan.fail_call))) {
    g_state.session.injected = true;
    return true;
  }
  return false;
}

void count_mapped(long long change) {
  if (g_state.active) {
    g_state.session.mapped_change += change;
  }
}

void count_heap(long long change) {
  // live and peak follow every change, while heap_change covers the session alone. It goes
  // negative when a session frees blocks that were allocated before it began.
  g_state.live += change;
  if (g_state.live > g_state.peak) {
    g_state.peak = g_state.live;
  }
  if (g_state.active) {
    g_state.session.heap_change += change;
  }
}

// Takes a block just handed out for |requested| bytes into the counters and
// zeroes its slack, so that the free check may read it to its usable end.
void adopt(void* p, size_t requested) {
  // Counts the usable size, not the requested one, because that is all a later free can find out;
  // a block's allocation and free then cancel exactly. If 10 bytes were asked for and 24 are
  // usable, the last 14 are zeroed, since the program has no reason to wipe bytes it never asked
  // for.
  size_t usable = malloc_usable_size(p);
  if (usable > requested) {
    memset(static_cast<unsigned char*>(p) + requested, 0, usable - requested);
  }
  count_heap(static_cast<long long>(usable));
}

// Has to run while the block is still allocated, because it reads every byte up to the first
// nonzero one and may then search the whole block.
void check_freed(const void* p, size_t size) {
  Session& session = g_state.session;
  const auto* bytes = static_cast<const unsigned char*>(p);
  FreedBlock block{reinterpret_cast<uintptr_t>(p), size, kClean, false};
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) {
      // The offset of the first nonzero byte: a block that begins 0, 0, 5 gives 2. One that stays
      // at kClean is not searched for secrets.
      block.first_nonzero = i;
      break;
    }
  }
  if (block.first_nonzero != kClean) {
    for (std::string_view secret : g_state.plan.secrets) {
      // An empty secret would match in any block, so it is skipped.
      if (!secret.empty() &&
          memmem(p, size, secret.data(), secret.size()) != nullptr) {
        block.holds_secret = true;
      }
    }
  }
  // Details are kept for the first kMaxFreed blocks, but the count goes on, so freed_count can be
  // larger than the number of records. Code that walks the records has to limit itself to the
  // smaller of the two.
  if (session.freed_count < kMaxFreed) {
    session.freed[session.freed_count] = block;
  }
  ++session.freed_count;
}

// The readable bytes of the pages in [|addr|, |addr| + |length|), from
// /proc/self/maps: all of them, and those of the readable run that starts
// at |addr|. Read with plain system calls into a buffer on the stack, so
// that nothing here allocates.
struct Readable {
  size_t total;
  size_t prefix;
};
Readable readable(const void* addr, size_t length) {
  Readable found{0, 0};
  const auto start = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t end = start + length;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  // If the map cannot be read, both lengths are zero: munmap then checks nothing, and the heap
  // count does not change.
  if (fd < 0) {
    return found;
  }
  char buffer[4096];
  size_t held = 0;
  bool in_prefix = true;
  uintptr_t prefix_end = start;
  for (;;) {
    // Reads in behind the unfinished line kept from the last round, since a read can end in the
    // middle of a line.
    ssize_t got = read(fd, buffer + held, sizeof buffer - held);
    if (got <= 0) {
      break;
    }
    held += static_cast<size_t>(got);
    size_t line = 0;
    for (size_t i = 0; i < held; ++i) {
      if (buffer[i] != '\n') {
        continue;
      }
      // Ends the line here, so that the parsing below cannot run into the next one.
      buffer[i] = '\0';
      char* text = buffer + line;
      char* rest = nullptr;
      // A line starts like "1000-3000 r--p", with hexadecimal addresses. The first strtoul stops
      // at the dash, the second at the space, and the character after that space tells whether the
      // pages can be read.
      const uintptr_t from = strtoul(text, &rest, 16);
      const uintptr_t to = strtoul(rest + 1, &rest, 16);
      const bool read_ok = rest[0] == ' ' && rest[1] == 'r';
      // Cuts the mapping down to the range asked for. For the range 2000 to 5000 (hex), the
      // mapping 1000-3000 gives low 2000 and high 3000, which adds 1000. A mapping outside the
      // range gives low >= high and adds nothing.
      const uintptr_t low = from > start ? from : start;
      const uintptr_t high = to < end ? to : end;
      if (read_ok && low < high) {
        found.total += high - low;
        // Neighbouring readable mappings join into one run, even if their other permissions
        // differ. This relies on the kernel listing mappings in address order.
        if (in_prefix && low == prefix_end) {
          prefix_end = high;
        }
      }
      // A gap or an unreadable part ends the run for good, though later readable parts still add
      // to the total. If the range 1000 to 5000 is readable at 1000-2000 and 3000-4000 (hex), the
      // total is 2000 and the prefix 1000.
      if (low > prefix_end || (!read_ok && low < high)) {
        in_prefix = false;
      }
      line = i + 1;
    }
    // Moves the unfinished last line to the front, where the next read completes it.
    memmove(buffer, buffer + line, held - line);
    held -= line;
  }
  close(fd);
  found.prefix = prefix_end - start;
  return found;
}

}  // namespace

const FreedBlock* Session::find(const void* address) const {
  // freed_count may exceed the number of records kept, so the walk stops at kMaxFreed.
  size_t n = freed_count < kMaxFreed ? freed_count : kMaxFreed;
  for (size_t i = 0; i < n; ++i) {
    // Returns the first record with this address. The allocator may reuse an address, so a later
    // block freed at the same place is not the one found.
    if (freed[i].address == reinterpret_cast<uintptr_t>(address)) {
      return &freed[i];
    }
  }
  return nullptr;
}

// Covers the recorded blocks only; those past kMaxFreed are in freed_count but not in this sum.
size_t Session::dirty_count() const {
  size_t n = freed_count < kMaxFreed ? freed_count : kMaxFreed;
  size_t dirty = 0;
  for (size_t i = 0; i < n; ++i) {
    dirty += freed[i].first_nonzero != kClean ? 1 : 0;
  }
  return dirty;
}

size_t Session::secret_count() const {
  size_t n = freed_count < kMaxFreed ? freed_count : kMaxFreed;
  size_t holding = 0;
  for (size_t i = 0; i < n; ++i) {
    holding += freed[i].holds_secret ? 1 : 0;
  }
  return holding;
}

// Sets active last, so no call is counted against a half-prepared session. live and peak carry on
// unchanged.
void start(const Plan& plan) {
  g_state.plan = plan;
  g_state.session = Session{};
  g_state.active = true;
}

Session stop() {
  // Cleared first, so that nothing done from here on enters the session being returned.
  g_state.active = false;
  g_state.plan = Plan{};
  return g_state.session;
}

HeapUse heap_use() { return HeapUse{g_state.live, g_state.peak}; }

// Drops the peak to what is held now, so that a later heap_use shows the peak of the work in
// between.
void reset_heap_peak() { g_state.peak = g_state.live; }

}  // namespace kess_test::fault

namespace fault = kess_test::fault;
using fault::Family;

extern "C" {

void* __wrap_malloc(size_t size) {
  // Decides before the real call, so a refused allocation takes no memory. malloc, calloc,
  // realloc, posix_memalign, mmap, mprotect and mremap share one count: a malloc followed by an
  // mmap are calls 1 and 2.
  if (fault::fail_now(Family::kAlloc)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = __real_malloc(size);
  if (p != nullptr) {
    fault::adopt(p, size);
  }
  return p;
}

void* __wrap_calloc(size_t count, size_t size) {
  if (fault::fail_now(Family::kAlloc)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = __real_calloc(count, size);
  if (p != nullptr) {
    // calloc returned a block, so the product did not overflow.
    fault::adopt(p, count * size);
  }
  return p;
}

void* __wrap_realloc(void* p, size_t size) {
  // A refused realloc leaves p allocated and unchanged, as the real one does when it fails.
  if (fault::fail_now(Family::kAlloc)) {
    errno = ENOMEM;
    return nullptr;
  }
  // Has to be read before the real call, after which p may no longer be a valid block.
  long long old_size = p != nullptr ? malloc_usable_size(p) : 0;
  void* q = __real_realloc(p, size);
  if (q != nullptr) {
    // The old size goes out before the new one comes in, so peak does not count both. Growing from
    // 100 to 200 usable bytes raises live by 100.
    fault::count_heap(-old_size);
    fault::adopt(q, size);
  } else if (size == 0 && p != nullptr) {
    fault::count_heap(-old_size);  // realloc(p, 0) freed p
  }
  return q;
}

void __wrap_free(void* p) {
  if (p != nullptr) {
    // Size and content are both taken before the real free. A null pointer is passed on but
    // neither counted nor recorded.
    size_t size = malloc_usable_size(p);
    if (fault::g_state.active && fault::g_state.plan.check_frees) {
      fault::check_freed(p, size);
    }
    fault::count_heap(-static_cast<long long>(size));
  }
  __real_free(p);
}

// Mappings count as heap by the length of their readable pages, as the
// kernel gives them: address space held with PROT_NONE counts once
// mprotect opens it, and only what is readable is read when it is
// unmapped.
static long long page_rounded(size_t length) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with pages of 4096 bytes, 5000 becomes 8192, while 4096 and 0 stay
  // as they are.
  return static_cast<long long>((length + page - 1) / page * page);
}

void* __wrap_mmap(void* addr, size_t length, int prot, int flags, int fd,
                  off_t offset) {
  if (fault::fail_now(Family::kAlloc)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* p = __real_mmap(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED) {
    // Every new mapping counts as mapped, but as heap only if it can be read at once. The rest
    // joins the heap count when __wrap_mprotect makes it readable.
    fault::count_mapped(page_rounded(length));
    if ((prot & PROT_READ) != 0) {
      fault::count_heap(page_rounded(length));
    }
  }
  return p;
}

int __wrap_mprotect(void* addr, size_t length, int prot) {
  if (fault::fail_now(Family::kAlloc)) {
    errno = ENOMEM;
    return -1;
  }
  // Measured before and after, because the range may already be partly readable. Opening four
  // PROT_NONE pages adds four pages, while going from read-write to read-only adds nothing.
  const size_t before = fault::readable(addr, length).total;
  int result = __real_mprotect(addr, length, prot);
  if (result == 0) {
    fault::count_heap(
        static_cast<long long>(fault::readable(addr, length).total) -
        static_cast<long long>(before));
  }
  return result;
}

int __wrap_posix_memalign(void** out, size_t alignment, size_t size) {
  if (fault::fail_now(Family::kAlloc)) {
    // posix_memalign reports its error as the return value, and a refused call leaves *out
    // untouched.
    return ENOMEM;
  }
  int result = __real_posix_memalign(out, alignment, size);
  if (result == 0) {
    fault::adopt(*out, size);
  }
  return result;
}

void* __wrap_mremap(void* old_address, size_t old_size, size_t new_size,
                    int flags, ...) {
  void* new_address = nullptr;
  // The fifth argument is passed only along with MREMAP_FIXED; reading it without that flag would
  // be undefined. In other cases null is handed on and not used.
  if ((flags & MREMAP_FIXED) != 0) {
    va_list args;
    va_start(args, flags);
    new_address = va_arg(args, void*);
    va_end(args);
  }
  if (fault::fail_now(Family::kAlloc)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* p = __real_mremap(old_address, old_size, new_size, flags, new_address);
  if (p != MAP_FAILED) {
    // The difference may be negative: shrinking from five pages to two takes three off both
    // counts.
    fault::count_mapped(page_rounded(new_size) - page_rounded(old_size));
    fault::count_heap(page_rounded(new_size) - page_rounded(old_size));
  }
  return p;
}

int __wrap_munmap(void* addr, size_t length) {
  // Has to be measured while the range is still mapped; held.total is needed again after the real
  // call.
  const fault::Readable held = fault::readable(addr, length);
  // Address space that held nothing readable frees no block.
  if (fault::g_state.active && fault::g_state.plan.check_frees &&
      held.prefix != 0) {
    // Checks only the readable run at the start, since touching an unreadable page beyond it would
    // crash the test.
    fault::check_freed(addr, held.prefix);
  }
  int result = __real_munmap(addr, length);
  if (result == 0) {
    fault::count_mapped(-page_rounded(length));
    fault::count_heap(-static_cast<long long>(held.total));
  }
  return result;
}

int __wrap_RAND_bytes(unsigned char* buf, int num) {
  // A refused call still fills buf, so the caller is told of a failure while its buffer holds new
  // bytes.
  if (fault::fail_now(Family::kRand)) {
    (void)__real_RAND_bytes(buf, num);
    return 0;
  }
  return __real_RAND_bytes(buf, num);
}

int __wrap_RAND_poll(void) {
  if (fault::fail_now(Family::kRand)) {
    (void)__real_RAND_poll();
    return 0;
  }
  return __real_RAND_poll();
}

int __wrap_PKCS5_PBKDF2_HMAC(const char* pass, int passlen,
                             const unsigned char* salt, int saltlen, int iter,
                             const EVP_MD* digest, int keylen,
                             unsigned char* out) {
  int ok = __real_PKCS5_PBKDF2_HMAC(pass, passlen, salt, saltlen, iter, digest,
                                    keylen, out);
  // The key is derived first and the failure reported afterwards, so out holds real key bytes that
  // the caller has to deal with on its error path.
  return fault::fail_now(Family::kKdf) ? 0 : ok;
}

EVP_CIPHER_CTX* __wrap_EVP_CIPHER_CTX_new(void) {
  // Refused before the real call, because a context that was made but not returned could not be
  // freed by anyone.
  if (fault::fail_now(Family::kCipher)) {
    return nullptr;
  }
  return __real_EVP_CIPHER_CTX_new();
}

int __wrap_EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type,
                              ENGINE* impl, const unsigned char* key,
                              const unsigned char* iv) {
  int ok = __real_EVP_EncryptInit_ex(ctx, type, impl, key, iv);
  // The cipher wrappers below work like this one: the real call runs first, then 0 is reported if
  // it is this call's turn. Creating a context, init, update, final and ctrl share one count in
  // the order they are called, so a plan can name any step of an encryption or decryption.
  return fault::fail_now(Family::kCipher) ? 0 : ok;
}

int __wrap_EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                             const unsigned char* in, int inl) {
  int ok = __real_EVP_EncryptUpdate(ctx, out, outl, in, inl);
  return fault::fail_now(Family::kCipher) ? 0 : ok;
}

int __wrap_EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out,
                               int* outl) {
  int ok = __real_EVP_EncryptFinal_ex(ctx, out, outl);
  return fault::fail_now(Family::kCipher) ? 0 : ok;
}

int __wrap_EVP_DecryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type,
                              ENGINE* impl, const unsigned char* key,
                              const unsigned char* iv) {
  int ok = __real_EVP_DecryptInit_ex(ctx, type, impl, key, iv);
  return fault::fail_now(Family::kCipher) ? 0 : ok;
}

int __wrap_EVP_DecryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl,
                             const unsigned char* in, int inl) {
  int ok = __real_EVP_DecryptUpdate(ctx, out, outl, in, inl);
  // When this is refused, out already holds decrypted data and outl its length, although the
  // caller sees a failure.
  return fault::fail_now(Family::kCipher) ? 0 : ok;
}

int __wrap_EVP_DecryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out,
                               int* outl) {
  int ok = __real_EVP_DecryptFinal_ex(ctx, out, outl);
  // A refused call looks to the caller like a decryption whose final check failed, since the real
  // function returns 0 for that as well.
  return fault::fail_now(Family::kCipher) ? 0 : ok;
}

int __wrap_EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg,
                               void* ptr) {
  int ok = __real_EVP_CIPHER_CTX_ctrl(ctx, type, arg, ptr);
  return fault::fail_now(Family::kCipher) ? 0 : ok;
}

}  // extern "C"

// Defined outside the extern "C" block, but keeps C linkage from its declaration above, which the
// linker needs to find it by this name.
int __wrap_fsync(int fd) {
  if (fault::fail_now(Family::kSync)) {
    // SIGKILL cannot be caught, so the process ends here without the sync and without running any
    // cleanup.
    if (fault::g_state.plan.kill) {
      raise(SIGKILL);
    }
    // The plan chooses the error the caller sees. The real fsync is not called in this case.
    errno = fault::g_state.plan.sync_error;
    return -1;
  }
  return __real_fsync(fd);
}
