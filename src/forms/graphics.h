// 8-bit bitmaps with a colour table, and logical palettes as the original platform builds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct SDL_Surface;
struct SDL_Palette;

namespace rn::forms {

#pragma pack(push, 1)
struct PALETTEENTRY {
  uint8_t peRed, peGreen, peBlue, peFlags;
};
struct LOGPALETTE {
  uint16_t palVersion;
  uint16_t palNumEntries;
  PALETTEENTRY palPalEntry[1];  // palNumEntries entries in all
};
#pragma pack(pop)
static_assert(sizeof(PALETTEENTRY) == 4 && sizeof(LOGPALETTE) == 8);

// A palette object; null when the system could not create it.
using HPALETTE = SDL_Palette*;
HPALETTE CreatePalette(const LOGPALETTE* description);
// Tests use this to make the next CreatePalette call fail.
void FailNextCreatePaletteForTesting();

enum class TPixelFormat { pfDevice, pf8bit, pf32bit };

class TBitmap {
 public:
  TBitmap();
  ~TBitmap();
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int w);
  void SetHeight(int h);
  TPixelFormat PixelFormat() const { return format_; }
  void SetPixelFormat(TPixelFormat format);
  // Takes the palette as the bitmap's colour table; the bitmap owns it from then on.
  void SetPalette(HPALETTE palette);
  HPALETTE Palette() const;

  // The pixel bytes of row y, row 0 at the top; the bitmap is made on first use.
  uint8_t* ScanLine(int y);
  // Bytes from one row to the next (0 before the bitmap is made).
  ptrdiff_t Pitch() const;
  SDL_Surface* Surface();

 private:
  void Recreate();

  int width_ = 0, height_ = 0;
  TPixelFormat format_ = TPixelFormat::pfDevice;
  SDL_Surface* surface_ = nullptr;
  SDL_Palette* palette_ = nullptr;  // owned; set on the surface
};

}  // namespace rn::forms
