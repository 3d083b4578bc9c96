// Painting and self-sizing of the standard controls.
#include "forms/stdctrls.h"

#include <SDL.h>

namespace rn::forms {

void TPanel::Paint(TCanvas& canvas) { canvas.FillRect(ClientRect(), Color()); }

TLabel::~TLabel() { DropRenderedText(); }

// Frees the cached caption surface and clears the pointer, so the next Paint renders it afresh
// with the current font and caption.
void TLabel::DropRenderedText() {
  if (rendered_) SDL_FreeSurface(rendered_);
  rendered_ = nullptr;
}

void TLabel::FontChanged() {
  DropRenderedText();
  AdjustBounds();
}

void TLabel::SetCaption(const std::string& caption) {
  // An unchanged caption keeps the cached surface and causes no resize or repaint.
  if (caption == caption_) return;
  caption_ = caption;
  DropRenderedText();
  AdjustBounds();
  Invalidate();
}

void TLabel::SetAutoSize(bool v) {
  auto_size_ = v;
  AdjustBounds();
}

void TLabel::SetTransparent(bool v) {
  transparent_ = v;
  Invalidate();
}

void TLabel::AdjustBounds() {
  // With auto-size off the bounds stay as set; turning it off keeps the current size.
  if (!auto_size_) return;
  TextSize size = MeasureText(Font(), caption_);
  // The left edge stays where it is; width and height follow the text.
  SetBounds(Left(), Top(), size.width, size.height);
}

void TLabel::Paint(TCanvas& canvas) {
  if (!transparent_) canvas.FillRect(ClientRect(), Color());
  // Rendered lazily on the first paint after a drop; the destructor frees it.
  if (!rendered_) rendered_ = RenderText(Font(), caption_);
  canvas.Draw(0, 0, rendered_);
}

bool TImage::IsOpaque() const {
  TBitmap* bitmap = picture_.Bitmap();
  SDL_Surface* s = bitmap ? bitmap->Surface() : nullptr;
  if (!s || s->w < Width() || s->h < Height() || SDL_HasColorKey(s)) return false;
  // Starts as blend, so a failed query also counts as not opaque; only BLENDMODE_NONE on a surface
  // that covers the whole control is opaque.
  SDL_BlendMode mode = SDL_BLENDMODE_BLEND;
  return SDL_GetSurfaceBlendMode(s, &mode) == 0 && mode == SDL_BLENDMODE_NONE;
}

void TImage::Paint(TCanvas& canvas) {
  if (TBitmap* bitmap = picture_.Bitmap()) canvas.Draw(0, 0, bitmap->Surface());
}

}  // namespace rn::forms
