// The centre paths: the angle constant's bits, the worked first ticks, the 32-bit wrap of n * t
// and rounding of values that lie a hair from a half.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "blobs/blob_field.h"

#ifdef RN_BLOBS_HAVE_QUADMATH
// libquadmath's sine and cosine, declared here because only GCC sees its header.
__extension__ typedef __float128 Quad;
extern "C" Quad sinq(Quad);
extern "C" Quad cosq(Quad);
#endif

namespace rn::blobs {
namespace {

TEST(AngleScale, HasTheExact80BitPattern) {
  static_assert(std::numeric_limits<long double>::digits == 64, "x87 extended long double");
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &kAngleScale, sizeof bytes);
  uint64_t significand;
  uint16_t sign_and_exponent;
  std::memcpy(&significand, bytes, 8);
  std::memcpy(&sign_and_exponent, bytes + 8, 2);
  EXPECT_EQ(significand, 0x8EFA3512E5048337u);
  EXPECT_EQ(sign_and_exponent, 16377);
  EXPECT_EQ(kAngleScale, std::ldexp(static_cast<long double>(0x8EFA3512E5048337u), -69));
  // It is the decimal 0.01745329252222 rounded, not pi / 180.
  EXPECT_EQ(kAngleScale, 0.01745329252222L);
  EXPECT_NEAR(static_cast<double>(kAngleScale - 3.14159265358979323846264L / 180), 2.3e-12,
              0.05e-12);
}

TEST(ComputeCentres, FirstTicksGiveTheKnownCentres) {
  const struct {
    int32_t t;
    Centres expected;
  } cases[] = {
      {1, {{165, 106, 176, 105, 178, 108, 310, 190, 310, 190, 310, 190}}},
      {2, {{170, 113, 191, 109, 196, 116, 309, 190, 309, 190, 310, 190}}},
      {3, {{176, 119, 206, 114, 214, 123, 308, 190, 307, 190, 309, 189}}},
      // At t = 0 every sine is 0 and every cosine 1.
      {0, {{160, 100, 160, 100, 160, 100, 310, 190, 310, 190, 310, 190}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeCentres(c.t), c.expected) << "t = " << c.t;
  }
}

TEST(ComputeCentres, StaysInTheBoxForTicksAcrossTheWholeCounterRange) {
  for (int64_t t = std::numeric_limits<int32_t>::min(); t <= std::numeric_limits<int32_t>::max();
       t += 65521) {
    ASSERT_TRUE(CentresInBox(ComputeCentres(static_cast<int32_t>(t)))) << "t = " << t;
  }
}

#ifdef RN_BLOBS_HAVE_QUADMATH

// The coordinate by an independent route: the same 80-bit angle, its sine or cosine in quad
// precision, then the 80-bit scaling and round half to even.
struct AxisDef {
  bool cosine;
  uint32_t n;
  long double amplitude;
  int32_t offset;
};
constexpr AxisDef kAxisDefs[12] = {
    {false, 2, 150, 160}, {false, 4, 90, 100}, {false, 6, 150, 160}, {false, 3, 90, 100},
    {false, 7, 150, 160}, {false, 5, 90, 100}, {true, 3, 150, 160},  {true, 2, 90, 100},
    {true, 4, 150, 160},  {true, 2, 90, 100},  {true, 2, 150, 160},  {true, 3, 90, 100},
};

long double QuadScaled(int axis, int32_t t) {
  const AxisDef& a = kAxisDefs[axis];
  const long double angle = static_cast<long double>(a.n * static_cast<uint32_t>(t)) * kAngleScale;
  const Quad wave = a.cosine ? cosq(static_cast<Quad>(angle)) : sinq(static_cast<Quad>(angle));
  return static_cast<long double>(wave) * a.amplitude;
}

int32_t QuadCoordinate(int axis, int32_t t) {
  return static_cast<int32_t>(std::rint(QuadScaled(axis, t))) + kAxisDefs[axis].offset;
}

TEST(ComputeCentres, AgreesWithQuadPrecisionWhereNTimesTWraps) {
  // 2^32 / 7 lies between 613566756 and 613566757; 2^31 - 1 wraps every n > 1.
  const std::vector<int32_t> ticks = {
      613566755,
      613566756,
      613566757,
      613566758,
      858993459,
      858993460,
      1073741823,
      1073741824,
      1431655765,
      1431655766,
      std::numeric_limits<int32_t>::max(),
      std::numeric_limits<int32_t>::min(),
      -1,
      -2,
      -3,
      -360,
      -613566757,
      -1234567890,
  };
  for (const int32_t t : ticks) {
    const Centres c = ComputeCentres(t);
    for (int axis = 0; axis < 12; ++axis) {
      EXPECT_EQ(c.xy[axis], QuadCoordinate(axis, t)) << "t = " << t << ", coordinate " << axis;
    }
  }
}

// Because K is close to pi / 180, small ticks only ever see near-whole degrees; values close to a
// half appear where u is near 2^32 and K's drift from pi / 180 has added up. Found by a scan of
// t over 3,000,000-tick windows; a product or sine in double precision (error about 1e-6 here)
// rounds some of these the wrong way.
TEST(ComputeCentres, RoundsValuesWithinAHairOfAHalfCorrectly) {
  const struct {
    int32_t t;
    int axis;
  } cases[] = {
      {-1136494, 10},    // +93.500000009: centre 6 x
      {2146347154, 10},  // the same u as the line above
      {-568247, 8},      // +93.500000009: centre 5 x
      {-1136584, 10},    // -93.499999961
      {-1136539, 0},     // -93.499999984: centre 1 x
      {-1136449, 0},     // +93.500000032
      {613241954, 4},    // +93.499999840: centre 3 x, just short of 7t wrapping
      {613242134, 4},    // -93.500000176
  };
  for (const auto& c : cases) {
    const long double scaled = QuadScaled(c.axis, c.t);
    ASSERT_LT(std::fabs(std::fabs(scaled - std::trunc(scaled)) - 0.5L), 2e-7L)
        << "fixture: t = " << c.t << " is no longer near a half";
    EXPECT_EQ(ComputeCentres(c.t).xy[c.axis], QuadCoordinate(c.axis, c.t)) << "t = " << c.t;
  }
}
#endif  // RN_BLOBS_HAVE_QUADMATH

}  // namespace
}  // namespace rn::blobs
