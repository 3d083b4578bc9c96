// Geometry, alignment, painting order and hit-testing of controls.
#include "forms/control.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "forms/form.h"

namespace rn::forms {

TControl::TControl(TComponent* owner) : TComponent(owner) {}

TControl::~TControl() {
  // A TWinControl destructor clears its children's parent_, so a child that outlives its parent
  // skips this step.
  if (parent_) std::erase(parent_->controls_, this);
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  // The old place is invalidated before the move and the new place after it, so both get
  // repainted.
  Invalidate();
  if (parent_) std::erase(parent_->controls_, this);
  parent_ = parent;
  if (parent_) {
    parent_->controls_.push_back(this);
    // SetFont clears parent_font_, so the comma expression sets it back to true after inheriting
    // the parent's font.
    if (parent_font_) SetFont(parent_->Font()), parent_font_ = true;
    if (parent_color_) color_ = parent_->Color();
    parent_->AlignControls();
  }
  Invalidate();
}

void TControl::SetBounds(int left, int top, int width, int height) {
  // Negative sizes become zero. Unchanged bounds return without any repainting; changed bounds
  // invalidate both the old and the new area.
  TRect next = Bounds(left, top, std::max(0, width), std::max(0, height));
  if (next == bounds_) return;
  Invalidate();
  bounds_ = next;
  Invalidate();
  if (parent_ && align_ != TAlign::alNone) parent_->AlignControls();
}

TRect TControl::FormRect() const {
  TRect r = bounds_;
  // Each ancestor's offset is added except the topmost one's, so the result is relative to the
  // root's client area. For example, a control at (5,5) in a panel at (10,20) on the form gives
  // (15,25).
  for (const TWinControl* p = parent_; p && p->parent_; p = p->parent_) r = r.Offset(p->Left(), p->Top());
  return r;
}

void TControl::SetAlign(TAlign align) {
  if (align == align_) return;
  align_ = align;
  if (parent_) parent_->AlignControls();
}

void TControl::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  Invalidate();
  if (parent_ && align_ != TAlign::alNone) parent_->AlignControls();
  // Hidden and shown controls change what lies under the pointer.
  if (TForm* form = GetParentForm()) form->PointerMayHaveChanged();
}

bool TControl::Showing() const {
  for (const TControl* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}

void TControl::SetColor(TColor color) {
  // The parent link is dropped even when the colour is unchanged.
  parent_color_ = false;
  if (color == color_) return;
  color_ = color;
  Invalidate();
}

void TControl::SetParentColor(bool v) {
  parent_color_ = v;
  if (v && parent_) {
    color_ = parent_->Color();
    Invalidate();
  }
}

void TControl::SetFont(const TFont& font) {
  parent_font_ = false;
  if (font == font_) return;
  font_ = font;
  FontChanged();
  Invalidate();
}

void TControl::SetParentFont(bool v) {
  parent_font_ = v;
  if (v && parent_) SetFont(parent_->Font()), parent_font_ = true;
}

TForm* TControl::GetParentForm() const {
  const TControl* c = this;
  while (c->parent_) c = c->parent_;
  // When the root of the parent chain is not a form, this yields nullptr, and nothing can be
  // invalidated.
  return dynamic_cast<TForm*>(const_cast<TControl*>(c));
}

void TControl::InvalidateFormRect(const TRect& r) const {
  if (TForm* form = GetParentForm()) form->InvalidateRect(r);
}

void TControl::Invalidate() {
  // A control without a parent has nowhere to be painted unless it is the form itself.
  if (parent_ || dynamic_cast<TForm*>(this)) InvalidateFormRect(FormRect());
}

void TControl::Refresh() {
  Invalidate();
  if (TForm* form = GetParentForm()) form->UpdateWindow();
}

void TControl::MouseUp(int x, int y) {
  // The coordinates are the control's own, so a release outside its rectangle is not a click.
  if (ClientRect().Contains(x, y)) Click();
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

TWinControl::~TWinControl() {
  for (TControl* c : controls_) c->parent_ = nullptr;
}

void TWinControl::SetBounds(int left, int top, int width, int height) {
  TControl::SetBounds(left, top, width, height);
  // New bounds can change the client rectangle, so the children are laid out again.
  AlignControls();
}

void TWinControl::AlignControls() {
  // The first pass goes in creation order: alTop children take strips off the top of `rest` and
  // alBottom children take strips off its bottom, each keeping its height, with bounds set
  // directly. For example, a 100x200 client area with an alTop of 20 and an alBottom of 30 leaves
  // {0,20,100,170}.
  TRect rest = ClientRect();
  for (TControl* c : controls_) {
    if (!c->visible_) continue;
    if (c->align_ == TAlign::alTop) {
      c->bounds_ = Bounds(rest.left, rest.top, rest.Width(), c->Height());
      rest.top += c->Height();
    } else if (c->align_ == TAlign::alBottom) {
      c->bounds_ = Bounds(rest.left, rest.bottom - c->Height(), rest.Width(), c->Height());
      rest.bottom -= c->Height();
    }
  }
  for (TControl* c : controls_) {
    // Every visible alClient child gets the whole remainder and is invalidated only when it moves;
    // a windowed one then lays out its own children.
    if (!c->visible_ || c->align_ != TAlign::alClient) continue;
    if (c->bounds_ != rest) {
      c->Invalidate();
      c->bounds_ = rest;
      c->Invalidate();
    }
    if (auto* w = dynamic_cast<TWinControl*>(c)) w->AlignControls();
  }
}

TControl* TWinControl::ControlAtPos(int x, int y) {
  // Children are searched windowed ones first, from last to first. A windowed hit recurses with
  // coordinates made relative to that child.
  for (bool windowed : {true, false}) {
    for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
      TControl* c = *it;
      if (c->IsWindowed() != windowed || !c->visible_ || !c->bounds_.Contains(x, y)) continue;
      if (auto* w = dynamic_cast<TWinControl*>(c)) return w->ControlAtPos(x - c->Left(), y - c->Top());
      return c;
    }
  }
  return this;
}

namespace {

// What is left of `rects` once `hole` is taken out of each; false when that would take more
// rectangles than `limit`, leaving `rects` as it was.
bool Subtract(std::vector<TRect>& rects, const TRect& hole, size_t limit) {
  std::vector<TRect> rest;
  for (const TRect& r : rects) {
    // Each rectangle that meets the hole splits into up to four parts. For example, {0,0,10,10}
    // minus {3,3,6,6} gives {0,0,10,3}, {0,6,10,10}, {0,3,3,6} and {6,3,10,6}.
    const TRect cut = r.Intersect(hole);
    if (cut.Empty()) {
      rest.push_back(r);
      continue;
    }
    // Bands above and below the hole, then the parts left and right of it.
    const TRect parts[] = {{r.left, r.top, r.right, cut.top},
                           {r.left, cut.bottom, r.right, r.bottom},
                           {r.left, cut.top, cut.left, cut.bottom},
                           {cut.right, cut.top, r.right, cut.bottom}};
    for (const TRect& p : parts)
      if (!p.Empty()) rest.push_back(p);
  }
  // The result replaces `rects` only within the limit; otherwise `rects` keeps the last set that
  // fit.
  if (rest.size() > limit) return false;
  rects = std::move(rest);
  return true;
}

}  // namespace

void TWinControl::PaintTree(SDL_Surface* target, const TRect& clip) {
  if (!visible_) return;
  TRect own = FormRect();
  TRect area = own.Intersect(clip);
  if (area.Empty()) return;
  // The control's own painting only where no opaque child will paint over it. Should the
  // uncovered part fall into too many pieces, it is painted whole: the children cover it anyway.
  std::vector<TRect> bare{area};
  for (const TControl* c : controls_)
    if (c->visible_ && c->IsOpaque() && !Subtract(bare, c->FormRect(), 8)) break;
  for (const TRect& r : bare) {
    // The origin is the control's corner, so Paint draws in client coordinates; Paint runs once
    // for each uncovered piece, clipped to that piece.
    TCanvas canvas(target, own.left, own.top, r);
    Paint(canvas);
  }
  // Drawn children first, in creation order; windowed children lie above all of them.
  for (bool windowed : {false, true}) {
    for (TControl* c : controls_) {
      if (c->IsWindowed() != windowed || !c->visible_) continue;
      if (auto* w = dynamic_cast<TWinControl*>(c)) {
        // Windowed children are clipped to this control's area, so they never paint outside their
        // parent.
        w->PaintTree(target, area);
        continue;
      }
      TRect r = c->FormRect();
      TRect a = r.Intersect(area);
      if (a.Empty()) continue;
      TCanvas cc(target, r.left, r.top, a);
      c->Paint(cc);
    }
  }
}

}  // namespace rn::forms
