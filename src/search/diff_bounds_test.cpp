// The diff's memory is bounded by what its output can show, whatever the size
// of the texts. Measured by counting what goes through operator new in this
// test binary.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "search/diff.h"
#include "testing/counted_heap.h"

namespace lumivar {
namespace {

using testutil::peakDuring;

TEST(DiffBounds, HugeTextsThatDifferEverywhereTakeLittleMemory) {
  // A million short lines a side, every one different: the output shows about
  // 100,000 of them, and that is what the diff may hold.
  std::string a, b;
  for (int i = 0; i < 1000000; ++i) {
    a += std::to_string(2 * i) + "\n";
    b += std::to_string(2 * i + 1) + "\n";
  }
  DiffText d;
  const size_t peak = peakDuring([&] { d = UnifiedDiff("/big.txt", a, b); });
  EXPECT_TRUE(d.truncated);
  EXPECT_LE(d.text.size(), kDiffOutputLimit);
  // The cut hunk still counts every line it covers.
  EXPECT_EQ(d.text.substr(0, d.text.find('\n', d.text.find("@@")) + 1),
            "--- a/big.txt\n+++ b/big.txt\n@@ -1,1000000 +1,1000000 @@\n");
  EXPECT_LT(peak, size_t{32} << 20) << "peak " << (peak >> 20) << " MiB";
}

TEST(DiffBounds, ALongUnchangedStretchIsNotKept) {
  // Two changes a million lines apart: a small diff, and the lines between
  // them are compared but never held.
  std::string a = "first\n", b = "FIRST\n";
  for (int i = 0; i < 1000000; ++i) a += "same " + std::to_string(i) + "\n";
  b += a.substr(6);
  a += "last\n";
  b += "LAST\n";
  DiffText d;
  const size_t peak = peakDuring([&] { d = UnifiedDiff("/big.txt", a, b); });
  EXPECT_FALSE(d.truncated);
  ASSERT_LT(d.text.size(), 1000u);
  EXPECT_EQ(d.text,
            "--- a/big.txt\n+++ b/big.txt\n@@ -1,4 +1,4 @@\n-first\n+FIRST\n same 0\n same 1\n"
            " same 2\n@@ -999999,4 +999999,4 @@\n same 999997\n same 999998\n same 999999\n"
            "-last\n+LAST\n");
  EXPECT_LT(peak, size_t{32} << 20) << "peak " << (peak >> 20) << " MiB";
}

}  // namespace
}  // namespace lumivar
