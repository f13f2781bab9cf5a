// The fault injector itself: it fails only the chosen call, reads every
// block freed during a session, and counts the heap's peak.
#include "fault_inject.h"

#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

namespace {

namespace fault = kess_test::fault;
using fault::Family;

// Keeps the compiler from dropping an allocation whose result looks unused.
void escape(void* p) { asm volatile("" : : "r"(p) : "memory"); }

TEST(FaultInjectTest, FailsOnlyTheChosenCallAndReadsFreedBlocks) {
  static const char kSecret[] = "hunter2";
  fault::Plan plan = fault::failing(Family::kAlloc, 2);
  plan.secrets[0] = kSecret;
  fault::start(plan);
  auto* first = static_cast<unsigned char*>(malloc(17));
  void* second = calloc(4, 4);
  auto* third = static_cast<unsigned char*>(malloc(40));
  unsigned char bytes[8];
  int rand_ok = RAND_bytes(bytes, sizeof bytes);
  escape(second);
  if (first != nullptr && third != nullptr) {
    memset(first, 0, 17);
    memset(third, 0, 40);
    memcpy(third + 5, kSecret, sizeof kSecret - 1);
    escape(first);
    escape(third);
  }
  free(first);
  free(third);
  fault::Session session = fault::stop();

  EXPECT_TRUE(session.injected);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(rand_ok, 1);
  EXPECT_EQ(session.calls_of(Family::kAlloc), 3u);
  EXPECT_EQ(session.calls_of(Family::kRand), 1u);
  EXPECT_EQ(session.heap_change, 0);
  ASSERT_EQ(session.freed_count, 2u);
  // A zeroed block reads as zero to its usable end, slack included.
  EXPECT_EQ(session.freed[0].first_nonzero, fault::kClean);
  EXPECT_FALSE(session.freed[0].holds_secret);
  EXPECT_EQ(session.freed[1].first_nonzero, 5u);
  EXPECT_TRUE(session.freed[1].holds_secret);
  EXPECT_EQ(session.dirty_count(), 1u);
}

TEST(FaultInjectTest, CountsHeapPeak) {
  fault::reset_heap_peak();
  const fault::HeapUse before = fault::heap_use();
  void* block = malloc(1 << 20);
  escape(block);
  free(block);
  const fault::HeapUse after = fault::heap_use();
  EXPECT_GE(after.peak - before.live, 1 << 20);
  EXPECT_EQ(after.live, before.live);
}

}  // namespace
