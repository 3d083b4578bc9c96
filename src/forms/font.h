// Fonts: a family name, a pixel height and a style, resolved through fontconfig and drawn with SDL_ttf.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forms/types.h"

struct _TTF_Font;
struct SDL_Surface;

namespace rn::forms {

enum TFontStyle : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4 };

struct TFont {
  std::string Name = "MS Sans Serif";
  int Height = -11;  // negative: the character height in pixels, as the original platform counts it
  uint8_t Style = 0;
  TColor Color = clWindowText;

  bool operator==(const TFont&) const = default;
};

// Where fontconfig found a family: the file and face it substitutes for it.
struct FontMatch {
  std::string file;
  // On Windows the face comes from GDI as bytes, not as a file.
  std::shared_ptr<const std::vector<uint8_t>> data;
  int index = 0;
  std::string family;
  bool bold = false;    // the face itself is bold (otherwise bold is synthesised)
  bool italic = false;  // likewise for italic
};
FontMatch MatchFont(const std::string& family, bool bold, bool italic);

// An opened face at the font's pixel size, cached for the life of the process.
_TTF_Font* OpenFont(const TFont& font);

struct TextSize {
  int width = 0, height = 0;
};
// The size of one line of text as a label sizes itself: its advance width and the font's line height.
TextSize MeasureText(const TFont& font, const std::string& text);
// Renders one line of text in the font's colour on a transparent background; nullptr for empty text.
SDL_Surface* RenderText(const TFont& font, const std::string& text);

}  // namespace rn::forms
