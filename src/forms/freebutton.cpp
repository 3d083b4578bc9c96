// The night and steel schemes of the owner-drawn button.
#include "forms/freebutton.h"

namespace rn::forms {

namespace {
// The four colours one paint of the button needs: the face gradient's two ends, the one-pixel
// outline, and the highlight row under the top edge.
struct Scheme {
  RGB face_top, face_bottom, border, highlight;
};
// The night preset: deep blue-grey glass on a dark ground, lit from above.
Scheme SchemeFor(TCustomColor preset, bool hovered, bool pressed) {
  Scheme s{{0x2A, 0x30, 0x4A}, {0x0E, 0x10, 0x1C}, {0x4E, 0x58, 0x86}, {0x5C, 0x66, 0x98}};
  if (preset == TCustomColor::ccSteel)
    s = {{0x60, 0x66, 0x70}, {0x30, 0x34, 0x3A}, {0x90, 0x98, 0xA4}, {0xB0, 0xB8, 0xC4}};
  // Pressed swaps the gradient so the face looks lit from below; the highlight takes the new,
  // darker top colour and melts into the face.
  if (pressed) {
    std::swap(s.face_top, s.face_bottom);
    s.highlight = s.face_top;
  } else if (hovered) {
    // Hover lightens top and border, blue most: night's face top 0x2A,0x30,0x4A becomes
    // 0x42,0x4C,0x7A, and no channel of either preset wraps past 0xFF.
    s.face_top = {uint8_t(s.face_top.r + 0x18), uint8_t(s.face_top.g + 0x1C), uint8_t(s.face_top.b + 0x30)};
    s.border = {uint8_t(s.border.r + 0x20), uint8_t(s.border.g + 0x28), uint8_t(s.border.b + 0x40)};
  }
  return s;
}
TColor ToColor(RGB c) { return RGBColor(c.r, c.g, c.b); }
}  // namespace

TFreeButton::TFreeButton(TComponent* owner) : TPushButton(owner) { SetBounds(0, 0, 75, 25); }

void TFreeButton::SetBackColor(TColor color) {
  back_color_ = color;
  Invalidate();
}

void TFreeButton::SetCustomColor(TCustomColor preset) {
  preset_ = preset;
  Invalidate();
}

void TFreeButton::Paint(TCanvas& canvas) {
  const TRect r = ClientRect();
  canvas.FillRect(r, back_color_);
  const Scheme s = SchemeFor(preset_, Hovered(), Pressed());
  // Rounded look: the corner pixels stay in the background colour.
  const TRect face{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  canvas.FillGradient(face, s.face_top, s.face_bottom);
  // Each edge stops one pixel short of the corners, which keep back_color_.
  canvas.FillRect({r.left + 1, r.top, r.right - 1, r.top + 1}, ToColor(s.border));
  canvas.FillRect({r.left + 1, r.bottom - 1, r.right - 1, r.bottom}, ToColor(s.border));
  canvas.FillRect({r.left, r.top + 1, r.left + 1, r.bottom - 1}, ToColor(s.border));
  canvas.FillRect({r.right - 1, r.top + 1, r.right, r.bottom - 1}, ToColor(s.border));
  canvas.FillRect({face.left + 1, face.top, face.right - 1, face.top + 1}, ToColor(s.highlight));

  TextSize size = MeasureText(Font(), Caption());
  // Pressed moves the caption one pixel down and right; centred, 40-pixel text on the 75-pixel
  // default starts at x 17.
  const int shift = Pressed() ? 1 : 0;
  canvas.TextOut((r.Width() - size.width) / 2 + shift, (r.Height() - size.height) / 2 + shift, Font(),
                 Caption());
}

}  // namespace rn::forms
