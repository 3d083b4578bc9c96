// Without a loadable synthesizer the window still opens, animates and reacts, silently.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/salam.h"
#include "app/tracks.h"
#include "loader/synth_loader.h"

namespace rn::app {
namespace {

using namespace rn::forms;

TEST(NoMusicTest, EveryClickStillChangesTheCaptionAndNothingIsCalled) {
  // A library image that no loader can load, in a temporary directory nobody can use.
  static const uint8_t kNotALibrary[] = {'n', 'o', 't', ' ', 'e', 'l', 'f'};
  loader::SetLibraryImageForTesting(kNotALibrary);
  setenv("TMPDIR", "/proc/", 1);

  Application->Initialize();
  Application->CreateForm(Form1);
  EXPECT_EQ(loader::LibraryHandle(), nullptr);
  EXPECT_EQ(loader::Close, nullptr);
  EXPECT_EQ(loader::Play, nullptr);
  EXPECT_TRUE(Form1->Timer1->Enabled());

  struct Click {
    void (TForm1::*handler)(TObject*);
    int track;
  } clicks[] = {{&TForm1::FreeButton3Click, 3}, {&TForm1::track1Click, 1}, {&TForm1::FreeButton5Click, 5},
                {&TForm1::FreeButton2Click, 2}, {&TForm1::FreeButton4Click, 4}, {&TForm1::FreeButton4Click, 4}};
  for (const Click& c : clicks) {
    (Form1->*c.handler)(nullptr);
    EXPECT_EQ(Form1->Label1->Caption(), Track(c.track).now_playing);
  }
  // Every selection tried to load the library again, and still nothing is bound.
  EXPECT_EQ(loader::LibraryHandle(), nullptr);

  // The picture still animates (the timer is stopped so that only this tick counts).
  Form1->Timer1->SetEnabled(false);
  const int32_t before = FrameCounter;
  Form1->Timer1Timer(nullptr);
  EXPECT_EQ(FrameCounter, before + 1);
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace rn::app
