// Checker tests: one writer-built block per rule, at and just past each bound.
#include "tune/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tune_test_util.h"

namespace rn::tune {
namespace {

using testing::AddNotes;
using testing::EmptyTune;
using ::testing::HasSubstr;
using testing::Write;

// One row of the parameterised rule test: the name becomes the test name, and build edits the base
// tune before it is written.
struct RuleCase {
  const char* name;
  std::function<void(Tune*)> build;
  std::set<int> rules;  // the rules the block must break, and no others
};

// Packs each value as four little-endian bytes, low byte first, so 8 becomes 08 00 00 00.
std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return bytes;
}

// Entry 0 points outside the map and entry 1 at a record: only program 1 can play.
std::vector<uint8_t> MapWithoutProgram0() {
  std::vector<uint8_t> map = U32s({1000, 8});
  // Pads the map to 94 bytes: an 8-byte table of two entries plus one zeroed 86-byte record at
  // offset 8, so entry 0's offset 1000 lies far past the end.
  map.resize(8 + 86, 0);
  return map;
}

// Every case starts from one patch and a note on channel 1 at tick 0.
const RuleCase kRuleCases[] = {
    {"Valid", [](Tune*) {}, {}},
    {"TickDivisionZero", [](Tune* t) { t->tick_division = 0; }, {kRuleTickDivision}},
    {"TickDivisionAtItsBound", [](Tune* t) { t->tick_division = 429496; }, {}},
    {"TickDivisionPastItsBound", [](Tune* t) { t->tick_division = 429497; }, {kRuleTickDivision}},
    {"TempoAtItsBound",
     [](Tune* t) {
       t->globals = {{0, 9739154}};
     },
     {}},
    {"TempoPastItsBound",
     [](Tune* t) {
       t->globals = {{0, 9739155}};
     },
     {kRuleTempo}},
    {"DenominatorZero",
     [](Tune* t) {
       t->globals = {{0, 500000, 4, 0, 8}};
     },
     {kRuleDenominator}},
    {"GlobalParamsShort", [](Tune* t) { t->global_params.resize(21); }, {kRuleGlobalParams}},
    {"TickOnTheEndMarker",
     [](Tune* t) {
       auto& list = t->channels[0].controllers[0];
       // Puts 257 events a full delta apart, at ticks 0, kMaxDelta, up to 256 times kMaxDelta; the
       // kNoTick event after them is the one the rule catches.
       for (uint32_t i = 0; i <= 256; ++i) list.push_back({i * kMaxDelta, 0});
       list.push_back({kNoTick, 0});
     },
     {kRuleTick}},
    {"VelocityAbove127",
     [](Tune* t) {
       // 128 is the smallest velocity above the 127 limit; channels are numbered from 1 here, as
       // the finding test below shows.
       AddNotes(t, 3, {{0, 60, 128}});
     },
     {kRuleDataByte}},
    {"ControllerValueAbove127",
     [](Tune* t) {
       t->channels[0].controllers[1] = {{0, 200}};
     },
     {kRuleDataByte}},
    {"PitchBendByteAbove127",
     [](Tune* t) {
       t->channels[0].pitch_bends = {{0, 0, 255}};
     },
     {kRuleDataByte}},
    {"ProgramWithoutPatch",
     [](Tune* t) {
       t->channels[0].programs = {{0, 1}};
     },
     {kRulePatch}},
    {"NotesWithoutAnyPatch", [](Tune* t) { t->patches.clear(); }, {kRulePatch}},
    {"ProgramChangeOnTheFirstNotesTick",
     [](Tune* t) {
       t->patches.clear();
       t->layout.patch_map = MapWithoutProgram0();
       // The program change shares tick 0 with the base note, so the note already plays program 1,
       // which has a record, and no rule breaks.
       t->channels[0].programs = {{0, 1}};
     },
     {}},
    {"NotesBeforeTheFirstProgramChange",
     [](Tune* t) {
       t->patches.clear();
       t->layout.patch_map = MapWithoutProgram0();
       // Moving the change to tick 1 leaves the tick-0 note on program 0, whose map entry points
       // outside the map.
       t->channels[0].programs = {{1, 1}};
     },
     {kRulePatch}},
    {"TooManyTexts", [](Tune* t) { t->texts.assign(257, "a"); }, {kRuleSpeech}},
    {"SpeechControllerBeyondTheTexts",
     [](Tune* t) {
       t->texts = {"a", "b", "c"};
       AddNotes(t, 16, {{0, 60, 1}});
       // Against only three texts, not every one of these values names a text; the expected set
       // holds kRuleSpeech once, however many findings repeat it.
       t->channels[15].controllers[3] = {{0, 2}, {1, 63}, {2, 3}};
     },
     {kRuleSpeech}},
    {"SpeechControllerWithoutSpeechBlock",
     [](Tune* t) {
       AddNotes(t, 16, {{0, 60, 1}});
       // With no texts in the block, the speech controller's value 40 is not checked at all.
       t->channels[15].controllers[3] = {{0, 40}};
     },
     {}},
    {"StreamOfExactly4096Bytes",
     [](Tune* t) {
       // One status byte, two bytes a note, the end byte.
       t->channels[0].notes.assign(2047, NoteEvent{0, 60, 100});
     },
     {}},
    {"StreamOf4098Bytes",
     [](Tune* t) {
       // 1 status byte plus 2 bytes for each of 2048 notes plus 1 end byte gives 4098 bytes, two
       // past the 4096 of the case before.
       t->channels[0].notes.assign(2048, NoteEvent{0, 60, 100});
     },
     {kRuleStreamSize}},
    {"GapJustBelow2To32Frames",
     [](Tune* t) {
       t->tick_division = 1;
       t->globals = {{0, 9739154}};
       // Tick division 1 with the largest tempo makes each tick as long as allowed; 10000 ticks
       // stays just under the frame bound, and 10001 in the next case reaches it.
       AddNotes(t, 1, {{10000, 60, 0}});
     },
     {}},
    {"GapOf2To32FramesOrMore",
     [](Tune* t) {
       t->tick_division = 1;
       t->globals = {{0, 9739154}};
       AddNotes(t, 1, {{10001, 60, 0}});
     },
     {kRuleGap}},
};

class RuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTest, BreaksExactlyTheExpectedRules) {
  // Every rule case starts from one patch and one note at tick 0 on channel 1, a block that breaks
  // no rule.
  Tune tune = EmptyTune(1);
  AddNotes(&tune, 1, {{0, 60, 100}});
  GetParam().build(&tune);
  const std::vector<uint8_t> bytes = Write(tune);
  const auto findings = CheckBlock(bytes.data(), bytes.size());
  // Comparing sets ignores the order and number of findings; the formatted findings are printed
  // only when the sets differ.
  std::set<int> rules;
  std::string text;
  for (const Finding& f : findings) {
    rules.insert(f.rule);
    text += FormatFinding(f) + "\n";
  }
  EXPECT_EQ(rules, GetParam().rules) << text;
}

INSTANTIATE_TEST_SUITE_P(Rules, RuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CheckerTest, FindingNamesChannelListEventAndOffset) {
  Tune tune = EmptyTune();
  AddNotes(&tune, 3, {{0, 60, 100}, {1, 61, 100}, {2, 62, 200}});
  const std::vector<uint8_t> bytes = Write(tune);
  // The block is read only to find where channel 3's note list starts in the bytes.
  const Block block = testing::Read(bytes);
  const auto findings = CheckBlock(bytes.data(), bytes.size());
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.rule, kRuleDataByte);
  EXPECT_EQ(f.channel, 3);
  EXPECT_EQ(f.list, ListKind::kNotes);
  // Event indices count from 0, so event 2 is the third note, the one with velocity 200.
  EXPECT_EQ(f.event, 2);
  // The velocity plane is plane 4 of three events.
  EXPECT_EQ(f.offset, block.channels[2].notes.start - bytes.data() + 4 * 3 + 2);
  EXPECT_EQ(FormatFinding(f), "rule 7, channel 3, note list, event 2, offset " +
                                  std::to_string(f.offset) + ": velocity 200 is above 127");
}

TEST(CheckerTest, UnreadableBlockGivesOneLayoutFinding) {
  Tune tune = EmptyTune();
  tune.tick_division = 0;
  AddNotes(&tune, 1, {{0, 60, 100}});
  std::vector<uint8_t> bytes = Write(tune);
  // Cutting the block to 30 bytes makes the channel lists unreadable; the zero tick division is
  // still reported, after the layout finding.
  bytes.resize(30);
  const auto findings = CheckBlock(bytes.data(), bytes.size());
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].rule, kRuleLayout);
  EXPECT_THAT(findings[0].message, HasSubstr("of channel 1 at offset"));
  EXPECT_EQ(findings[1].rule, kRuleTickDivision);
}

TEST(CheckerTest, ReadingWithoutLengthNeedsTheFourBytesOfZ) {
  Tune tune = EmptyTune();
  AddNotes(&tune, 1, {{0, 60, 100}});
  // Without the speech size field only the three trailing bytes follow, too few to form the four
  // bytes of Z; the default check accepts this, but read_without_length turns it into a layout
  // finding.
  tune.layout.omit_speech_size = true;
  tune.layout.trailing = {1, 2, 3};
  const std::vector<uint8_t> bytes = Write(tune);
  EXPECT_TRUE(CheckBlock(bytes.data(), bytes.size()).empty());
  const auto findings = CheckBlock(bytes.data(), bytes.size(), {.read_without_length = true});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].rule, kRuleLayout);
}

}  // namespace
}  // namespace rn::tune
