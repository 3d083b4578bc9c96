// The fast field path with AVX2, chosen at run time when the processor has it.
#include "blobs/field_kernels.h"

#ifdef RN_BLOBS_HAVE_AVX2_KERNEL

#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef __FAST_MATH__
#error "the term division relies on IEEE float division; do not build it with -ffast-math"
#endif

#define RN_AVX2 __attribute__((target("avx2")))

namespace rn::blobs::internal {
namespace {

// Right-half table columns computed per row: 11 blocks of 32 cover a = 0..351 >= kMaxDx.
constexpr int kRightColumns = 352;
static_assert(kTableCentre + kRightColumns <= kTableStride);

// min(255, 100000 div max(1, d)) for eight exact integer-valued floats 0 <= d < 2^24, as int32
// (values above 255 are capped later by the saturating packs). Truncating the float quotient
// is exact: with 100000 / d = n + r/d and 0 <= r < d, the rounded quotient is within a relative
// 2^-23 of the true one, that is within 100000 * 2^-23 / d < 1/d, so it stays in [n, n + 1).
RN_AVX2 inline __m256i Terms(__m256 d) {
  const __m256 clamped = _mm256_max_ps(d, _mm256_set1_ps(1.0f));
  return _mm256_cvttps_epi32(
      _mm256_div_ps(_mm256_set1_ps(static_cast<float>(kFieldNumerator)), clamped));
}

// 32 non-negative int32 lanes to 32 bytes in order, each capped at 255.
RN_AVX2 inline __m256i PackSaturated(__m256i t0, __m256i t1, __m256i t2, __m256i t3) {
  // packs keeps lanes within 128-bit halves; the permute puts the four quarters back in order.
  const __m256i words01 = _mm256_packs_epi32(t0, t1);
  const __m256i words23 = _mm256_packs_epi32(t2, t3);
  const __m256i bytes = _mm256_packus_epi16(words01, words23);
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

RN_AVX2 inline __m256i Reverse32(__m256i v) {
  const __m256i within_halves = _mm256_shuffle_epi8(
      v, _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                          10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  return _mm256_permute4x64_epi64(within_halves, 0x4E);
}

}  // namespace

RN_AVX2 void FillTermTableAvx2(TermTable& table) {
  alignas(32) float a_squared[kRightColumns];
  for (int a = 0; a < kRightColumns; ++a) a_squared[a] = static_cast<float>(a * a);

  for (int b = 0; b < kTableRows; ++b) {
    uint8_t* cells = table.cells[b];
    const __m256 b_squared = _mm256_set1_ps(static_cast<float>(b * b));
    for (int a = 0; a < kRightColumns; a += 32) {
      __m256i t[4];
      for (int j = 0; j < 4; ++j) {
        t[j] = Terms(_mm256_add_ps(_mm256_load_ps(a_squared + a + 8 * j), b_squared));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cells + kTableCentre + a),
                          PackSaturated(t[0], t[1], t[2], t[3]));
    }
    // The left half mirrors the right: cell(342 - a) = cell(342 + a). Blocks of 32 cover
    // columns 0..341, the last one overlapping its neighbour.
    for (int j = 0;; j += 32) {
      if (j > kTableCentre - 32) j = kTableCentre - 32;
      const __m256i right =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells + 2 * kTableCentre - j - 31));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cells + j), Reverse32(right));
      if (j == kTableCentre - 32) break;
    }
  }
}

RN_AVX2 void SaturatedTermsAvx2(const int32_t* d, uint8_t* out, size_t n) {
  alignas(32) int32_t in_block[32];
  alignas(32) uint8_t out_block[32];
  for (size_t i = 0; i < n; i += 32) {
    const size_t count = n - i < 32 ? n - i : 32;
    std::memset(in_block, 0, sizeof in_block);
    std::memcpy(in_block, d + i, count * sizeof(int32_t));
    __m256i t[4];
    for (int j = 0; j < 4; ++j) {
      const __m256i block = _mm256_load_si256(reinterpret_cast<const __m256i*>(in_block + 8 * j));
      t[j] = Terms(_mm256_cvtepi32_ps(block));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(out_block),
                       PackSaturated(t[0], t[1], t[2], t[3]));
    std::memcpy(out + i, out_block, count);
  }
}

RN_AVX2 void SumFieldAvx2(const Centres& centres, uint8_t* pixels, ptrdiff_t pitch,
                          const TermTable& table) {
  // Twelve blocks of 32 cover the 353 columns; the last one overlaps the eleventh by 31
  // columns and writes them again with the same values.
  constexpr int kLastBlock = kFieldWidth - 32;
  const __m256i all_ones = _mm256_set1_epi8(-1);
  for (int y = 0; y < kFieldHeight; ++y) {
    // src[k][x] is centre k's term at pixel (x, y); x + 31 stays within the table row.
    const uint8_t* src[kCentreCount];
    for (int k = 0; k < kCentreCount; ++k) {
      src[k] = table.cells[std::abs(centres.y(k) - y)] + kTableCentre - centres.x(k);
    }
    uint8_t* row = pixels + y * pitch;
    for (int x = 0;; x += 32) {
      if (x > kLastBlock) x = kLastBlock;
      __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[0] + x));
      for (int k = 1; k < kCentreCount; ++k) {
        sum =
            _mm256_adds_epu8(sum, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[k] + x)));
      }
      // 255 - min(sum, 255) on saturated bytes is a bitwise not.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), _mm256_xor_si256(sum, all_ones));
      if (x == kLastBlock) break;
    }
  }
}

}  // namespace rn::blobs::internal

#endif  // RN_BLOBS_HAVE_AVX2_KERNEL
