// The indexed copy: a table look-up a pixel, or 64 pixels by byte permutations; the table is kept
// while the palette stays.
#include "forms/indexed_blit.h"

#include <SDL.h>

#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RN_FORMS_HAVE_VBMI 1
#endif

namespace rn::forms {

namespace {

// The colour table for one set of colours and one target format, kept while neither changes.
// It is keyed by the colours themselves: a palette freed and another made at the same address
// must not find the old table.
struct TableCache {
  Uint32 format = 0;
  int count = -1;
  SDL_Color colours[256] = {};
  uint32_t table[256] = {};
};

const uint32_t* TableFor(const SDL_Palette* palette, const SDL_PixelFormat* target) {
  static TableCache cache;
  const int count = palette->ncolors < 256 ? palette->ncolors : 256;
  const size_t bytes = size_t(count) * sizeof(SDL_Color);
  if (cache.format != target->format || cache.count != count || std::memcmp(cache.colours, palette->colors, bytes) != 0) {
    std::memcpy(cache.colours, palette->colors, bytes);
    // Indices beyond the palette's colours give all-zero pixels, as SDL's own blit does.
    for (int i = 0; i < 256; ++i) {
      const SDL_Color& c = cache.colours[i];
      cache.table[i] = i < count ? SDL_MapRGBA(target, c.r, c.g, c.b, c.a) : 0;
    }
    cache.format = target->format;
    cache.count = count;
  }
  return cache.table;
}

void ExpandPortable(const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst, ptrdiff_t dst_pitch_bytes, int width,
                    int height, const uint32_t table[256]) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_pitch;
    auto* d = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + y * dst_pitch_bytes);
    int x = 0;
    // Eight indices with one load: a third fewer instructions than a byte at a time.
    for (; std::endian::native == std::endian::little && x + 8 <= width; x += 8) {
      uint64_t eight;
      std::memcpy(&eight, s + x, sizeof eight);
      for (int i = 0; i < 8; ++i) d[x + i] = table[(eight >> (8 * i)) & 0xFF];
    }
    for (; x < width; ++x) d[x] = table[s[x]];
  }
}

#ifdef RN_FORMS_HAVE_VBMI
#define RN_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// One byte of every pixel: the table's byte `lane` for 64 indices, by two 128-entry permutations
// and the indices' top bit to choose between them.
RN_VBMI inline __m512i LookUpBytes(const __m512i quarters[4], __m512i indices) {
  const __m512i low = _mm512_permutex2var_epi8(quarters[0], indices, quarters[1]);
  const __m512i high = _mm512_permutex2var_epi8(quarters[2], indices, quarters[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(indices), low, high);
}

RN_VBMI void ExpandVbmi(const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst, ptrdiff_t dst_pitch_bytes, int width,
                        int height, const uint32_t table[256]) {
  // The table split into its four bytes, each as four vectors of 64 entries.
  alignas(64) uint8_t bytes[4][256];
  for (int i = 0; i < 256; ++i)
    for (int lane = 0; lane < 4; ++lane) bytes[lane][i] = uint8_t(table[i] >> (8 * lane));
  __m512i quarters[4][4];
  for (int lane = 0; lane < 4; ++lane)
    for (int q = 0; q < 4; ++q) quarters[lane][q] = _mm512_load_si512(bytes[lane] + 64 * q);
  // The unpacks below interleave within 128-bit lanes, so output vector m, lane L, item e takes
  // position 16L + 4m + e; the indices are put in that order first: pixel 16m + 4L + e goes there.
  alignas(64) uint8_t order[64];
  for (int m = 0; m < 4; ++m)
    for (int l = 0; l < 4; ++l)
      for (int e = 0; e < 4; ++e) order[16 * l + 4 * m + e] = uint8_t(16 * m + 4 * l + e);
  const __m512i reorder = _mm512_load_si512(order);

  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_pitch;
    auto* d = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + y * dst_pitch_bytes);
    for (int x = 0; x < width; x += 64) {
      const int n = width - x < 64 ? width - x : 64;
      const __mmask64 load = n == 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
      // (The zero-masked form: GCC's plain one reads an undefined vector and warns about it.)
      const __m512i indices =
          _mm512_maskz_permutexvar_epi8(~__mmask64{0}, reorder, _mm512_maskz_loadu_epi8(load, s + x));
      const __m512i b0 = LookUpBytes(quarters[0], indices), b1 = LookUpBytes(quarters[1], indices);
      const __m512i b2 = LookUpBytes(quarters[2], indices), b3 = LookUpBytes(quarters[3], indices);
      const __m512i lo01 = _mm512_unpacklo_epi8(b0, b1), hi01 = _mm512_unpackhi_epi8(b0, b1);
      const __m512i lo23 = _mm512_unpacklo_epi8(b2, b3), hi23 = _mm512_unpackhi_epi8(b2, b3);
      const __m512i out[4] = {_mm512_unpacklo_epi16(lo01, lo23), _mm512_unpackhi_epi16(lo01, lo23),
                              _mm512_unpacklo_epi16(hi01, hi23), _mm512_unpackhi_epi16(hi01, hi23)};
      for (int m = 0; m < 4; ++m) {
        const int count = n - 16 * m;
        if (count <= 0) break;
        const __mmask16 store = count >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1);
        _mm512_mask_storeu_epi32(d + x + 16 * m, store, out[m]);
      }
    }
  }
}
#endif

}  // namespace

bool IndexedKernelSupported(IndexedKernel kernel) {
  if (kernel == IndexedKernel::kPortable) return true;
#ifdef RN_FORMS_HAVE_VBMI
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
#else
  return false;
#endif
}

void ExpandIndexedRowsWith(IndexedKernel kernel, const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst,
                           ptrdiff_t dst_pitch_bytes, int width, int height, const uint32_t table[256]) {
#ifdef RN_FORMS_HAVE_VBMI
  if (kernel == IndexedKernel::kVbmi) {
    ExpandVbmi(src, src_pitch, dst, dst_pitch_bytes, width, height, table);
    return;
  }
#endif
  (void)kernel;
  ExpandPortable(src, src_pitch, dst, dst_pitch_bytes, width, height, table);
}

void ExpandIndexedRows(const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst, ptrdiff_t dst_pitch_bytes, int width,
                       int height, const uint32_t table[256]) {
  static const IndexedKernel best =
      IndexedKernelSupported(IndexedKernel::kVbmi) ? IndexedKernel::kVbmi : IndexedKernel::kPortable;
  ExpandIndexedRowsWith(best, src, src_pitch, dst, dst_pitch_bytes, width, height, table);
}

bool BlitIndexed(SDL_Surface* src, int src_x, int src_y, int width, int height, SDL_Surface* target, int x,
                 int y) {
  SDL_BlendMode mode = SDL_BLENDMODE_BLEND;
  Uint8 r = 0, g = 0, b = 0;
  SDL_GetSurfaceColorMod(src, &r, &g, &b);
  if ((r & g & b) != 255 || src->format->format != SDL_PIXELFORMAT_INDEX8 || !src->format->palette ||
      target->format->BytesPerPixel != 4 || SDL_HasColorKey(src) || SDL_GetSurfaceBlendMode(src, &mode) != 0 ||
      mode != SDL_BLENDMODE_NONE || SDL_MUSTLOCK(src) || SDL_MUSTLOCK(target))
    return false;
  const uint32_t* table = TableFor(src->format->palette, target->format);
  const auto* from = static_cast<const uint8_t*>(src->pixels) + ptrdiff_t(src_y) * src->pitch + src_x;
  auto* to = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(target->pixels) + ptrdiff_t(y) * target->pitch) + x;
  ExpandIndexedRows(from, src->pitch, to, target->pitch, width, height, table);
  return true;
}

}  // namespace rn::forms
