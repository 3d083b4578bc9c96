// The modal message dialog and its push buttons.
#include "forms/dialogs.h"

#include <SDL.h>

#include <algorithm>
#include <sstream>

#include "forms/application.h"
#include "forms/stdctrls.h"

namespace rn::forms {

namespace {

const TFont kDialogFont{"MS Sans Serif", -11, 0, clWindowText};
constexpr TColor kLight = RGBColor(0xFF, 0xFF, 0xFF), kShadow = RGBColor(0x80, 0x80, 0x80),
                 kDark = RGBColor(0x40, 0x40, 0x40);

// mtCustom and any other unlisted type give an empty caption.
const char* CaptionFor(TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtWarning: return "Warning";
    case TMsgDlgType::mtError: return "Error";
    case TMsgDlgType::mtInformation: return "Information";
    case TMsgDlgType::mtConfirmation: return "Confirm";
    default: return "";
  }
}

// Breaks a message into lines no wider than `width` pixels, at spaces where it can.
std::vector<std::string> WrapText(const TFont& font, const std::string& text, int width) {
  // Words are split on any whitespace, so runs of spaces collapse into one. A line breaks only
  // when it already holds a word, so a single word wider than `width` stays on its own overlong
  // line. Empty text still yields one empty line.
  std::vector<std::string> lines;
  std::istringstream words(text);
  std::string line, word;
  while (words >> word) {
    const std::string candidate = line.empty() ? word : line + " " + word;
    if (!line.empty() && MeasureText(font, candidate).width > width) {
      lines.push_back(line);
      line = word;
    } else {
      line = candidate;
    }
  }
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// The information sign: a blue disc with a white "i".
class TDialogIcon : public TControl {
 public:
  using TControl::TControl;
  void Paint(TCanvas& canvas) override {
    // Pixels within 15.5 of the centre (15.5,15.5) form the disc, and those beyond 14 form its
    // darker rim; the rest stay unpainted.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const double dx = x - 15.5, dy = y - 15.5, d = dx * dx + dy * dy;
        if (d <= 15.5 * 15.5) canvas.FillRect(Bounds(x, y, 1, 1), d > 14.0 * 14.0 ? RGBColor(0x10, 0x30, 0x90) : RGBColor(0x30, 0x68, 0xE0));
      }
    canvas.FillRect(Bounds(14, 7, 4, 4), clWhite);
    canvas.FillRect(Bounds(14, 13, 4, 12), clWhite);
    canvas.FillRect(Bounds(12, 13, 2, 2), clWhite);
    canvas.FillRect(Bounds(12, 23, 8, 2), clWhite);
  }
};

}  // namespace

TButton::TButton(TComponent* owner) : TPushButton(owner) {
  // Buttons default to 75x25 in the dialog font.
  SetBounds(0, 0, 75, 25);
  SetFont(kDialogFont);
}

void TButton::SetFocused(bool v) {
  focused_ = v;
  Invalidate();
}

// A focused button gets a black outer frame. A raised button has a light top-left and a shadowed
// bottom-right; a pressed one has a single shadow frame, and its caption shifts by one pixel.
void TButton::Paint(TCanvas& canvas) {
  const TRect r = ClientRect();
  const bool down = Pressed();
  canvas.FillRect(r, clBtnFace);
  canvas.FrameRect(r, focused_ ? clBlack : kDark);
  const TRect inner{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  if (down) {
    canvas.FrameRect(inner, kShadow);
  } else {
    canvas.FillRect({inner.left, inner.top, inner.right - 1, inner.top + 1}, kLight);
    canvas.FillRect({inner.left, inner.top, inner.left + 1, inner.bottom - 1}, kLight);
    canvas.FillRect({inner.left, inner.bottom - 1, inner.right, inner.bottom}, kShadow);
    canvas.FillRect({inner.right - 1, inner.top, inner.right, inner.bottom}, kShadow);
  }
  const TextSize size = MeasureText(Font(), Caption());
  const int shift = down ? 1 : 0;
  // The caption is centred: a 30-pixel-wide caption on a 75-pixel button starts at x 22.
  canvas.TextOut((r.Width() - size.width) / 2 + shift, (r.Height() - size.height) / 2 + shift, Font(), Caption());
  if (focused_) {
    // A dotted focus frame inside the face.
    const TRect f{r.left + 4, r.top + 4, r.right - 4, r.bottom - 4};
    // Every second pixel along each edge makes the dots.
    for (int x = f.left; x < f.right; x += 2) {
      canvas.FillRect(Bounds(x, f.top, 1, 1), clBlack);
      canvas.FillRect(Bounds(x, f.bottom - 1, 1, 1), clBlack);
    }
    for (int y = f.top; y < f.bottom; y += 2) {
      canvas.FillRect(Bounds(f.left, y, 1, 1), clBlack);
      canvas.FillRect(Bounds(f.right - 1, y, 1, 1), clBlack);
    }
  }
}

TMessageForm::TMessageForm(TComponent* owner, const std::string& message, TMsgDlgType type,
                           TMsgDlgButtons buttons)
    : TForm(owner) {
  SetCaption(CaptionFor(type));
  SetBorderStyle(TFormBorderStyle::bsDialog);
  SetPosition(TPosition::poScreenCenter);
  SetFont(kDialogFont);

  // The message wraps at 280 pixels.
  const std::vector<std::string> lines = WrapText(kDialogFont, message, 280);
  const int line_height = MeasureText(kDialogFont, "").height;
  int text_width = 0;
  for (const auto& l : lines) text_width = std::max(text_width, MeasureText(kDialogFont, l).width);

  struct ButtonKind {
    TMsgDlgBtn flag;
    const char* caption;
    TModalResult result;
  };
  const ButtonKind kinds[] = {{mbYes, "&Yes", mrYes}, {mbNo, "&No", mrNo}, {mbOK, "OK", mrOk}, {mbCancel, "Cancel", mrCancel}};
  int count = 0;
  for (const ButtonKind& s : kinds) count += (buttons & s.flag) ? 1 : 0;
  const int button_w = 75, button_h = 25, gap = 8;
  // For example, two buttons need 2 * 75 + 8 = 158 pixels.
  const int buttons_width = count * button_w + std::max(0, count - 1) * gap;
  const bool icon = type != TMsgDlgType::mtCustom;
  const int text_left = icon ? 12 + 32 + 12 : 12;
  // The width fits either the text with its margins or the buttons with 12 pixels on each side,
  // whichever is wider.
  const int width = std::max(text_left + text_width + 16, buttons_width + 24);
  // With an icon, the text block is at least as tall as the 32-pixel icon.
  const int text_height = std::max(int(lines.size()) * line_height, icon ? 32 : 0);
  // The height is a 12-pixel top margin, the text, a 14-pixel gap, the button row and a 12-pixel
  // bottom margin.
  const int height = 12 + text_height + 14 + button_h + 12;
  SetClientSize(width, height);

  if (icon) {
    auto* i = new TDialogIcon(this);
    i->SetParent(this);
    i->SetBounds(12, 12, 32, 32);
  }
  for (size_t k = 0; k < lines.size(); ++k) {
    auto* label = new TLabel(this);
    label->SetParent(this);
    label->SetFont(kDialogFont);
    label->SetTransparent(true);
    label->SetLeft(text_left);
    // A single line beside the icon moves down 9 pixels.
    label->SetTop(12 + int(k) * line_height + (icon && lines.size() == 1 ? 9 : 0));
    label->SetCaption(lines[k]);
  }
  // The button row is centred, always in the order Yes, No, OK, Cancel, whatever the flags.
  int x = (width - buttons_width) / 2;
  const bool has_cancel = buttons & mbCancel;
  for (const ButtonKind& s : kinds) {
    if (!(buttons & s.flag)) continue;
    auto* b = new TButton(this);
    b->SetParent(this);
    b->SetBounds(x, height - 12 - button_h, button_w, button_h);
    // The accelerator marks are drawn without their ampersand.
    std::string caption = s.caption;
    std::erase(caption, '&');
    b->SetCaption(caption);
    b->SetModalResult(s.result);
    // A click stores the button's result, which ends the loop in ShowModal.
    b->OnClick = [this, r = s.result](TObject*) { modal_result_ = r; };
    buttons_.push_back(b);
    x += button_w + gap;
  }
  if (!buttons_.empty()) buttons_.front()->SetFocused(true);
  // Escape gives Cancel when that button exists, otherwise No, then OK, and Cancel as the last
  // fallback.
  cancel_result_ = has_cancel ? mrCancel : (buttons & mbNo) ? mrNo : (buttons & mbOK) ? mrOk : mrCancel;
  OnKeyDown = [this](TObject*, uint16_t& key, TShiftState) { HandleKey(key); };
}

TButton* TMessageForm::ButtonFor(TModalResult r) const {
  for (TButton* b : buttons_)
    if (b->ModalResult() == r) return b;
  return nullptr;
}

void TMessageForm::HandleKey(uint16_t key) {
  auto focused = std::find_if(buttons_.begin(), buttons_.end(), [](TButton* b) { return b->Focused(); });
  if (key == vk::Escape) {
    modal_result_ = cancel_result_;
  } else if ((key == vk::Return || key == vk::Space) && focused != buttons_.end()) {
    modal_result_ = (*focused)->ModalResult();
  } else if ((key == vk::Tab || key == vk::Right || key == vk::Left) && focused != buttons_.end()) {
    const ptrdiff_t n = ptrdiff_t(buttons_.size());
    const ptrdiff_t i = focused - buttons_.begin();
    // Tab and Right move forward and Left moves back, wrapping around: with three buttons, Left
    // from the first gives (0 + 2) % 3 = 2.
    const ptrdiff_t next = (i + (key == vk::Left ? n - 1 : 1)) % n;
    (*focused)->SetFocused(false);
    buttons_[size_t(next)]->SetFocused(true);
  } else if (key == 'Y' && ButtonFor(mrYes)) {
    modal_result_ = mrYes;
  } else if (key == 'N' && ButtonFor(mrNo)) {
    modal_result_ = mrNo;
  }
}

TModalResult TMessageForm::ShowModal() {
  TForm* owner = Application->MainForm();
  // The main form takes no input while the dialog runs, and it gets input back after the dialog
  // hides.
  if (owner && owner != this) owner->SetInputEnabled(false);
  Show();
  if (owner && owner != this && owner->HandleAllocated() && Handle()) {
    SDL_SetWindowModalFor(Handle(), owner->Handle());
    SDL_RaiseWindow(Handle());
  }
  while (modal_result_ == mrNone && !Application->Terminated()) {
    Application->HandleMessage();
    // A hidden dialog with no result was closed by its window, which counts as Cancel.
    if (!IsShown() && modal_result_ == mrNone) modal_result_ = mrCancel;  // the close box
  }
  Hide();
  if (owner && owner != this) {
    owner->SetInputEnabled(true);
    if (owner->HandleAllocated()) SDL_RaiseWindow(owner->Handle());
  }
  // Ending through termination with no result also gives Cancel.
  return modal_result_ == mrNone ? mrCancel : modal_result_;
}

namespace {
MessageDlgAnswerer g_answerer = nullptr;
}  // namespace

void SetMessageDlgAnswererForTesting(MessageDlgAnswerer answerer) { g_answerer = answerer; }

TModalResult MessageDlg(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons, int /*help_context*/) {
  // With an answerer set, no window is made and the answerer's result is returned.
  if (g_answerer) return g_answerer(message);
  auto* dialog = new TMessageForm(Application, message, type, buttons);
  const TModalResult result = dialog->ShowModal();
  // Deleting the dialog also removes it from the Application's components.
  delete dialog;
  return result;
}

}  // namespace rn::forms
