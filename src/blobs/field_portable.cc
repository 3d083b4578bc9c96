// The fast field path in plain C++, for processors without AVX2.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "blobs/field_kernels.h"

#ifdef __FAST_MATH__
#error "the term division relies on IEEE float division; do not build it with -ffast-math"
#endif

namespace rn::blobs::internal {
namespace {

// min(255, 100000 div max(1, d)) for 0 <= d < 2^24, through one float division.
// Why truncating the float quotient is exact: d and 100000 are exact floats. Let
// 100000 / d = n + r / d with 0 <= r < d. The rounded quotient q lies within a relative
// 2^-23 of the true one (under any rounding mode), so |q - 100000/d| <= 100000 * 2^-23 / d,
// which is less than 1/d <= (d - r)/d: q stays below n + 1. Rounding is monotone and n is an
// exact float, so q >= n. Hence trunc(q) = n.
inline uint8_t SaturatedTerm(int32_t d) {
  const float quotient = static_cast<float>(kFieldNumerator) / static_cast<float>(d < 1 ? 1 : d);
  const auto term = static_cast<int32_t>(quotient);
  return static_cast<uint8_t>(term > 255 ? 255 : term);
}

}  // namespace

void SaturatedTermsPortable(const int32_t* d, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = SaturatedTerm(d[i]);
}

void FillTermTablePortable(TermTable& table) {
  // Loops of fixed length into local buffers, which compilers readily turn into vector code.
  // Every cell right of the centre is written, padding included, since the sums read some
  // padding (and throw the results away).
  constexpr int kRightCells = kTableStride - kTableCentre;
  constexpr int kRightColumns = 368;
  static_assert(kRightColumns >= kRightCells);
  for (int b = 0; b < kTableRows; ++b) {
    uint8_t terms[kRightColumns];
    for (int a = 0; a < kRightColumns; ++a) terms[a] = SaturatedTerm(a * a + b * b);
    uint8_t* cells = table.cells[b];
    std::memcpy(cells + kTableCentre, terms, kRightCells);
    for (int a = 1; a <= kMaxDx; ++a) cells[kTableCentre - a] = terms[a];
  }
}

void SumFieldPortable(const Centres& centres, uint8_t* pixels, ptrdiff_t pitch,
                      const TermTable& table) {
  constexpr int kPaddedWidth = 368;  // the table rows have room for the padding
  static_assert(kPaddedWidth >= kFieldWidth &&
                kTableCentre - kCentreMinX + kPaddedWidth <= kTableStride);
  for (int y = 0; y < kFieldHeight; ++y) {
    // src[k][x] is centre k's term at pixel (x, y).
    const uint8_t* src[kCentreCount];
    for (int k = 0; k < kCentreCount; ++k) {
      src[k] = table.cells[std::abs(centres.y(k) - y)] + kTableCentre - centres.x(k);
    }
    uint8_t indices[kPaddedWidth];
    for (int x = 0; x < kPaddedWidth; ++x) {
      const unsigned sum =
          unsigned{src[0][x]} + src[1][x] + src[2][x] + src[3][x] + src[4][x] + src[5][x];
      indices[x] = static_cast<uint8_t>(255 - (sum < 255 ? sum : 255));
    }
    std::memcpy(pixels + y * pitch, indices, kFieldWidth);
  }
}

}  // namespace rn::blobs::internal
