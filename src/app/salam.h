// The main window TForm1: its controls, its handlers and the state they share.
#pragma once

#include <cstdint>

#include "forms/application.h"
#include "forms/form.h"
#include "forms/freebutton.h"
#include "forms/scrollingcredits.h"
#include "forms/stdctrls.h"
#include "forms/timer.h"

namespace rn::app {

using forms::TObject;
using forms::TShiftState;

class TForm1 : public forms::TForm {
 public:
  explicit TForm1(forms::TComponent* owner);

  forms::TPanel* Panel1;
  forms::TImage* Image1;
  forms::TTimer* Timer1;
  forms::TTimer* Timer2;
  forms::TLabel* Label1;
  forms::TFreeButton* track1;
  forms::TFreeButton* FreeButton2;
  forms::TFreeButton* FreeButton3;
  forms::TFreeButton* FreeButton4;
  forms::TFreeButton* FreeButton5;
  forms::TScrollingCredits* scroll;

  void FormCreate(TObject* Sender);
  void Timer1Timer(TObject* Sender);
  void Timer2Timer(TObject* Sender);
  void track1Click(TObject* Sender);
  void FreeButton2Click(TObject* Sender);
  void FreeButton3Click(TObject* Sender);
  void FreeButton4Click(TObject* Sender);
  void FreeButton5Click(TObject* Sender);
  void Image1Click(TObject* Sender);
  void scrollClick(TObject* Sender);
  void Label1Click(TObject* Sender);
  void FormKeyDown(TObject* Sender, uint16_t& Key, TShiftState Shift);

  int32_t SequencePosForTesting() const { return SequencePos; }

 private:
  void ShowCredits();

  int32_t SequencePos = 0;
};

extern TForm1* Form1;

struct TrackRow;
// Switches to a track: closes the tune that plays, starts the row's tune from its beginning and
// names it in the now-playing line.
void PlayTrack(const TrackRow& row);

// The custom pointer's number in the screen's cursor table.
inline constexpr forms::TCursor kCustomCursor = 5;

// State of the blob field's tick, shared by FormCreate and Timer1Timer.
extern int32_t FrameCounter;
extern bool Busy;

// Gives Image1 the field bitmap, 353 x 268 at 8 bits a pixel, and the field palette when the
// system makes it; without it the bitmap keeps the colours of its pixel format.
void FieldSetUp(TForm1& form);

// Tests watch FormCreate's steps through this hook; it is null in the program.
using FormCreateStepHook = void (*)(int step, TForm1& form);
extern FormCreateStepHook g_form_create_step_hook;

// Loads a cursor resource by name, without regard to case; null when there is none of that name.
SDL_Cursor* LoadCursorA(const char* name);

}  // namespace rn::app
