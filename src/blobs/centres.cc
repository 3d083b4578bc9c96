// The six centres' Lissajous paths, evaluated in 80-bit extended precision as they always were.
#include <cmath>
#include <cstdint>

#include "blobs/blob_field.h"

namespace rn::blobs {
namespace {

struct Axis {
  bool cosine;
  uint32_t n;
  long double amplitude;
  int32_t offset;
};

constexpr long double kAmplitudeX = 150.0L;
constexpr long double kAmplitudeY = 90.0L;
constexpr int32_t kOffsetX = 160;
constexpr int32_t kOffsetY = 100;

// In storage order: x then y for centre 1 to centre 6.
constexpr Axis kAxes[2 * kCentreCount] = {
    {false, 2, kAmplitudeX, kOffsetX}, {false, 4, kAmplitudeY, kOffsetY},
    {false, 6, kAmplitudeX, kOffsetX}, {false, 3, kAmplitudeY, kOffsetY},
    {false, 7, kAmplitudeX, kOffsetX}, {false, 5, kAmplitudeY, kOffsetY},
    {true, 3, kAmplitudeX, kOffsetX},  {true, 2, kAmplitudeY, kOffsetY},
    {true, 4, kAmplitudeX, kOffsetX},  {true, 2, kAmplitudeY, kOffsetY},
    {true, 2, kAmplitudeX, kOffsetX},  {true, 3, kAmplitudeY, kOffsetY},
};

}  // namespace

Centres ComputeCentres(int32_t t) {
  Centres centres;
  for (int i = 0; i < 2 * kCentreCount; ++i) {
    const Axis& axis = kAxes[i];
    // Unsigned arithmetic: n * t wraps modulo 2^32 and the angle never goes negative.
    const uint32_t u = axis.n * static_cast<uint32_t>(t);
    const long double angle = static_cast<long double>(u) * kAngleScale;
    const long double wave = axis.cosine ? std::cos(angle) : std::sin(angle);
    // rintl under the default rounding mode sends halves to the even neighbour.
    centres.xy[i] = static_cast<int32_t>(std::rint(wave * axis.amplitude)) + axis.offset;
  }
  return centres;
}

bool CentresInBox(const Centres& centres) {
  for (int k = 0; k < kCentreCount; ++k) {
    if (centres.x(k) < kCentreMinX || centres.x(k) > kCentreMaxX) return false;
    if (centres.y(k) < kCentreMinY || centres.y(k) > kCentreMaxY) return false;
  }
  return true;
}

}  // namespace rn::blobs
