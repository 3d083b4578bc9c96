// Scrolling and painting of the credits, each line from the base font with its codes applied.
#include "forms/scrollingcredits.h"

#include <SDL.h>

namespace rn::forms {

TScrollingCredits::TScrollingCredits(TComponent* owner)
    : TControl(owner), step_timer_(new TTimer(this)) {
  step_timer_->SetInterval(50);
  step_timer_->SetEnabled(false);
  step_timer_->OnTimer = [this](TObject*) { Step(); };
  credits_font_.Color = clWhite;
}

TScrollingCredits::~TScrollingCredits() = default;

void TScrollingCredits::SetVisible(bool on) {
  if (on == switched_on_) return;
  switched_on_ = on;
  step_timer_->SetEnabled(switched_on_ && animate_);
  Invalidate();
}

void TScrollingCredits::SetCredits(std::vector<std::string> lines) {
  credits_ = std::move(lines);
  lines_.clear();
  lines_.reserve(credits_.size());
  for (const std::string& text : credits_) lines_.push_back(Line{ParseCreditLine(text)});
  Invalidate();
}

void TScrollingCredits::SetCreditsFont(const TFont& font) {
  if (font == credits_font_) return;
  credits_font_ = font;
  DropImages();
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
  if (animate_) offset_ = 0;
  // Off and on again, so that a restart also counts its first interval from now.
  step_timer_->SetEnabled(false);
  step_timer_->SetEnabled(switched_on_ && animate_);
  Invalidate();
}

int TScrollingCredits::LineHeight() const {
  return MeasureText(credits_font_, "").height;
}

int TScrollingCredits::PassLength() const {
  return Height() + LineHeight() * int(lines_.size());
}

void TScrollingCredits::Step() {
  if (!switched_on_ || !animate_) return;
  // At PassLength the last line has just gone above the top edge and nothing shows, which is
  // also what the start shows: the text comes in from the bottom again.
  if (++offset_ >= PassLength()) offset_ = 0;
  Invalidate();
}

SDL_Surface* TScrollingCredits::LineImage(Line& line) {
  if (!line.rendered) {
    TFont font = credits_font_;
    if (line.parsed.bold) font.Style |= fsBold;
    if (line.parsed.italic) font.Style |= fsItalic;
    if (line.parsed.underline) font.Style |= fsUnderline;
    if (line.parsed.color) font.Color = *line.parsed.color;
    line.image = {RenderText(font, line.parsed.text), &SDL_FreeSurface};
    line.rendered = true;
  }
  return line.image.get();
}

void TScrollingCredits::DropImages() {
  for (Line& line : lines_) {
    line.image.reset();
    line.rendered = false;
  }
}

void TScrollingCredits::Paint(TCanvas& canvas) {
  if (!switched_on_) return;
  canvas.FillRect(ClientRect(), background_);
  const int line_height = LineHeight();
  if (line_height > 0) {
    const int top = Height() - offset_;  // where the first line stands
    // Only the lines that reach into the view are drawn.
    size_t first = top < 0 ? size_t((-top) / line_height) : 0;
    for (size_t i = first; i < lines_.size(); ++i) {
      const int y = top + int(i) * line_height;
      if (y >= Height()) break;
      if (SDL_Surface* image = LineImage(lines_[i]))
        canvas.Draw((Width() - image->w) / 2, y, image);
    }
  }
  if (show_border_) canvas.FrameRect(ClientRect(), border_color_);
}

}  // namespace rn::forms
