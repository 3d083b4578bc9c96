// TForm1: the window's creation steps and its event handlers.
#include "app/salam.h"

#include <SDL.h>
#include <strings.h>

#include <cstdlib>
#include <memory>

#include "app/resources.h"
#include "app/tracks.h"
#include "blobs/blob_field.h"
#include "loader/synth_loader.h"
#include "forms/description.h"
#include "forms/dialogs.h"
#include "forms/graphics.h"

namespace rn::app {

using namespace rn::forms;

TForm1* Form1 = nullptr;
int32_t FrameCounter = 0;
bool Busy = false;
FormCreateStepHook g_form_create_step_hook = nullptr;

namespace {

template <class T>
T* Find(TForm1& form, const char* name) {
  return dynamic_cast<T*>(form.FindComponent(name));
}

void Step(int step, TForm1& form) {
  if (g_form_create_step_hook) g_form_create_step_hook(step, form);
}

// Adds one to a 32-bit counter with two's-complement wrap.
int32_t Increment(int32_t v) { return int32_t(uint32_t(v) + 1u); }

}  // namespace

SDL_Cursor* LoadCursorA(const char* name) {
  if (!name || strcasecmp(name, "CURSOR") != 0) return nullptr;
  SDL_Surface* image = LoadCursorImage();
  if (!image) return nullptr;
  SDL_Cursor* cursor = SDL_CreateColorCursor(image, kCursorHotX, kCursorHotY);
  SDL_FreeSurface(image);
  return cursor;
}

// The field set-up: an 8-bit bitmap of the picture's size, then its palette.
void FieldSetUp(TForm1& form) {
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetWidth(blobs::kFieldWidth);
  bitmap->SetHeight(blobs::kFieldHeight);
  bitmap->SetPixelFormat(TPixelFormat::pf8bit);
  TBitmap* picture = bitmap.get();
  form.Image1->Picture().SetBitmap(std::move(bitmap));

  // The palette description lives in a temporary block, released on every path.
  constexpr size_t kBlockSize = 4 + 256 * 4;
  std::unique_ptr<uint8_t[]> block(new uint8_t[kBlockSize]);
  auto* description = reinterpret_cast<LOGPALETTE*>(block.get());
  description->palVersion = 0x300;
  description->palNumEntries = 256;
  uint8_t* entry = block.get() + 4;
  for (int i = 0; i < 256; ++i, entry += 4) {
    entry[0] = uint8_t(255 - i);  // red
    entry[1] = 0;                 // green
    entry[2] = uint8_t(255 - i);  // blue
    entry[3] = 0;                 // flags
  }
  if (HPALETTE palette = CreatePalette(description)) picture->SetPalette(palette);
}

TForm1::TForm1(TComponent* owner) : TForm(owner) {
  HandlerTable h;
  auto bind = [&](const char* name, void (TForm1::*method)(TObject*)) {
    h.notify[name] = [this, method](TObject* sender) { (this->*method)(sender); };
  };
  bind("FormCreate", &TForm1::FormCreate);
  bind("Timer1Timer", &TForm1::Timer1Timer);
  bind("Timer2Timer", &TForm1::Timer2Timer);
  bind("track1Click", &TForm1::track1Click);
  bind("FreeButton2Click", &TForm1::FreeButton2Click);
  bind("FreeButton3Click", &TForm1::FreeButton3Click);
  bind("FreeButton4Click", &TForm1::FreeButton4Click);
  bind("FreeButton5Click", &TForm1::FreeButton5Click);
  bind("Image1Click", &TForm1::Image1Click);
  bind("scrollClick", &TForm1::scrollClick);
  bind("Label1Click", &TForm1::Label1Click);
  h.key["FormKeyDown"] = [this](TObject* sender, uint16_t& key, TShiftState shift) {
    FormKeyDown(sender, key, shift);
  };
  ApplyDescription(*this, Form1Description(), h);

  Panel1 = Find<TPanel>(*this, "Panel1");
  Image1 = Find<TImage>(*this, "Image1");
  Timer1 = Find<TTimer>(*this, "Timer1");
  Timer2 = Find<TTimer>(*this, "Timer2");
  Label1 = Find<TLabel>(*this, "Label1");
  track1 = Find<TFreeButton>(*this, "track1");
  FreeButton2 = Find<TFreeButton>(*this, "FreeButton2");
  FreeButton3 = Find<TFreeButton>(*this, "FreeButton3");
  FreeButton4 = Find<TFreeButton>(*this, "FreeButton4");
  FreeButton5 = Find<TFreeButton>(*this, "FreeButton5");
  scroll = Find<TScrollingCredits>(*this, "scroll");
  // The line's step may wait for the field's next tick, so that both go to the screen in one
  // presentation; it keeps its own grid, and so its 25 pixels a second.
  Timer2->SetTolerance(Timer1->Interval());
}

void TForm1::FormCreate(TObject* /*Sender*/) {
  SetKeyPreview(true);
  Step(1, *this);
  SequencePos = 1;
  Step(2, *this);

  Screen->SetCursors(kCustomCursor, LoadCursorA("Cursor"));
  Step(3, *this);
  SetCursor(kCustomCursor);
  Panel1->SetCursor(kCustomCursor);
  Step(4, *this);

  FrameCounter = 0;
  Step(5, *this);

  FieldSetUp(*this);
  Step(6, *this);

  Application->ProcessMessages();
  Step(7, *this);
  Timer1->SetEnabled(true);
  Step(8, *this);

  void* handle = Handle();
  Step(9, *this);
  // The first tune: nothing plays yet, so there is nothing to close, and the line already names it.
  loader::SynthInit(Track(1).tune, handle);
  Step(10, *this);
  loader::SynthPlay();
  Step(11, *this);
}

void PlayTrack(const TrackRow& row) {
  if (loader::Close) loader::Close();
  loader::SynthInit(row.tune, Form1->Handle());
  loader::SynthPlay();
  Form1->Label1->SetCaption(row.now_playing);
}

void TForm1::Timer1Timer(TObject* /*Sender*/) {
  // The counter moves first, so a tick that is skipped below still counts.
  FrameCounter = Increment(FrameCounter);
  if (Busy) return;
  const blobs::Centres centres = blobs::ComputeCentres(FrameCounter);
  Busy = true;
  TBitmap* bitmap = Image1->Picture().Bitmap();
  blobs::DrawField(centres, bitmap->ScanLine(0), bitmap->Pitch());
  Image1->Refresh();
  Application->ProcessMessages();
  Busy = false;
}

void TForm1::Timer2Timer(TObject* /*Sender*/) {
  Label1->SetLeft(Label1->Left() - 1);
  // The line has fully left the panel at -Width; it comes back in from the right one step later.
  if (Label1->Left() < -Label1->Width()) Label1->SetLeft(Panel1->Width());
}

void TForm1::track1Click(TObject* /*Sender*/) { PlayTrack(Track(1)); }
void TForm1::FreeButton2Click(TObject* /*Sender*/) { PlayTrack(Track(2)); }
void TForm1::FreeButton3Click(TObject* /*Sender*/) { PlayTrack(Track(3)); }
void TForm1::FreeButton4Click(TObject* /*Sender*/) { PlayTrack(Track(4)); }
void TForm1::FreeButton5Click(TObject* /*Sender*/) { PlayTrack(Track(5)); }

// A click on the picture and a click on the now-playing line show the credits alike.
void TForm1::Image1Click(TObject* /*Sender*/) { ShowCredits(); }
void TForm1::Label1Click(TObject* /*Sender*/) { ShowCredits(); }

void TForm1::ShowCredits() {
  Timer1->SetEnabled(false);
  Image1->SetVisible(false);
  scroll->SetAlign(TAlign::alClient);
  scroll->SetVisible(true);
  scroll->SetAnimate(true);
}

void TForm1::scrollClick(TObject* /*Sender*/) {
  scroll->SetAnimate(false);
  scroll->SetVisible(false);
  scroll->SetAlign(TAlign::alNone);
  scroll->SetWidth(1);
  scroll->SetHeight(1);
  Image1->SetVisible(true);
  Timer1->SetEnabled(true);
}

void TForm1::FormKeyDown(TObject* /*Sender*/, uint16_t& Key, TShiftState Shift) {
  static const char kCode[] = "BRYNWEX";
  if (!(Shift & ssCtrl)) return;
  // A wrong key starts the sequence over; it is not taken as a first letter itself.
  if (Key != uint16_t(uint8_t(kCode[SequencePos - 1]))) {
    SequencePos = 1;
    return;
  }
  if (SequencePos != 7) {
    ++SequencePos;
    return;
  }
  if (MessageDlg("Hey man you find HIDE part of this Ravelnote.Are you want listen music? ;-)",
                 TMsgDlgType::mtInformation, mbYes | mbNo, 0) == mrYes)
    PlayTrack(Track(kHiddenTrack));
  SequencePos = 1;
}

}  // namespace rn::app
