// Sequencer tests: small writer-built blocks and the moments they play, plus the frame clock.
#include "tune/sequencer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tune/checker.h"
#include "tune_test_util.h"

namespace rn::tune {
namespace {

using testing::AddNotes;
using ::testing::ElementsAreArray;
using testing::EmptyTune;
using testing::Play;
using testing::Read;
using testing::Write;

// One block to play: build fills an EmptyTune before it goes through the writer and reader, and
// moments lists, in order, the FormatMoment lines the sequencer must produce; name becomes the
// test instance's name.
struct PlayCase {
  const char* name;
  std::function<void(Tune*)> build;
  std::vector<std::string> moments;  // in the dump form
};

// At the default tempo and 96 ticks a quarter, a quarter note is 22,050 frames.
const PlayCase kPlayCases[] = {
    {"NoGlobalEventPlaysAtDefaultTempo",
     [](Tune* t) {
       // A velocity-0 entry is still sent as a note-on with velocity 00, not dropped, and each
       // 96-tick gap adds its own 22,050 frames, so tick 192 lands at 44,100.
       AddNotes(t, 1, {{0, 60, 100}, {96, 60, 0}, {192, 62, 100}});
     },
     {"0 90 3c 64 fd", "22050 90 3c 00 fd", "44100 90 3e 64 fd"}},
    {"TempoChangesAfterTheGapItEnds",
     [](Tune* t) {
       // Globals are {tick, tempo}; a gap lasts ticks × tempo × 441 / (division × 10,000) frames,
       // so the 96 ticks from 192 to 288 at 1,000,000 are 44,100 frames, putting the last note at
       // 22,050 + 44,100 = 66,150.
       t->globals = {{0, 250000}, {192, 1000000}};
       AddNotes(t, 1, {{0, 60, 100}, {96, 61, 100}, {288, 62, 100}});
     },
     // 96 ticks at 250,000 = 11,025 frames; the tempo at 192 governs only the gap after it.
     {"0 90 3c 64 fd", "11025 90 3d 64 fd", "22050 fd", "66150 90 3e 64 fd"}},
    {"TwoGlobalEventsAtOneTickTakeTwoMoments",
     [](Tune* t) {
       // Both tempos sit on tick 0 and each gets an empty moment; the later one, 1,000,000, times
       // the 96-tick gap to the note, 44,100 frames.
       t->globals = {{0, 250000}, {0, 1000000}};
       AddNotes(t, 1, {{96, 60, 100}});
     },
     {"0 fd", "0 fd", "44100 90 3c 64 fd"}},
    {"ChannelWithoutNotesSendsNothing",
     [](Tune* t) {
       // AddNotes counts channels from 1, so channel 2 is channels[1] and its status byte is 0x91.
       AddNotes(t, 2, {{0, 62, 90}});
     },
     {"0 91 3e 5a fd"}},
    {"OrderWithinAMoment",
     [](Tune* t) {
       AddNotes(t, 2, {{0, 62, 100}});
       AddNotes(t, 1, {{0, 60, 100}});
       ChannelEvents& ch = t->channels[0];
       // A pitch bend is {tick, low 7 bits, high 7 bits}: 0 and 64 go out as e0 00 40.
       ch.pitch_bends = {{0, 0, 64}};
       // Controller slot i goes out as controller number i + 1: slot 6 is 07 and slot 0 is 01,
       // sent in slot order whatever order they were set in.
       ch.controllers[6] = {{0, 100}};
       ch.controllers[0] = {{0, 10}};
       ch.programs = {{0, 5}};
     },
     // Program, controllers 1 to 7, pitch bend, notes; then channel 2. Running status drops
     // the second 0xB0.
     {"0 c0 05 b0 01 0a 07 64 e0 00 40 90 3c 64 91 3e 64 fd"}},
    {"TwoProgramChangesAtOneTickGoOutOneAfterTheOther",
     [](Tune* t) {
       AddNotes(t, 1, {{0, 60, 100}, {96, 60, 0}});
       // Only one program change per channel goes into a moment: the second at tick 0 gets a
       // moment of its own, still at frame 0, ahead of the note-off's gap.
       t->channels[0].programs = {{0, 1}, {0, 2}};
     },
     {"0 c0 01 90 3c 64 fd", "0 c0 02 fd", "22050 90 3c 00 fd"}},
    {"TwoControllerEventsAtOneTick",
     [](Tune* t) {
       AddNotes(t, 1, {{0, 60, 100}});
       // Slot 3 is controller 4; as with programs, each extra value at one tick takes its own
       // moment.
       t->channels[0].controllers[3] = {{0, 1}, {0, 2}, {0, 3}};
     },
     {"0 b0 04 01 90 3c 64 fd", "0 b0 04 02 fd", "0 b0 04 03 fd"}},
    {"TwoPitchBendsAtOneTick",
     [](Tune* t) {
       AddNotes(t, 1, {{0, 60, 100}});
       t->channels[0].pitch_bends = {{0, 0, 64}, {0, 127, 127}};
     },
     {"0 e0 00 40 90 3c 64 fd", "0 e0 7f 7f fd"}},
    {"FirstEventAfterTickZeroSoundsAtFrameZero",
     [](Tune* t) {
       // The gap before the first event is not timed: tick 960 plays at frame 0, and only the 96
       // ticks after it count.
       AddNotes(t, 3, {{960, 60, 100}, {1056, 60, 0}});
     },
     {"0 92 3c 64 fd", "22050 92 3c 00 fd"}},
    {"RunningValuesWrapModulo256",
     // 100 then 20 is stored as 176, 20 then 19 as 255.
     [](Tune* t) {
       // One tick is 229 whole frames at the default tempo; over two ticks the remainder adds
       // none, so the third note is at 458.
       AddNotes(t, 1, {{0, 100, 1}, {1, 20, 2}, {2, 19, 3}});
     },
     {"0 90 64 01 fd", "229 90 14 02 fd", "458 90 13 03 fd"}},
    {"RemainderAccumulatorCarries",
     // 4,294,959,858 of 4,294,960,000 frames' worth a tick: the first tick is 0 frames, every
     // later one wraps the accumulator and gains a frame.
     [](Tune* t) {
       t->tick_division = 429496;
       t->globals = {{0, 9739138}};
       AddNotes(t, 1, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}});
     },
     {"0 90 01 01 fd", "0 90 02 01 fd", "1 90 03 01 fd", "2 90 04 01 fd"}},
};

class PlayTest : public ::testing::TestWithParam<PlayCase> {};

TEST_P(PlayTest, PlaysTheExpectedMoments) {
  Tune tune = EmptyTune();
  GetParam().build(&tune);
  // The Block refers into bytes (an EventList's start points into the buffer), so bytes is kept as
  // a named vector that outlives what Read returns.
  const std::vector<uint8_t> bytes = Write(tune);
  EXPECT_THAT(Play(Read(bytes)), ElementsAreArray(GetParam().moments));
}

INSTANTIATE_TEST_SUITE_P(Blocks, PlayTest, ::testing::ValuesIn(kPlayCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SequencerTest, RunningValueDifferencesAreStoredModulo256) {
  Tune tune = EmptyTune();
  AddNotes(&tune, 1, {{0, 100, 0}, {1, 20, 0}, {2, 19, 0}});
  const std::vector<uint8_t> bytes = Write(tune);
  const Block block = Read(bytes);
  const EventList& notes = block.channels[0].notes;
  // Plane 3 of the notes list stores each note as its difference from the one before, modulo 256:
  // 100 − 0 = 100, 20 − 100 = −80 → 176, 19 − 20 = −1 → 255.
  EXPECT_EQ(notes.Byte(3, 0), 100);
  EXPECT_EQ(notes.Byte(3, 1), 176);
  EXPECT_EQ(notes.Byte(3, 2), 255);
}

TEST(SequencerTest, TwentyNotesAtOneTickShareOneStatusByte) {
  Tune tune = EmptyTune();
  std::string expected = "0 95";
  for (uint8_t i = 0; i < 20; ++i) {
    // channels[5] is channel 6, status 0x95; running status means the 20 notes carry only note and
    // velocity pairs after the single 95.
    tune.channels[5].notes.push_back({0, static_cast<uint8_t>(40 + i), 100});
    expected += " " + std::string(1, "0123456789abcdef"[(40 + i) >> 4]) +
                "0123456789abcdef"[(40 + i) & 15] + " 64";
  }
  EXPECT_THAT(Play(Read(Write(tune))), ElementsAreArray({expected + " fd"}));
}

TEST(SequencerTest, OversizedStreamIsCutAfterTheLastMessageThatFits) {
  Tune tune = EmptyTune();
  for (int i = 0; i < 2100; ++i) tune.channels[0].notes.push_back({0, 60, 100});
  tune.channels[0].notes.push_back({1, 61, 100});
  const std::vector<uint8_t> bytes = Write(tune);
  const Block block = Read(bytes);
  Sequencer sequencer;
  sequencer.Start(block);
  Moment m;
  ASSERT_TRUE(sequencer.Next(&m));
  // full_size counts the stream as if uncut: one status byte, two data bytes for each of the 2,100
  // notes, and the end byte, 4,202 in all.
  EXPECT_EQ(m.full_size, 1u + 2 * 2100 + 1);
  EXPECT_EQ(m.size, kStreamCapacity);  // status, 2,047 notes, end byte
  EXPECT_EQ(m.bytes[m.size - 1], kStreamEnd);
  // The byte before the end marker is a velocity, so the cut falls after a complete note, never
  // inside one.
  EXPECT_EQ(m.bytes[m.size - 2], 100);
  // The events past the cut are used up all the same; the next moment goes on after them.
  ASSERT_TRUE(sequencer.Next(&m));
  // The tick-1 note comes one tick, 229 frames, after the cut moment.
  EXPECT_EQ(testing::FormatMoment(m), "229 90 3d 64 fd");
  EXPECT_FALSE(sequencer.Next(&m));
  EXPECT_FALSE(sequencer.Next(&m));
}

TEST(SequencerTest, ValuesAboveTheDataRangeCannotEndTheStreamEarly) {
  Tune tune = EmptyTune();
  AddNotes(&tune, 1, {{0, 0xFD, 0x90}});
  // Data bytes keep only their low 7 bits: 0xFD becomes 7d and 0x90 becomes 10, so neither can be
  // read as the end byte or a status.
  EXPECT_THAT(Play(Read(Write(tune))), ElementsAreArray({"0 90 7d 10 fd"}));
}

TEST(SequencerTest, StartPlaysTheBlockAgainFromTheBeginning) {
  Tune tune = EmptyTune();
  tune.globals = {{0, 1000000}};
  AddNotes(&tune, 1, {{0, 60, 100}, {1, 60, 0}});
  const std::vector<uint8_t> bytes = Write(tune);
  const Block block = Read(bytes);
  const auto first = Play(block);
  Sequencer sequencer;
  sequencer.Start(block);
  Moment m;
  // Draining to the end first means the second Start must reset a finished sequencer.
  while (sequencer.Next(&m)) {
  }
  sequencer.Start(block);
  std::vector<std::string> again;
  while (sequencer.Next(&m)) again.push_back(testing::FormatMoment(m));
  EXPECT_EQ(again, first);
}

TEST(SequencerTest, EmptyTuneHasNoMoments) {
  Sequencer sequencer;
  const std::vector<uint8_t> bytes = Write(EmptyTune());
  sequencer.Start(Read(bytes));
  Moment m;
  EXPECT_FALSE(sequencer.Next(&m));
  EXPECT_TRUE(sequencer.ended());
}

TEST(SequencerTest, ListWhoseTicksReachTheEndMarkerStopsThere) {
  // 257 events kMaxDelta apart, then one on tick 2^32 - 1, which stands for "no event".
  Tune tune = EmptyTune();
  // Division 1 and tempo 1 make a tick 441 / 10,000 of a frame, so even ticks near 2^32 give small
  // frame counts.
  tune.tick_division = 1;
  tune.globals = {{0, 1}};
  for (uint32_t i = 0; i <= 256; ++i) tune.channels[0].notes.push_back({i * kMaxDelta, 1, 1});
  tune.channels[0].notes.push_back({kNoTick, 2, 1});
  std::vector<uint8_t> bytes = Write(tune);
  // The kNoTick entry never plays: 257 moments, one per real event.
  EXPECT_EQ(Play(Read(bytes)).size(), 257u);

  // A delta that carries the last tick past 32 bits ends the list the same way, instead of
  // wrapping back to an early tick.
  const Block block = Read(bytes);
  const EventList& notes = block.channels[0].notes;
  // Byte offset of the last event in plane 0; the planes follow one another, notes.count bytes
  // each.
  const size_t last = static_cast<size_t>(notes.start - bytes.data()) + notes.count - 1;
  for (size_t plane = 0; plane < 3; ++plane) bytes[last + plane * notes.count] = 0xFF;
  EXPECT_EQ(Play(Read(bytes)).size(), 257u);
  Tune decoded;
  std::string error;
  // The player stops quietly, but decoding rejects the same list with an error.
  EXPECT_FALSE(DecodeBlock(Read(bytes), &decoded, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("past 32 bits"));
  const auto findings = CheckBlock(bytes.data(), bytes.size());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].rule, kRuleTick);
  // 257 is the zero-based index of the last of the 258 events.
  EXPECT_EQ(findings[0].event, 257);
}

TEST(FrameClockTest, TuneOneTempoGainsAFrameWhenTheRemaindersWrap) {
  // 413,793 x 441 / 960,000 = 190 frames a tick, remainder 82,713.
  FrameClock clock;
  clock.Reset(96);
  clock.SetTempo(413793);
  // The loop checks ticks 1 to 51,926 at 190 frames; only the 51,927th gains the extra frame, then
  // 190 resumes.
  for (int i = 1; i < 51927; ++i) ASSERT_EQ(clock.Advance(1), 190u) << "tick " << i;
  EXPECT_EQ(clock.Advance(1), 191u);
  EXPECT_EQ(clock.Advance(1), 190u);
}

TEST(FrameClockTest, GapsUseTheFullSixtyFourBitProduct) {
  FrameClock clock;
  clock.Reset(96);
  clock.SetTempo(413793);
  // 96 × 413,793 × 441 = 17,518,340,448, past 32 bits, so a 32-bit product would wrap.
  EXPECT_EQ(clock.Advance(96), 18248u);  // 17,518,340,448 / 960,000
  clock.Reset(96);
  clock.SetTempo(9739154);
  EXPECT_EQ(clock.Advance(96), 429496u);  // 412,316,823,744 / 960,000
  clock.Reset(1);
  clock.SetTempo(9739154);
  // With division 1 the same tempo makes about 429,496.69 frames a tick, here for kMaxDelta ticks
  // in one call.
  EXPECT_EQ(clock.Advance(kMaxDelta), 7205758333406u);
  EXPECT_EQ(clock.Advance(0), 0u);
}

TEST(FrameClockTest, OutOfRangeTempoAndDivisionStaySafe) {
  FrameClock clock;
  clock.Reset(0);  // counts as 1
  clock.SetTempo(0xFFFFFFFFu);
  // 4,294,967,295 x 441 / 10,000 frames a tick, computed without wrapping.
  EXPECT_EQ(clock.Advance(1), 189408057u);
  // tempo × 441 × ticks is about 8.1 × 10^21 here, beyond 64 bits, while the returned frame count,
  // about 8.1 × 10^17, still fits.
  EXPECT_EQ(clock.Advance(0xFFFFFFFEu), 813501413082367053u);
}

}  // namespace
}  // namespace rn::tune
