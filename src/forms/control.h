// Controls: rectangles on a parent that paint themselves and take the mouse; windowed controls hold others.
#pragma once

#include <vector>

#include "forms/canvas.h"
#include "forms/component.h"
#include "forms/font.h"
#include "forms/types.h"

namespace rn::forms {

class TWinControl;
class TForm;

class TControl : public TComponent {
  friend class TWinControl;

 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  TWinControl* Parent() const { return parent_; }
  void SetParent(TWinControl* parent);

  int Left() const { return bounds_.left; }
  int Top() const { return bounds_.top; }
  int Width() const { return bounds_.Width(); }
  int Height() const { return bounds_.Height(); }
  void SetLeft(int v) { SetBounds(v, Top(), Width(), Height()); }
  void SetTop(int v) { SetBounds(Left(), v, Width(), Height()); }
  void SetWidth(int v) { SetBounds(Left(), Top(), v, Height()); }
  void SetHeight(int v) { SetBounds(Left(), Top(), Width(), v); }
  virtual void SetBounds(int left, int top, int width, int height);
  TRect BoundsRect() const { return bounds_; }
  TRect ClientRect() const { return {0, 0, Width(), Height()}; }
  // The control's rectangle in the coordinates of the form's client area.
  TRect FormRect() const;

  TAlign Align() const { return align_; }
  void SetAlign(TAlign align);

  // Ordinary visibility: an invisible control neither paints nor takes the mouse.
  bool Visible() const { return visible_; }
  virtual void SetVisible(bool visible);
  bool Showing() const;  // visible, and so is every parent

  TColor Color() const { return color_; }
  void SetColor(TColor color);  // the control no longer takes its parent's colour
  bool ParentColor() const { return parent_color_; }
  void SetParentColor(bool v);
  const TFont& Font() const { return font_; }
  void SetFont(const TFont& font);
  bool ParentFont() const { return parent_font_; }
  void SetParentFont(bool v);
  // crDefault shows the parent's pointer.
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor cursor) { cursor_ = cursor; }

  virtual bool IsWindowed() const { return false; }
  // True when Paint covers every pixel of the control's rectangle: what lies under it is not
  // painted at all.
  virtual bool IsOpaque() const { return false; }

  // Marks the control for repainting by the message loop.
  void Invalidate();
  // Marks the control and repaints the window at once, without waiting for the message loop:
  // whatever else was marked goes out with it, in the same presentation.
  void Refresh();
  TForm* GetParentForm() const;

  TNotifyEvent OnClick;

  // Input, called by the form.
  virtual void Click();
  virtual void MouseDown(int /*x*/, int /*y*/) {}
  virtual void MouseUp(int x, int y);  // a release over the control is a click
  virtual void MouseEnter() {}
  virtual void MouseLeave() {}
  virtual void Paint(TCanvas& /*canvas*/) {}

 protected:
  virtual void FontChanged() {}
  void InvalidateFormRect(const TRect& r) const;

  TWinControl* parent_ = nullptr;
  TRect bounds_;
  TAlign align_ = TAlign::alNone;
  bool visible_ = true;
  TColor color_ = clBtnFace;
  TFont font_;
  bool parent_font_ = true;
  bool parent_color_ = true;
  TCursor cursor_ = crDefault;
};

class TWinControl : public TControl {
 public:
  explicit TWinControl(TComponent* owner) : TControl(owner) {}
  ~TWinControl() override;

  // Children in creation order; a later child lies above an earlier one.
  const std::vector<TControl*>& Controls() const { return controls_; }
  // Places the aligned children: bottom-aligned ones first, then the client-aligned ones fill the rest.
  void AlignControls();
  void SetBounds(int left, int top, int width, int height) override;

  // The topmost showing control at (x, y) in this control's coordinates: windowed children lie above
  // the drawn ones, a later child above an earlier one; this control itself when no child is hit.
  TControl* ControlAtPos(int x, int y);
  // Paints this control and its children into `target`, clipped to `clip` (form coordinates).
  void PaintTree(SDL_Surface* target, const TRect& clip);

 private:
  friend class TControl;
  std::vector<TControl*> controls_;
};

}  // namespace rn::forms
