// The hidden key sequence as a table of key streams, with the dialog answered by the test.
#include <SDL.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/resources.h"
#include "app/salam.h"
#include "app/tracks.h"
#include "forms/dialogs.h"

namespace rn::app {

void EnsureForm1();

namespace {

using namespace rn::forms;

std::vector<std::string> g_dialogs;
TModalResult g_answer = mrNo;
TModalResult Answer(const std::string& message) {
  g_dialogs.push_back(message);
  return g_answer;
}

// Feeds a stream of key-downs: "^B" is B with Ctrl held, "B" without, "^+B" with Ctrl and Shift,
// "CTRL" the Ctrl key itself (which counts as held), "^SHIFT" and "^ALT" those keys under Ctrl.
void Type(TForm1& form, const std::string& stream) {
  std::istringstream in(stream);
  for (std::string k; in >> k;) {
    uint16_t key = 0;
    TShiftState shift = 0;
    if (k == "CTRL") {
      key = vk::Control, shift = ssCtrl;
    } else if (k == "^SHIFT") {
      key = vk::Shift, shift = ssCtrl | ssShift;
    } else if (k == "^ALT") {
      key = vk::Menu, shift = ssCtrl | ssAlt;
    } else {
      if (k[0] == '^') shift |= ssCtrl, k.erase(0, 1);
      if (k[0] == '+') shift |= ssShift, k.erase(0, 1);
      key = uint16_t(k[0]);
    }
    form.KeyDown(key, shift);
  }
}

class KeySequenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    EnsureForm1();
    SetMessageDlgAnswererForTesting(&Answer);
  }
  void SetUp() override {
    g_dialogs.clear();
    g_answer = mrNo;
    Type(*Form1, "CTRL");  // back to the first position
    ASSERT_EQ(Form1->SequencePosForTesting(), 1);
  }
};

TEST_F(KeySequenceTest, StateTable) {
  struct Case {
    const char* keys;
    int dialogs;
    int position_after;
  } cases[] = {
      {"^B ^R ^Y ^N ^W ^E ^X", 1, 1},
      {"^B ^R ^Y", 0, 4},
      {"B R Y N W E X", 0, 1},                      // without Ctrl nothing counts
      {"^B ^R ^Y B", 0, 4},                         // a key without Ctrl leaves the position
      {"^B ^R CTRL ^Y ^N ^W ^E ^X", 0, 1},          // Ctrl let go and pressed again resets
      {"CTRL CTRL CTRL ^B ^R ^Y ^N ^W ^E ^X", 1, 1},  // Ctrl held down before the first letter
      {"^B ^B ^R ^Y ^N ^W ^E ^X", 0, 1},            // the repeat fails at 2, R then fails at 1
      {"^B ^R ^Y ^N ^W ^E ^A ^B", 0, 2},            // the wrong key is not a first letter
      {"^B ^R ^SHIFT ^Y", 0, 1},
      {"^B ^R ^ALT ^Y", 0, 1},
      {"^+B ^+R ^+Y ^+N ^+W ^+E ^+X", 1, 1},        // Ctrl+Shift counts like Ctrl
      {"^B ^R ^Y ^N ^W ^E ^X ^B ^R ^Y ^N ^W ^E ^X", 2, 1},  // answered No: the code works again
      {"^1 ^B", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    g_dialogs.clear();
    Type(*Form1, "CTRL");
    Type(*Form1, c.keys);
    EXPECT_EQ(int(g_dialogs.size()), c.dialogs);
    EXPECT_EQ(Form1->SequencePosForTesting(), c.position_after);
  }
}

TEST_F(KeySequenceTest, DialogTextAndYesPlaysTheHiddenTrack) {
  Form1->Label1->SetCaption(Track(2).now_playing);
  Type(*Form1, "^B ^R ^Y ^N ^W ^E ^X");
  ASSERT_EQ(g_dialogs.size(), 1u);
  EXPECT_EQ(g_dialogs[0], "Hey man you find HIDE part of this Ravelnote.Are you want listen music? ;-)");
  EXPECT_EQ(Form1->Label1->Caption(), Track(2).now_playing);  // No changes nothing

  g_answer = mrYes;
  Type(*Form1, "^B ^R ^Y ^N ^W ^E ^X");
  EXPECT_EQ(Form1->Label1->Caption(), "Music : Lantern Code , Time : 2:08");
  EXPECT_EQ(Form1->SequencePosForTesting(), 1);
}

}  // namespace
}  // namespace rn::app
