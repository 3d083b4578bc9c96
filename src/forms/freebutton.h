// An owner-drawn push button: caption over a colour preset, a click on left-button release.
#pragma once

#include <string>

#include "forms/control.h"

namespace rn::forms {

enum class TCustomColor { ccNight, ccSteel, ccCustom };

class TFreeButton : public TControl {
 public:
  explicit TFreeButton(TComponent* owner);

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  TColor BackColor() const { return back_color_; }
  void SetBackColor(TColor color);
  TCustomColor CustomColor() const { return preset_; }
  void SetCustomColor(TCustomColor preset);

  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_ && hovered_; }

  // The button's own name for its click event; it fires on the release of the left button over it.
  TNotifyEvent& onClick = OnClick;

  void MouseDown(int x, int y) override;
  void MouseUp(int x, int y) override;
  void MouseEnter() override;
  void MouseLeave() override;
  void Paint(TCanvas& canvas) override;

 private:
  std::string caption_;
  TColor back_color_ = clBtnFace;
  TCustomColor preset_ = TCustomColor::ccNight;
  bool hovered_ = false;
  bool pressed_ = false;
};

}  // namespace rn::forms
