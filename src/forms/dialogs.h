// The standard modal message dialog: an icon, a message and a row of buttons, answered by a result.
#pragma once

#include <cstdint>
#include <string>

#include "forms/control.h"
#include "forms/form.h"
#include "forms/pushbutton.h"

namespace rn::forms {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : uint8_t { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8 };
using TMsgDlgButtons = uint8_t;

using TModalResult = int;
inline constexpr TModalResult mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7;

// A classic push button: raised grey face, sunken while held, a focus frame, a click on release.
class TButton : public TPushButton {
 public:
  explicit TButton(TComponent* owner);
  TModalResult ModalResult() const { return modal_result_; }
  void SetModalResult(TModalResult r) { modal_result_ = r; }
  bool Focused() const { return focused_; }
  void SetFocused(bool v);

  void Paint(TCanvas& canvas) override;

 private:
  TModalResult modal_result_ = mrNone;
  bool focused_ = false;
};

// Shows a modal dialog and waits for its answer. Its own message loop goes on dispatching every
// timer of the application, while the other windows take no input. The close box answers
// mrCancel, Escape the cancelling button (No when there is no Cancel), Enter the focused button.
TModalResult MessageDlg(const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons, int help_context);

// Tests answer MessageDlg through this instead of a window; null restores the dialog.
using MessageDlgAnswerer = TModalResult (*)(const std::string& message);
void SetMessageDlgAnswererForTesting(MessageDlgAnswerer answerer);

// The dialog that MessageDlg shows, for tests that drive it without a loop.
class TMessageForm : public TForm {
 public:
  TMessageForm(TComponent* owner, const std::string& message, TMsgDlgType type, TMsgDlgButtons buttons);
  TModalResult ModalResult() const { return modal_result_; }
  void SetModalResult(TModalResult r) { modal_result_ = r; }
  TButton* ButtonFor(TModalResult r) const;
  // Runs the dialog's own loop until it has an answer; the owner form takes no input meanwhile.
  TModalResult ShowModal();
  void HandleKey(uint16_t key);

 private:
  std::vector<TButton*> buttons_;
  TModalResult modal_result_ = mrNone;
  TModalResult cancel_result_ = mrCancel;
};

}  // namespace rn::forms
