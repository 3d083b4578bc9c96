// The blob field in the window: its bitmap and palette, the tick, Busy and the timer's pauses.
#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "app/salam.h"
#include "blobs/blob_field.h"
#include "forms/graphics.h"

namespace rn::app {

void EnsureForm1();

namespace {

using namespace rn::forms;

std::vector<uint8_t> Pixels(TBitmap* b) {
  std::vector<uint8_t> v;
  for (int y = 0; y < b->Height(); ++y) v.insert(v.end(), b->ScanLine(y), b->ScanLine(y) + b->Width());
  return v;
}

std::vector<uint8_t> Expected(int32_t t) {
  std::vector<uint8_t> v(size_t(blobs::kFieldWidth) * blobs::kFieldHeight);
  blobs::DrawFieldReference(blobs::ComputeCentres(t), v.data(), blobs::kFieldWidth);
  return v;
}

uint64_t g_now = 5000;
uint64_t FakeClock() { return g_now; }

class BlobTickTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureForm1(); }
  void SetUp() override {
    SetClockForTesting(&FakeClock);
    Busy = false;
    // Ticks come only from the test unless it enables the timer itself.
    Form1->Timer1->SetEnabled(false);
    Form1->Timer2->SetEnabled(false);
  }
  void TearDown() override {
    Form1->Timer1->SetEnabled(true);
    Form1->Timer2->SetEnabled(true);
    SetClockForTesting(nullptr);
  }
  TBitmap* Bitmap() { return Form1->Image1->Picture().Bitmap(); }
};

TEST_F(BlobTickTest, BitmapAndPaletteOfTheField) {
  FieldSetUp(*Form1);
  TBitmap* b = Bitmap();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Width(), 353);
  EXPECT_EQ(b->Height(), 268);
  EXPECT_EQ(b->PixelFormat(), TPixelFormat::pf8bit);
  SDL_Palette* palette = b->Surface()->format->palette;
  ASSERT_NE(palette, nullptr);
  ASSERT_EQ(palette->ncolors, 256);
  for (int i : {0, 1, 100, 254, 255}) {
    EXPECT_EQ(palette->colors[i].r, 255 - i);
    EXPECT_EQ(palette->colors[i].g, 0);
    EXPECT_EQ(palette->colors[i].b, 255 - i);
  }
}

TEST_F(BlobTickTest, TickAdvancesTheCounterFirstAndDrawsItsFrame) {
  FrameCounter = 0;
  Form1->Timer1Timer(nullptr);
  EXPECT_EQ(FrameCounter, 1);
  EXPECT_EQ(Pixels(Bitmap()), Expected(1));  // the first tick draws t = 1
  EXPECT_FALSE(Busy);

  // The counter wraps in 32 bits.
  FrameCounter = INT32_MAX;
  Form1->Timer1Timer(nullptr);
  EXPECT_EQ(FrameCounter, INT32_MIN);
  EXPECT_EQ(Pixels(Bitmap()), Expected(INT32_MIN));
}

TEST_F(BlobTickTest, NestedTickWhileBusyCountsButDrawsNothing) {
  FrameCounter = 10;
  Form1->Timer1Timer(nullptr);
  const std::vector<uint8_t> frame = Pixels(Bitmap());
  Busy = true;
  Form1->Timer1Timer(nullptr);
  Form1->Timer1Timer(nullptr);
  EXPECT_EQ(FrameCounter, 13);
  EXPECT_EQ(Pixels(Bitmap()), frame);
  Busy = false;
  Form1->Timer1Timer(nullptr);
  EXPECT_EQ(Pixels(Bitmap()), Expected(14));  // the blobs jump ahead
}

TEST_F(BlobTickTest, TicksThatArriveDuringTheTicksOwnPumpingOnlyCount) {
  // A tick that takes longer than the interval: the next one falls due while it pumps messages.
  FrameCounter = 0;
  Form1->Timer1->SetEnabled(true);  // due at now + 10
  bool pumped = false;
  forms::TTimer slow_clock(nullptr);
  slow_clock.SetInterval(10);  // due with Timer1, and registered after it: it fires in Timer1's pumping
  slow_clock.OnTimer = [&](TObject*) {
    if (Busy && !pumped) {
      pumped = true;
      g_now += 25;  // inside Timer1's pumping, time passes: Timer1 is due again
      Application->ProcessMessages();
    }
  };
  g_now += 10;
  Application->ProcessMessages();
  EXPECT_TRUE(pumped);
  EXPECT_EQ(FrameCounter, 2);
  EXPECT_EQ(Pixels(Bitmap()), Expected(1));
}

TEST_F(BlobTickTest, DisabledTimerFreezesTheCounterAndEnablingGoesOn) {
  FrameCounter = 40;
  for (int i = 0; i < 5; ++i) {
    g_now += 10;
    Application->ProcessMessages();
  }
  EXPECT_EQ(FrameCounter, 40);
  Form1->Timer1->SetEnabled(true);
  g_now += 10;
  Application->ProcessMessages();
  EXPECT_EQ(FrameCounter, 41);
  EXPECT_EQ(Pixels(Bitmap()), Expected(41));
}

TEST_F(BlobTickTest, WithoutAPaletteTheBitmapKeepsItsOwnColoursAndStillDraws) {
  FailNextCreatePaletteForTesting();
  FieldSetUp(*Form1);
  TBitmap* b = Bitmap();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Palette(), nullptr);
  SDL_Palette* palette = b->Surface()->format->palette;
  ASSERT_NE(palette, nullptr);
  EXPECT_FALSE(palette->colors[0].r == 255 && palette->colors[0].g == 0 && palette->colors[0].b == 255);
  FrameCounter = 0;
  Form1->Timer1Timer(nullptr);
  EXPECT_EQ(Pixels(b), Expected(1));
  FieldSetUp(*Form1);  // leave the window as it was
}

}  // namespace
}  // namespace rn::app
