// A drawing surface for one control: an origin and a clip rectangle over the form's back buffer.
#pragma once

#include <algorithm>
#include <string>

#include "forms/font.h"
#include "forms/types.h"

struct SDL_Surface;

namespace rn::forms {

class TCanvas {
 public:
  // `target` is 32-bit ARGB; (origin_x, origin_y) is the control's top-left corner in it, and
  // nothing outside `clip` (target coordinates) is touched.
  TCanvas(SDL_Surface* target, int origin_x, int origin_y, const TRect& clip);

  SDL_Surface* Target() const { return target_; }
  void FillRect(const TRect& r, TColor color);
  void FrameRect(const TRect& r, TColor color);  // a one-pixel frame inside r
  // Draws `surface` with its top-left at (x, y); 8-bit surfaces go through their palette.
  void Draw(int x, int y, SDL_Surface* surface);
  // One line of text with its top-left at (x, y).
  void TextOut(int x, int y, const TFont& font, const std::string& text);
  void FillGradient(const TRect& r, RGB top, RGB bottom);  // vertical

 private:
  SDL_Surface* target_;
  int ox_, oy_;
  TRect clip_;
};

}  // namespace rn::forms
