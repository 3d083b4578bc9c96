// The mouse side of push buttons.
#include "forms/pushbutton.h"

namespace rn::forms {

void TPushButton::SetCaption(const std::string& caption) {
  caption_ = caption;
  Invalidate();
}

void TPushButton::MouseDown(int, int) {
  // Setting hovered too makes Pressed() true at once, even with no MouseEnter before the press.
  held_ = hovered_ = true;
  Invalidate();
}

void TPushButton::MouseUp(int x, int y) {
  held_ = false;
  Invalidate();
  // held_ is cleared first, so Pressed() is already false when the base handler runs.
  TControl::MouseUp(x, y);
}

void TPushButton::MouseEnter() {
  hovered_ = true;
  Invalidate();
}

void TPushButton::MouseLeave() {
  hovered_ = false;
  Invalidate();
}

}  // namespace rn::forms
