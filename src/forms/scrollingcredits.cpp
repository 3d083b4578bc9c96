// Scrolling and painting of the credits; the formatting codes are applied per line.
#include "forms/scrollingcredits.h"

namespace rn::forms {

TScrollingCredits::TScrollingCredits(TComponent* owner)
    : TControl(owner), step_timer_(new TTimer(this)) {
  step_timer_->SetInterval(50);
  step_timer_->SetEnabled(false);
  step_timer_->OnTimer = [this](TObject*) { Step(); };
  credits_font_.Color = clWhite;
}

void TScrollingCredits::SetVisible(bool on) {
  if (on == switched_on_) return;
  switched_on_ = on;
  step_timer_->SetEnabled(switched_on_ && animate_);
  Invalidate();
}

void TScrollingCredits::SetCredits(std::vector<std::string> lines) {
  credits_ = std::move(lines);
  Invalidate();
}

void TScrollingCredits::SetCreditsFont(const TFont& font) {
  credits_font_ = font;
  Invalidate();
}

void TScrollingCredits::SetBackgroundColor(TColor c) {
  background_ = c;
  Invalidate();
}

void TScrollingCredits::SetBorderColor(TColor c) {
  border_color_ = c;
  Invalidate();
}

void TScrollingCredits::SetShowBorder(bool v) {
  show_border_ = v;
  Invalidate();
}

void TScrollingCredits::SetAnimate(bool v) {
  animate_ = v;
  // Every start puts the text back just below the bottom edge.
  if (animate_) offset_ = 0;
  step_timer_->SetEnabled(switched_on_ && animate_);
  Invalidate();
}

int TScrollingCredits::LineHeight() const { return MeasureText(credits_font_, "").height; }

void TScrollingCredits::Step() {
  if (!switched_on_ || !animate_) return;
  ++offset_;
  const int text_height = LineHeight() * int(credits_.size());
  // The text has gone once its last line is above the top edge: it starts again from the bottom.
  if (offset_ > Height() + text_height) offset_ = 0;
  Invalidate();
}

void TScrollingCredits::Paint(TCanvas& canvas) {
  if (!switched_on_) return;
  canvas.FillRect(ClientRect(), background_);
  const int line_height = LineHeight();
  int y = Height() - offset_;
  for (const std::string& line : credits_) {
    if (y + line_height > 0 && y < Height()) {
      TextSize size = MeasureText(credits_font_, line);
      canvas.TextOut((Width() - size.width) / 2, y, credits_font_, line);
    }
    y += line_height;
  }
  if (show_border_) canvas.FrameRect(ClientRect(), border_color_);
}

}  // namespace rn::forms
