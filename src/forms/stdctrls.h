// The standard controls the program uses: panel, label and image.
#pragma once

#include <memory>
#include <string>

#include "forms/control.h"
#include "forms/graphics.h"

struct SDL_Surface;

namespace rn::forms {

// A windowed control: it lies above the drawn children of its parent.
class TPanel : public TWinControl {
 public:
  explicit TPanel(TComponent* owner) : TWinControl(owner) {}
  bool IsWindowed() const override { return true; }
  bool IsOpaque() const override { return true; }
  void Paint(TCanvas& canvas) override;
};

// A line of text that sizes itself to its caption; opaque in its colour unless transparent.
class TLabel : public TControl {
 public:
  explicit TLabel(TComponent* owner) : TControl(owner) {}
  ~TLabel() override;

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  bool AutoSize() const { return auto_size_; }
  void SetAutoSize(bool v);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool v);
  bool IsOpaque() const override { return !transparent_; }
  void Paint(TCanvas& canvas) override;

 protected:
  void FontChanged() override;

 private:
  void AdjustBounds();
  void DropRenderedText();

  std::string caption_;
  // The caption drawn once; a moving label repaints it many times a second.
  SDL_Surface* rendered_ = nullptr;
  bool auto_size_ = true;
  bool transparent_ = false;
};

// The picture of an image control: it keeps its own bitmap for as long as it lives.
class TPicture {
 public:
  TBitmap* Bitmap() const { return bitmap_.get(); }
  // Takes the bitmap as the picture's own.
  void SetBitmap(std::unique_ptr<TBitmap> bitmap) { bitmap_ = std::move(bitmap); }

 private:
  std::unique_ptr<TBitmap> bitmap_;
};

class TImage : public TControl {
 public:
  explicit TImage(TComponent* owner) : TControl(owner) {}
  TPicture& Picture() { return picture_; }
  void Paint(TCanvas& canvas) override;  // unscaled, from the top-left corner
  // A bitmap without transparency that reaches the control's edges hides what lies under it.
  bool IsOpaque() const override;

 private:
  TPicture picture_;
};

}  // namespace rn::forms
