// The frame: the worked pixels, and every fast kernel byte for byte against the straightforward
// loop over many ticks and hand-picked centre placements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blobs/blob_field.h"
#include "blobs/field_kernels.h"

namespace rn::blobs {
namespace internal {
// Names the kernel in failure messages.
void PrintTo(Kernel kernel, std::ostream* os) {
  *os << (kernel == Kernel::kAvx2 ? "Avx2" : "Portable");
}
}  // namespace internal

namespace {

using internal::Kernel;

constexpr ptrdiff_t kPitch = kFieldWidth;

std::vector<uint8_t> Frame() {
  return std::vector<uint8_t>(kFieldWidth * kFieldHeight, 0xA5);
}

std::vector<uint8_t> ReferenceFrame(const Centres& centres) {
  std::vector<uint8_t> frame = Frame();
  DrawFieldReference(centres, frame.data(), kPitch);
  return frame;
}

// Reports the first differing pixel instead of 94,604 bytes.
::testing::AssertionResult SameFrame(const std::vector<uint8_t>& expected,
                                     const std::vector<uint8_t>& actual) {
  const auto [e, a] = std::mismatch(expected.begin(), expected.end(), actual.begin());
  if (e == expected.end()) return ::testing::AssertionSuccess();
  const auto at = e - expected.begin();
  return ::testing::AssertionFailure() << "pixel (" << at % kFieldWidth << ", " << at / kFieldWidth
                                       << ") is " << int{*a} << ", expected " << int{*e};
}

TEST(DrawField, FirstTickShowsTheKnownPixels) {
  const Centres centres = ComputeCentres(1);
  const struct {
    int x, y, index;
  } pixels[] = {
      {0, 0, 249},      // sum 6
      {240, 150, 164},  // sum 91
      {352, 267, 216},  // sum 39
      {176, 134, 0},    // sum 387, saturated
      {165, 106, 0},    // centre 1 itself: distance counted as 1, term 100000
      {310, 190, 0},    // centres 4, 5 and 6 coincide here
  };
  std::vector<uint8_t> fast = Frame();
  DrawField(centres, fast.data(), kPitch);
  const std::vector<uint8_t> reference = ReferenceFrame(centres);
  for (const auto& p : pixels) {
    EXPECT_EQ(reference[p.y * kFieldWidth + p.x], p.index) << "(" << p.x << ", " << p.y << ")";
    EXPECT_EQ(fast[p.y * kFieldWidth + p.x], p.index) << "(" << p.x << ", " << p.y << ")";
  }
}

class KernelTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!internal::KernelSupported(GetParam())) GTEST_SKIP() << "not on this processor";
  }

  std::vector<uint8_t> Draw(const Centres& centres, ptrdiff_t pitch = kPitch) {
    std::vector<uint8_t> frame(pitch * kFieldHeight, 0xA5);
    internal::DrawFieldWith(GetParam(), centres, frame.data(), pitch, *table_);
    return frame;
  }

  std::unique_ptr<internal::TermTable> table_ = std::make_unique<internal::TermTable>();
};

// The one division the kernel makes, for every squared distance a pixel can have (at most
// 342^2 + 257^2 = 183013) and the table's padding beyond.
TEST_P(KernelTest, DivisionIsExactForEveryDistance) {
  constexpr int32_t kLast = 1 << 18;
  std::vector<int32_t> d(kLast + 1);
  for (int32_t i = 0; i <= kLast; ++i) d[i] = i;
  std::vector<uint8_t> terms(d.size());
  internal::SaturatedTerms(GetParam(), d.data(), terms.data(), d.size());
  for (int32_t i = 0; i <= kLast; ++i) {
    const int32_t expected = std::min(255, 100000 / std::max(1, i));
    ASSERT_EQ(terms[i], expected) << "d = " << i;
  }
}

// With the exact division above, the frame is exact for every placement in the box as long as
// every table cell a pixel can read holds its term: here all of them, for all 258 rows.
TEST_P(KernelTest, FillsEveryReadableTableCellWithItsTerm) {
  const Centres centres = {{10, 10, 310, 190, 160, 100, 10, 190, 310, 10, 200, 50}};
  ASSERT_EQ(internal::LargestRowDistance(centres), internal::kMaxDy);
  Draw(centres);
  for (int b = 0; b <= internal::kMaxDy; ++b) {
    for (int column = internal::kTableCentre - internal::kMaxDx;
         column <= internal::kTableCentre + internal::kMaxDx; ++column) {
      const int a = column - internal::kTableCentre;
      const int expected = std::min(255, 100000 / std::max(1, a * a + b * b));
      ASSERT_EQ(table_->cells[b][column], expected) << "|dx| = " << a << ", |dy| = " << b;
    }
  }
}

TEST_P(KernelTest, MatchesTheStraightforwardLoopOverManyTicks) {
  std::vector<int32_t> ticks;
  for (int32_t t = 0; t <= 400; ++t) ticks.push_back(t);  // more than one whole cycle
  const int32_t wrapping[] = {
      613566755,  613566756,  613566757,  613566758,  // 7t passes 2^32
      1073741824, 1431655766, 2147483647, -2147483647 - 1, -1,        -2,        -1000,
      -1136494,   2146347154, -568247,    -1136584,        613241954, 613242134,  // values near a
                                                                                  // half
  };
  ticks.insert(ticks.end(), std::begin(wrapping), std::end(wrapping));
  for (const int32_t t : ticks) {
    const Centres centres = ComputeCentres(t);
    ASSERT_TRUE(SameFrame(ReferenceFrame(centres), Draw(centres))) << "t = " << t;
  }
}

// Placements no tick may ever reach but the box allows: every corner, all six centres on one
// point, and centres side by side, to reach the far ends of the table.
TEST_P(KernelTest, MatchesTheStraightforwardLoopForExtremePlacements) {
  std::vector<Centres> placements = {
      {{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
      {{310, 190, 310, 190, 310, 190, 310, 190, 310, 190, 310, 190}},
      {{10, 190, 310, 10, 10, 10, 310, 190, 160, 100, 11, 189}},
      {{309, 11, 310, 10, 10, 190, 11, 190, 10, 189, 310, 189}},
  };
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int32_t> x(kCentreMinX, kCentreMaxX);
  std::uniform_int_distribution<int32_t> y(kCentreMinY, kCentreMaxY);
  for (int i = 0; i < 60; ++i) {
    Centres c;
    for (int k = 0; k < kCentreCount; ++k) {
      c.xy[2 * k] = x(random);
      c.xy[2 * k + 1] = y(random);
    }
    placements.push_back(c);
  }
  for (const Centres& centres : placements) {
    ASSERT_TRUE(SameFrame(ReferenceFrame(centres), Draw(centres)))
        << "centre 1 at (" << centres.x(0) << ", " << centres.y(0) << ")";
  }
}

// Rows padded as a surface pads them: the bytes past column 352 stay untouched.
TEST_P(KernelTest, WritesOnlyTheFieldColumnsOfAPaddedRow) {
  constexpr ptrdiff_t kPaddedPitch = 356;
  const Centres centres = ComputeCentres(77);
  const std::vector<uint8_t> frame = Draw(centres, kPaddedPitch);
  const std::vector<uint8_t> reference = ReferenceFrame(centres);
  for (int y = 0; y < kFieldHeight; ++y) {
    const uint8_t* row = frame.data() + y * kPaddedPitch;
    ASSERT_TRUE(std::equal(row, row + kFieldWidth, reference.data() + y * kFieldWidth))
        << "row " << y;
    for (int x = kFieldWidth; x < kPaddedPitch; ++x) ASSERT_EQ(row[x], 0xA5) << "row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::Values(Kernel::kPortable, Kernel::kAvx2),
                         [](const ::testing::TestParamInfo<Kernel>& kernel) {
                           return ::testing::PrintToString(kernel.param);
                         });

// Centres outside the box never come from the paths, but must not send the table lookups
// out of bounds: they take a general path with the same arithmetic.
TEST(DrawField, DrawsCentresOutsideTheBoxWithoutLeavingTheFrame) {
  const Centres centres = {{0, 0, 352, 267, -5000, 100, 160, 9000, 176, 134, 400, -20}};
  std::vector<uint8_t> frame = Frame();
  DrawField(centres, frame.data(), kPitch);
  EXPECT_EQ(frame[0], 0);                        // on centre 1
  EXPECT_EQ(frame[267 * kFieldWidth + 352], 0);  // on centre 2
  // At (100, 50): 100000 div 12500 (centre 1) + 100000 div 12832 (centre 5)
  // + 100000 div 94900 (centre 6) = 8 + 7 + 1, and 0 from the far ones.
  EXPECT_EQ(frame[50 * kFieldWidth + 100], 255 - 16);
}

TEST(DrawField, ThreadsDrawingAtOnceGetTheirOwnFrames) {
  const Centres a = ComputeCentres(10);
  const Centres b = ComputeCentres(200);
  std::vector<uint8_t> frame_a = Frame();
  std::vector<uint8_t> frame_b = Frame();
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) DrawField(b, frame_b.data(), kPitch);
  });
  for (int i = 0; i < 20; ++i) DrawField(a, frame_a.data(), kPitch);
  other.join();
  EXPECT_TRUE(SameFrame(ReferenceFrame(a), frame_a));
  EXPECT_TRUE(SameFrame(ReferenceFrame(b), frame_b));
}

}  // namespace
}  // namespace rn::blobs
