#include "base/memory_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace velmora::base {
namespace {

long residentKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A block of `n` bytes, written so that it is resident and kept by the
// compiler.
char* touched(size_t n) {
  char* p = new char[n];
  std::fill_n(p, n, 'x');
  asm volatile("" : : "g"(p) : "memory");
  return p;
}

// 64 MiB in blocks below malloc's mapping threshold, freed on another
// thread (in its own arena) except one block that pins the arena's top:
// malloc keeps all of it until it is told to give it back, and gives it
// back once the freed sizes told reach the threshold.
TEST(ReleaseFreedMemoryTest, GivesFreedBlocksBackOnceEnoughWasTold) {
  if (!testing::kFiguresHold) GTEST_SKIP() << "a sanitizer's allocator stands in for malloc";
  constexpr size_t kBlock = 64 << 10, kBlocks = 1024;
  long before = 0, freed = 0;
  std::thread([&] {
    std::vector<char*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(touched(kBlock));
    }
    char* pin = new char[64];
    before = residentKB();
    for (char* b : blocks) delete[] b;
    freed = residentKB();
    EXPECT_FALSE(ReleaseFreedMemory(kReleaseFreedThreshold / 2));
    EXPECT_GT(residentKB(), before - 16 * 1024) << "malloc gave the blocks back by itself";
    EXPECT_TRUE(ReleaseFreedMemory(kReleaseFreedThreshold / 2));
    EXPECT_LT(residentKB(), freed - 48 * 1024);
    EXPECT_FALSE(ReleaseFreedMemory(1)) << "the sum starts again after a release";
    delete[] pin;
  }).join();
}

// Set up, a large block goes back to the system as it is freed, also after
// a larger one was freed, which left to malloc raises its bound so that
// later large blocks stay in its heap.
TEST(ReleaseFreedMemoryTest, LargeBlocksGoBackAsTheyAreFreedOnceSetUp) {
  if (!testing::kFiguresHold) GTEST_SKIP() << "a sanitizer's allocator stands in for malloc";
  SetUpMemoryRelease();
  std::thread([] {
    delete[] touched(24 << 20);
    char* pin = touched(64);
    const long before = residentKB();
    char* block = touched(4 << 20);
    EXPECT_GT(residentKB(), before + 3 * 1024);
    delete[] block;
    EXPECT_LT(residentKB(), before + 1024) << "the freed block stayed resident";
    delete[] pin;
  }).join();
}

}  // namespace
}  // namespace velmora::base
