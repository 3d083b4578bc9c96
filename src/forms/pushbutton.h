// Push buttons: a caption, hovered and held state from the mouse, a click on release over the button.
#pragma once

#include <string>

#include "forms/control.h"

namespace rn::forms {

// Input decides hovered and held; the drawing of a derived button reads that state.
class TPushButton : public TControl {
 public:
  using TControl::TControl;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  bool Hovered() const { return hovered_; }
  // Held down with the pointer still over the button: drawn pushed in.
  bool Pressed() const { return held_ && hovered_; }

  void MouseDown(int x, int y) override;
  void MouseUp(int x, int y) override;  // a release over the button is a click
  void MouseEnter() override;
  void MouseLeave() override;

 private:
  std::string caption_;
  bool hovered_ = false;
  bool held_ = false;
};

}  // namespace rn::forms
