// A credits scroller: lines of text with formatting codes moving up through a framed view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forms/control.h"
#include "forms/credits_format.h"
#include "forms/timer.h"

struct SDL_Surface;

namespace rn::forms {

class TScrollingCredits : public TControl {
 public:
  explicit TScrollingCredits(TComponent* owner);
  ~TScrollingCredits() override;

  // The scroller's own switch: off, it draws nothing and does not scroll, but it still occupies its
  // rectangle and takes the clicks that fall in it.
  bool Visible() const { return switched_on_; }
  void SetVisible(bool on) override;

  // The lines, each with its codes (see ParseCreditLine).
  const std::vector<std::string>& Credits() const { return credits_; }
  void SetCredits(std::vector<std::string> lines);
  // Every line starts from this font; its height is the distance between lines.
  const TFont& CreditsFont() const { return credits_font_; }
  void SetCreditsFont(const TFont& font);
  TColor BackgroundColor() const { return background_; }
  void SetBackgroundColor(TColor c);
  TColor BorderColor() const { return border_color_; }
  void SetBorderColor(TColor c);
  bool ShowBorder() const { return show_border_; }
  void SetShowBorder(bool v);
  // Setting it true, also when it is true already, puts the text back just below the bottom edge
  // and starts the scrolling; the first step comes one interval later.
  bool Animate() const { return animate_; }
  void SetAnimate(bool v);
  // Milliseconds per one-pixel step.
  uint32_t Interval() const { return step_timer_->Interval(); }
  void SetInterval(uint32_t ms) { step_timer_->SetInterval(ms); }

  // Pixels the text has moved up since it stood just below the bottom edge.
  int ScrollOffset() const { return offset_; }
  int LineHeight() const;
  // Steps from the start until the last line has left the top edge; the next step is the start
  // again.
  int PassLength() const;
  // One step of the timer: one pixel up while switched on and animating.
  void Step();
  // The parsed form of a line, as it is drawn.
  const CreditLine& ParsedLine(size_t index) const { return lines_[index].parsed; }

  void Paint(TCanvas& canvas) override;
  bool IsOpaque() const override { return switched_on_; }  // switched off, it draws nothing

 private:
  struct Line {
    CreditLine parsed;
    // Rendered on first use and kept: the same line is drawn again at every step.
    std::unique_ptr<SDL_Surface, void (*)(SDL_Surface*)> image{nullptr, nullptr};
    bool rendered = false;
  };
  SDL_Surface* LineImage(Line& line);
  void DropImages();

  std::vector<std::string> credits_;
  std::vector<Line> lines_;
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
