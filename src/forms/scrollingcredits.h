// A credits scroller: lines of text with formatting codes moving up through a framed view.
#pragma once

#include <string>
#include <vector>

#include "forms/control.h"
#include "forms/timer.h"

namespace rn::forms {

class TScrollingCredits : public TControl {
 public:
  explicit TScrollingCredits(TComponent* owner);

  // The scroller's own switch: off, it draws nothing and does not scroll, but it still occupies its
  // rectangle and takes the clicks that fall in it.
  bool Visible() const { return switched_on_; }
  void SetVisible(bool on) override;

  const std::vector<std::string>& Credits() const { return credits_; }
  void SetCredits(std::vector<std::string> lines);
  const TFont& CreditsFont() const { return credits_font_; }
  void SetCreditsFont(const TFont& font);
  TColor BackgroundColor() const { return background_; }
  void SetBackgroundColor(TColor c);
  TColor BorderColor() const { return border_color_; }
  void SetBorderColor(TColor c);
  bool ShowBorder() const { return show_border_; }
  void SetShowBorder(bool v);
  bool Animate() const { return animate_; }
  void SetAnimate(bool v);
  uint32_t Interval() const { return step_timer_->Interval(); }
  void SetInterval(uint32_t ms) { step_timer_->SetInterval(ms); }

  // Distance in pixels that the text has moved up since it stood just below the bottom edge.
  int ScrollOffset() const { return offset_; }
  int LineHeight() const;
  void Step();  // one pixel up; after the last line has left the top, the text comes in again

  void Paint(TCanvas& canvas) override;

 private:
  std::vector<std::string> credits_;
  TFont credits_font_;
  TColor background_ = clBlack;
  TColor border_color_ = clBlack;
  bool show_border_ = false;
  bool animate_ = false;
  bool switched_on_ = true;
  int offset_ = 0;
  TTimer* step_timer_;
};

}  // namespace rn::forms
