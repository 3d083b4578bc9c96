// Inside the fast field path: the term table and the kernels that fill and sum it.
//
// Every centre lies in the box x 10..310, y 10..190, so for any pixel |dx| <= 342 and
// |dy| <= 257. A centre's term depends only on (|dx|, |dy|), so one table
//   cell(b, 342 + a) = cell(b, 342 - a) = min(255, 100000 div max(1, a^2 + b^2))
// holds every term a frame can need. It depends on nothing that moves, so it is filled once
// (about 90,000 divisions) and every frame only sums, for each pixel, six table bytes with
// saturation at 255. Capping every term at 255 changes nothing:
// a pixel's index is max(0, 255 - sum), which only depends on min(sum, 255), and a sum reaches
// 255 with capped terms exactly when it does with the true ones.
#ifndef RAVELNOTE_SRC_BLOBS_FIELD_KERNELS_H_
#define RAVELNOTE_SRC_BLOBS_FIELD_KERNELS_H_

#include <cstddef>
#include <cstdint>

#include "blobs/blob_field.h"

namespace rn::blobs::internal {

inline constexpr int kMaxDx = kFieldWidth - 1 - kCentreMinX;   // 342
inline constexpr int kMaxDy = kFieldHeight - 1 - kCentreMinY;  // 257
inline constexpr int kFieldNumerator = 100000;

// Column kTableCentre of a row holds dx = 0, so centre k's term for pixel column x lies in
// column kTableCentre - x_k + x, somewhere in 32..684. The cells beyond are padding that a
// kernel may fill and read for whole vector blocks, discarding what it computes from them.
inline constexpr int kTableCentre = kMaxDx;
inline constexpr int kTableRows = kMaxDy + 1;
inline constexpr int kTableStride = 704;
static_assert(kTableCentre + kMaxDx < kTableStride);

struct TermTable {
  alignas(64) uint8_t cells[kTableRows][kTableStride];
};

// The largest |dy| any pixel has to any centre: a frame reads table rows 0..this.
inline int LargestRowDistance(const Centres& centres) {
  int largest = 0;
  for (int k = 0; k < kCentreCount; ++k) {
    const int y = centres.y(k);
    const int far = y > kFieldHeight - 1 - y ? y : kFieldHeight - 1 - y;
    if (far > largest) largest = far;
  }
  return largest;
}

enum class Kernel { kPortable, kAvx2 };

bool KernelSupported(Kernel kernel);
Kernel BestKernel();

// Fills every row of the table, padding included, with the given kernel's arithmetic.
void FillTermTable(Kernel kernel, TermTable& table);
// Sums a frame out of a filled table with the given kernel. Requires CentresInBox.
void SumField(Kernel kernel, const Centres& centres, uint8_t* pixels, ptrdiff_t pitch,
              const TermTable& table);
// The table that DrawField reads: filled on first use by the best kernel, then never written,
// so every thread may read it.
const TermTable& SharedTermTable();

// Fills `table` and sums the frame from it: the whole fast path in one call, for tests and the
// benchmark. The kernel must be supported; requires CentresInBox.
void DrawFieldWith(Kernel kernel, const Centres& centres, uint8_t* pixels, ptrdiff_t pitch,
                   TermTable& table);

// out[i] = min(255, 100000 div max(1, d[i])) for 0 <= d[i] < 2^24, by the very arithmetic the
// kernel uses to fill its table; there so that the division can be checked for every distance.
void SaturatedTerms(Kernel kernel, const int32_t* d, uint8_t* out, size_t n);

// The kernels themselves, one per file.
void FillTermTablePortable(TermTable& table);
void SumFieldPortable(const Centres& centres, uint8_t* pixels, ptrdiff_t pitch,
                      const TermTable& table);
void SaturatedTermsPortable(const int32_t* d, uint8_t* out, size_t n);

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define RN_BLOBS_HAVE_AVX2_KERNEL 1
void FillTermTableAvx2(TermTable& table);
void SumFieldAvx2(const Centres& centres, uint8_t* pixels, ptrdiff_t pitch, const TermTable& table);
void SaturatedTermsAvx2(const int32_t* d, uint8_t* out, size_t n);
#endif

}  // namespace rn::blobs::internal

#endif  // RAVELNOTE_SRC_BLOBS_FIELD_KERNELS_H_
