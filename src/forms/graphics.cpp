// Bitmaps over SDL surfaces; an 8-bit bitmap is an INDEX8 surface with an SDL palette.
#include "forms/graphics.h"

#include <SDL.h>

#include <cstring>

namespace rn::forms {

namespace {
// Set by FailNextCreatePaletteForTesting and consumed by the next CreatePalette call, which then
// returns null once and clears it.
bool g_fail_next_palette = false;

// The colour table an 8-bit bitmap gets with its pixel format: a 6 x 6 x 6 colour cube and a
// ramp of greys, so a bitmap without a palette of its own still shows something sensible.
void FillDefaultColours(SDL_Palette* palette) {
  SDL_Color colours[256];
  // Entry i takes red i/36, green i/6%6 and blue i%6, each step times 51 so 0..5 spans 0..255; for
  // example, i = 215 gives 5,5,5, which is white.
  for (int i = 0; i < 216; ++i)
    colours[i] = SDL_Color{uint8_t(i / 36 * 51), uint8_t(i / 6 % 6 * 51), uint8_t(i % 6 * 51), 255};
  for (int i = 216; i < 256; ++i) {
    // The 40 greys run from 0 at index 216 to 39*255/39 = 255 at index 255.
    auto g = uint8_t((i - 216) * 255 / 39);
    colours[i] = SDL_Color{g, g, g, 255};
  }
  SDL_SetPaletteColors(palette, colours, 0, 256);
}
}  // namespace

void FailNextCreatePaletteForTesting() { g_fail_next_palette = true; }

HPALETTE CreatePalette(const LOGPALETTE* description) {
  if (g_fail_next_palette) {
    g_fail_next_palette = false;
    return nullptr;
  }
  // Null for a missing description, a version other than 0x300, or zero entries.
  if (!description || description->palVersion != 0x300 || description->palNumEntries == 0) return nullptr;
  const int n = description->palNumEntries;
  SDL_Palette* palette = SDL_AllocPalette(n);
  if (!palette) return nullptr;
  for (int i = 0; i < n; ++i) {
    PALETTEENTRY e;
    // Entry i is read 4*i bytes past the start of palPalEntry; its flags byte is ignored and alpha
    // is always 255.
    std::memcpy(&e, reinterpret_cast<const uint8_t*>(description->palPalEntry) + 4 * i, 4);
    SDL_Color c{e.peRed, e.peGreen, e.peBlue, 255};
    SDL_SetPaletteColors(palette, &c, i, 1);
  }
  return palette;
}

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() {
  if (surface_) SDL_FreeSurface(surface_);
  if (palette_) SDL_FreePalette(palette_);
}

void TBitmap::SetWidth(int w) {
  if (w == width_) return;
  width_ = w;
  Recreate();
}

void TBitmap::SetHeight(int h) {
  if (h == height_) return;
  height_ = h;
  Recreate();
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
  if (format == format_) return;
  format_ = format;
  Recreate();
}

// Any pixels drawn so far are lost; with a zero or negative size no surface is left, so ScanLine
// returns null and Pitch returns 0.
void TBitmap::Recreate() {
  if (surface_) SDL_FreeSurface(surface_);
  surface_ = nullptr;
  if (width_ <= 0 || height_ <= 0) return;
  if (format_ == TPixelFormat::pf8bit) {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, width_, height_, 8, SDL_PIXELFORMAT_INDEX8);
    if (surface_) {
      // The bitmap's own palette wins; otherwise the palette SDL made with the INDEX8 surface gets
      // the default colours.
      if (palette_) SDL_SetSurfacePalette(surface_, palette_);
      else FillDefaultColours(surface_->format->palette);
    }
  } else {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, width_, height_, 32, SDL_PIXELFORMAT_ARGB8888);
    if (surface_) SDL_SetSurfaceBlendMode(surface_, SDL_BLENDMODE_NONE);  // opaque pixels
  }
  // All-zero bytes: index 0 for 8-bit, and 0 in every channel for 32-bit.
  if (surface_) std::memset(surface_->pixels, 0, size_t(surface_->pitch) * size_t(height_));
}

void TBitmap::SetPalette(HPALETTE palette) {
  if (palette == palette_) return;
  // The previous palette is owned, so it is freed before the new one takes its place.
  if (palette_) SDL_FreePalette(palette_);
  palette_ = palette;
  // Without an 8-bit surface yet, Recreate attaches the palette when it makes one.
  if (surface_ && format_ == TPixelFormat::pf8bit && palette_) SDL_SetSurfacePalette(surface_, palette_);
}

HPALETTE TBitmap::Palette() const { return palette_; }

uint8_t* TBitmap::ScanLine(int y) {
  if (!surface_ || y < 0 || y >= height_) return nullptr;
  return static_cast<uint8_t*>(surface_->pixels) + ptrdiff_t(y) * surface_->pitch;
}

ptrdiff_t TBitmap::Pitch() const { return surface_ ? surface_->pitch : 0; }

SDL_Surface* TBitmap::Surface() { return surface_; }

}  // namespace rn::forms
