// The blob field: six centres on Lissajous paths and the 353 x 268 frame of palette indices.
#ifndef RAVELNOTE_SRC_BLOBS_BLOB_FIELD_H_
#define RAVELNOTE_SRC_BLOBS_BLOB_FIELD_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace rn::blobs {

inline constexpr int kFieldWidth = 353;
inline constexpr int kFieldHeight = 268;
inline constexpr int kCentreCount = 6;

// Every centre the paths can produce lies in this box; the fast path relies on it.
inline constexpr int kCentreMinX = 10;
inline constexpr int kCentreMaxX = 310;
inline constexpr int kCentreMinY = 10;
inline constexpr int kCentreMaxY = 190;

// Turns n * t into radians. Its exact 80-bit pattern (biased exponent 16377, significand
// 0x8EFA3512E5048337) is what makes the paths come out as they always have; it is close to,
// but not equal to, pi / 180.
inline constexpr long double kAngleScale = 0x8.EFA3512E5048337p-9L;

// Twelve coordinates, x then y for centre 1 to centre 6.
struct Centres {
  std::array<int32_t, 2 * kCentreCount> xy{};

  int32_t x(int centre) const { return xy[2 * centre]; }  // centre 0..5
  int32_t y(int centre) const { return xy[2 * centre + 1]; }
  friend bool operator==(const Centres&, const Centres&) = default;
};

// The centres for frame counter value t. Defined for every t: n * t wraps modulo 2^32 and is read
// as unsigned, so the angle is never negative. Uses sinl/cosl/rintl in 80-bit long double and
// expects the default (round to nearest) floating-point rounding mode.
Centres ComputeCentres(int32_t t);

// True when every centre lies in the box [kCentreMinX, kCentreMaxX] x [kCentreMinY, kCentreMaxY].
bool CentresInBox(const Centres& centres);

// The straightforward loop, pixel by pixel and centre by centre with 32-bit integer division.
// It is the definition of the frame; the fast path below must match it byte for byte.
// Requires CentresInBox(centres) (the 32-bit squared distances cannot overflow then).
// Row y of the frame starts at pixels + y * pitch and has kFieldWidth bytes.
void DrawFieldReference(const Centres& centres, uint8_t* pixels, ptrdiff_t pitch);

// The same frame, fast: uses AVX2 when the processor has it and a plain C++ path otherwise.
// Centres outside the box are drawn correctly too, by a slow general path. Its table of terms
// (about 180 KB) is filled on the first call and only read after that, so any thread may call it.
void DrawField(const Centres& centres, uint8_t* pixels, ptrdiff_t pitch);

// The field palette: index v shows (255 - v, 0, 255 - v), from magenta at 0 to black at 255.
struct PaletteColour {
  uint8_t r;
  uint8_t g;
  uint8_t b;
};
constexpr PaletteColour FieldPaletteColour(uint8_t index) {
  const auto level = static_cast<uint8_t>(255 - index);
  return {level, 0, level};
}

}  // namespace rn::blobs

#endif  // RAVELNOTE_SRC_BLOBS_BLOB_FIELD_H_
