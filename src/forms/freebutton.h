// An owner-drawn push button: caption over a colour preset, a click on left-button release.
#pragma once

#include <string>

#include "forms/pushbutton.h"

namespace rn::forms {

enum class TCustomColor { ccNight, ccSteel, ccCustom };

class TFreeButton : public TPushButton {
 public:
  explicit TFreeButton(TComponent* owner);

  TColor BackColor() const { return back_color_; }
  void SetBackColor(TColor color);
  TCustomColor CustomColor() const { return preset_; }
  void SetCustomColor(TCustomColor preset);

  // The button's own name for its click event; it fires on the release of the left button over it.
  TNotifyEvent& onClick = OnClick;

  void Paint(TCanvas& canvas) override;
  bool IsOpaque() const override { return true; }  // the background colour fills the corners

 private:
  TColor back_color_ = clBtnFace;
  TCustomColor preset_ = TCustomColor::ccNight;
};

}  // namespace rn::forms
