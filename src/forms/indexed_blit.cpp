// The indexed copy: a table look-up a pixel, eight at a time by AVX2 gathers where there are any.
#include "forms/indexed_blit.h"

#include <SDL.h>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define RN_FORMS_HAVE_AVX2 1
#endif

namespace rn::forms {

namespace {

void ExpandPortable(const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst, ptrdiff_t dst_pitch_bytes, int width,
                    int height, const uint32_t table[256]) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_pitch;
    auto* d = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + y * dst_pitch_bytes);
    for (int x = 0; x < width; ++x) d[x] = table[s[x]];
  }
}

#ifdef RN_FORMS_HAVE_AVX2
__attribute__((target("avx2"))) void ExpandAvx2(const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst,
                                                ptrdiff_t dst_pitch_bytes, int width, int height,
                                                const uint32_t table[256]) {
  const auto* base = reinterpret_cast<const int*>(table);
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_pitch;
    auto* d = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + y * dst_pitch_bytes);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
      const __m256i lo = _mm256_cvtepu8_epi32(bytes);
      const __m256i hi = _mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_i32gather_epi32(base, lo, 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x + 8), _mm256_i32gather_epi32(base, hi, 4));
    }
    for (; x < width; ++x) d[x] = table[s[x]];
  }
}
#endif

// The colour table for one palette and one target format, kept while neither changes.
struct TableCache {
  const SDL_Palette* palette = nullptr;
  Uint32 version = 0;
  Uint32 format = 0;
  uint32_t table[256] = {};
};

const uint32_t* TableFor(const SDL_Palette* palette, const SDL_PixelFormat* target) {
  static TableCache cache;
  if (cache.palette != palette || cache.version != palette->version || cache.format != target->format) {
    // Indices beyond the palette's colours give all-zero pixels, as SDL's own blit does.
    for (int i = 0; i < 256; ++i) {
      const SDL_Color* c = i < palette->ncolors ? &palette->colors[i] : nullptr;
      cache.table[i] = c ? SDL_MapRGBA(target, c->r, c->g, c->b, c->a) : 0;
    }
    cache.palette = palette;
    cache.version = palette->version;
    cache.format = target->format;
  }
  return cache.table;
}

}  // namespace

bool IndexedKernelSupported(IndexedKernel kernel) {
  if (kernel == IndexedKernel::kPortable) return true;
#ifdef RN_FORMS_HAVE_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

void ExpandIndexedRows(IndexedKernel kernel, const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst,
                       ptrdiff_t dst_pitch_bytes, int width, int height, const uint32_t table[256]) {
#ifdef RN_FORMS_HAVE_AVX2
  if (kernel == IndexedKernel::kAvx2) {
    ExpandAvx2(src, src_pitch, dst, dst_pitch_bytes, width, height, table);
    return;
  }
#endif
  (void)kernel;
  ExpandPortable(src, src_pitch, dst, dst_pitch_bytes, width, height, table);
}

bool BlitIndexed(SDL_Surface* src, int src_x, int src_y, int width, int height, SDL_Surface* target, int x,
                 int y) {
  static const IndexedKernel best =
      IndexedKernelSupported(IndexedKernel::kAvx2) ? IndexedKernel::kAvx2 : IndexedKernel::kPortable;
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
  ExpandIndexedRows(best, from, src->pitch, to, target->pitch, width, height, table);
  return true;
}

}  // namespace rn::forms
