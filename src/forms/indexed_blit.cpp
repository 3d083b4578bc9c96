// The indexed copy: a table look-up a pixel, with the table kept while the palette stays.
#include "forms/indexed_blit.h"

#include <SDL.h>

#include <bit>
#include <cstring>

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

}  // namespace

void ExpandIndexedRows(const uint8_t* src, ptrdiff_t src_pitch, uint32_t* dst, ptrdiff_t dst_pitch_bytes, int width,
                       int height, const uint32_t table[256]) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + y * src_pitch;
    auto* d = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + y * dst_pitch_bytes);
    int x = 0;
    // Eight indices with one load: a third fewer instructions than a byte at a time. (Gathers
    // are no faster than this on every processor, so there are none.)
    for (; std::endian::native == std::endian::little && x + 8 <= width; x += 8) {
      uint64_t eight;
      std::memcpy(&eight, s + x, sizeof eight);
      for (int i = 0; i < 8; ++i) d[x + i] = table[(eight >> (8 * i)) & 0xFF];
    }
    for (; x < width; ++x) d[x] = table[s[x]];
  }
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
