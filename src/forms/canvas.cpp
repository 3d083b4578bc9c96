// Software drawing onto the form's back buffer through SDL surfaces.
#include "forms/canvas.h"

#include <SDL.h>

#include "forms/indexed_blit.h"

namespace rn::forms {

// A colour with its high bit set names a system colour by its low byte: 15 and 8 have fixed values
// and every other index falls back to grey. Any other colour holds red in the low byte, then
// green, then blue.
RGB ColorToRGB(TColor color) {
  if (color & 0x80000000u) {
    switch (color & 0xFF) {
      case 15: return {0xD4, 0xD0, 0xC8};  // button face
      case 8: return {0, 0, 0};            // window text
      default: return {0xC0, 0xC0, 0xC0};
    }
  }
  // For example, 0x00FF8040 gives r = 0x40, g = 0x80, b = 0xFF.
  return {uint8_t(color & 0xFF), uint8_t((color >> 8) & 0xFF), uint8_t((color >> 16) & 0xFF)};
}

// Rectangles that do not overlap collapse to the default rectangle, so callers only need to test
// Empty(). For example, {0,0,10,10} with {5,5,20,20} gives {5,5,10,10}, while {0,0,10,10} with
// {20,20,30,30} gives right < left and so returns {}.
TRect TRect::Intersect(const TRect& o) const {
  TRect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
          std::min(bottom, o.bottom)};
  if (r.Empty()) return {};
  return r;
}

TRect TRect::Union(const TRect& o) const {
  // An empty side is ignored, so joining with an empty rectangle never stretches the result out to
  // its corner.
  if (Empty()) return o;
  if (o.Empty()) return *this;
  return {std::min(left, o.left), std::min(top, o.top), std::max(right, o.right),
          std::max(bottom, o.bottom)};
}

namespace {
// SDL wants x, y, width and height rather than the four edges.
SDL_Rect ToSdl(const TRect& r) { return SDL_Rect{r.left, r.top, r.Width(), r.Height()}; }
}  // namespace

TCanvas::TCanvas(SDL_Surface* target, int origin_x, int origin_y, const TRect& clip)
    : target_(target), ox_(origin_x), oy_(origin_y), clip_(clip) {}

void TCanvas::FillRect(const TRect& r, TColor color) {
  // `r` is in control coordinates: shifting it by the origin puts it in target coordinates, and
  // clipping keeps the fill inside `clip_`.
  TRect t = r.Offset(ox_, oy_).Intersect(clip_);
  if (t.Empty()) return;
  RGB c = ColorToRGB(color);
  SDL_Rect sr = ToSdl(t);
  SDL_FillRect(target_, &sr, SDL_MapRGB(target_->format, c.r, c.g, c.b));
}

void TCanvas::FrameRect(const TRect& r, TColor color) {
  // Each of the four one-pixel strips is clipped on its own; the corners are filled twice.
  FillRect({r.left, r.top, r.right, r.top + 1}, color);
  FillRect({r.left, r.bottom - 1, r.right, r.bottom}, color);
  FillRect({r.left, r.top, r.left + 1, r.bottom}, color);
  FillRect({r.right - 1, r.top, r.right, r.bottom}, color);
}

void TCanvas::FillGradient(const TRect& r, RGB top, RGB bottom) {
  const int h = r.Height();
  for (int y = 0; y < h; ++y) {
    // Row y gets a + (b - a) * y / (h - 1), so the first row is `top` and the last is `bottom`;
    // the max(1, ...) keeps a one-row gradient from dividing by zero. The ints allow a falling
    // component. For example, r from 0 to 200 over h = 5 gives 0, 50, 100, 150, 200.
    auto mix = [&](uint8_t a, uint8_t b) { return uint8_t(a + (int(b) - int(a)) * y / std::max(1, h - 1)); };
    FillRect({r.left, r.top + y, r.right, r.top + y + 1},
             RGBColor(mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b)));
  }
}

void TCanvas::Draw(int x, int y, SDL_Surface* surface) {
  if (!surface) return;
  TRect dest = Bounds(x + ox_, y + oy_, surface->w, surface->h);
  TRect vis = dest.Intersect(clip_).Intersect({0, 0, target_->w, target_->h});
  if (vis.Empty()) return;
  // The source rectangle skips whatever the clipping cut off at the left and top: a dest.left of
  // -5 becomes vis.left 0 and src.x 5.
  SDL_Rect src{vis.left - dest.left, vis.top - dest.top, vis.Width(), vis.Height()};
  // An opaque 8-bit picture takes one pass of table look-ups straight into the target.
  if (BlitIndexed(surface, src.x, src.y, src.w, src.h, target_, vis.left, vis.top)) return;
  // When BlitIndexed does not handle the picture, SDL's general blit copies the same clipped
  // rectangles.
  SDL_Rect dst = ToSdl(vis);
  SDL_BlitSurface(surface, &src, target_, &dst);
}

void TCanvas::TextOut(int x, int y, const TFont& font, const std::string& text) {
  // The text is rendered into a temporary surface that goes through Draw, so it is clipped the
  // same way, and it is freed afterwards; a failed render draws nothing.
  SDL_Surface* s = RenderText(font, text);
  if (!s) return;
  Draw(x, y, s);
  SDL_FreeSurface(s);
}

}  // namespace rn::forms
