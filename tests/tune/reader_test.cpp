// Reader and writer tests: round trips, every short block, out-of-range fields, Z, patches, texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tune/block.h"
#include "tune/events.h"
#include "tune/writer.h"
#include "tune_test_util.h"

namespace rn::tune {
namespace {

using testing::EmptyTune;
using ::testing::HasSubstr;
using testing::Read;
using testing::Write;

// A tune that uses every kind of list and field.
Tune RichTune() {
  Tune t;
  t.tick_division = 480;
  t.length_ticks = 2000;
  t.globals = {{0, 454545, 4, 4, 8}, {960, 500000, 3, 4, 8}};
  ChannelEvents& one = t.channels[0];
  // Two notes share tick 0 and two share tick 480, so the round trip also checks that order within
  // a tick is kept.
  one.notes = {{0, 60, 100}, {0, 64, 90}, {480, 60, 0}, {480, 64, 0}, {1920, 72, 127}};
  one.programs = {{0, 1}, {480, 2}};
  one.pitch_bends = {{1, 0, 64}};
  one.controllers[0] = {{0, 10}, {100, 20}};
  one.controllers[6] = {{5, 100}};
  t.channels[2].notes = {{7, 50, 50}};
  ChannelEvents& speech = t.channels[15];
  speech.notes = {{0, 60, 1}, {2000, 60, 0}};
  // Controller 4 of channel 16 steps through the values 0, 1 and 2, one for each of the three
  // texts set below.
  speech.controllers[3] = {{0, 0}, {480, 1}, {960, 2}};
  t.global_params.clear();
  for (uint8_t i = 0; i < kGlobalParamCount; ++i) t.global_params.push_back(i);
  t.patches.resize(3);
  for (size_t p = 0; p < t.patches.size(); ++p) {
    for (size_t i = 0; i < kPatchParamCount; ++i) {
      t.patches[p].params[i] = static_cast<uint8_t>(p * 7 + i);
    }
  }
  t.patches[1].modulations = {{1, 2, 3}, {4, 5, 6}};
  // The third text is empty, so an offset pointing straight at a NUL is exercised.
  t.texts = {"h@ l oU", "w3:ld", ""};
  t.layout.speech_size = 855;  // more than the laid-out 31 bytes: only T and the offsets count
  // Five trailing bytes follow the used part of the block, which is why end_of_use below is the
  // size minus 5.
  t.layout.trailing = {1, 2, 3, 4, 5};
  return t;
}

TEST(ReaderTest, WhatTheWriterWritesReadsBackToTheSameTune) {
  const Tune tune = RichTune();
  const std::vector<uint8_t> bytes = Write(tune);
  const Block block = Read(bytes);
  Tune decoded;
  std::string error;
  // DecodeBlock rebuilds a Tune from the read block; it must equal the source tune and rewrite to
  // identical bytes.
  ASSERT_TRUE(DecodeBlock(block, &decoded, &error)) << error;
  EXPECT_TRUE(decoded == tune);
  EXPECT_EQ(Write(decoded), bytes);

  EXPECT_EQ(block.speech_field, SpeechField::kPresent);
  EXPECT_EQ(block.text_count, 3u);
  EXPECT_STREQ(block.Text(1), "w3:ld");
  EXPECT_STREQ(block.Text(2), "");
  // Asking for the text at index text_count gives a single space rather than failing.
  EXPECT_STREQ(block.Text(3), " ");
  EXPECT_EQ(block.end_of_use, bytes.size() - 5);
  EXPECT_EQ(block.patch_count, 3u);
  EXPECT_EQ(block.global_params[21], 21);
  // The global parameters start 4 bytes after s_offset, just past the size field S.
  EXPECT_EQ(std::memcmp(block.global_params, bytes.data() + block.s_offset + 4, 22), 0);
}

TEST(ReaderTest, TrustedReadSeesWhatTheCheckedReadSees) {
  const std::vector<uint8_t> bytes = Write(RichTune());
  const Block checked = Read(bytes);
  // ReadTrustedBlock takes no length, so its size is SIZE_MAX, yet every pointer it finds must
  // match the checked read.
  const Block trusted = ReadTrustedBlock(bytes.data());
  EXPECT_EQ(trusted.size, SIZE_MAX);
  EXPECT_EQ(trusted.channels[15].controllers[3].start, checked.channels[15].controllers[3].start);
  EXPECT_EQ(trusted.patch_map, checked.patch_map);
  EXPECT_EQ(trusted.speech, checked.speech);
  EXPECT_EQ(trusted.end_of_use, checked.end_of_use);
  EXPECT_STREQ(trusted.Text(0), "h@ l oU");
}

TEST(ReaderTest, EveryShortBlockIsRejectedWithoutReadingPastIt) {
  const std::vector<uint8_t> bytes = Write(RichTune());
  const Block full = Read(bytes);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    // An exact-size copy, so that a sanitizer sees any read past the end.
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    Block block;
    ReadError error;
    const bool ok = ReadBlock(prefix.data(), prefix.size(), &block, &error);
    // A prefix ending inside the four bytes of Z is accepted as a block without texts (kShort);
    // one ending before Z, or between Z and end_of_use, is rejected.
    const bool z_incomplete = n >= full.z_offset && n < full.z_offset + 4;
    const bool expected = z_incomplete || n >= full.end_of_use;
    ASSERT_EQ(ok, expected) << "length " << n << ": " << error.message;
    if (!ok) {
      EXPECT_THAT(error.message, HasSubstr("offset " + std::to_string(error.offset)));
    } else if (z_incomplete) {
      EXPECT_EQ(block.speech_field, SpeechField::kShort) << "length " << n;
      EXPECT_STREQ(block.Text(0), " ");
    }
  }
  Block block;
  std::string error;
  // An empty buffer fails on the tick division, and the error names that field.
  EXPECT_FALSE(ReadBlock(nullptr, 0, &block, &error));
  EXPECT_THAT(error, HasSubstr("tick division"));
}

// Overwrites four bytes in place, little-endian; offset + 3 must already lie inside the vector.
void PutU32(std::vector<uint8_t>* bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

size_t OffsetOf(const std::vector<uint8_t>& bytes, const void* p) {
  return static_cast<size_t>(static_cast<const uint8_t*>(p) - bytes.data());
}

// One parameter row: a named way to damage a valid block, and the field name the rejection message
// must contain.
struct Corruption {
  const char* name;
  // Changes the block and returns the offset that the rejection must name.
  std::function<size_t(std::vector<uint8_t>*, const Block&)> apply;
  const char* field;
};

const Corruption kCorruptions[] = {
    {"GlobalCountTooLarge",
     [](auto* b, const Block&) {
       // The global event count sits at offset 8; the error names offset 12, where the list it
       // counts would start.
       PutU32(b, 8, 0x0FFFFFFF);
       return size_t{12};
     },
     "global event list"},
    {"NoteCountTooLarge",
     [](auto* b, const Block& k) {
       // Each list's count lies in the 4 bytes before its start, and the rejection names the list
       // start, not the count.
       PutU32(b, OffsetOf(*b, k.channels[2].notes.start) - 4, 0xFFFFFFFF);
       return OffsetOf(*b, k.channels[2].notes.start);
     },
     "note list of channel 3"},
    {"ProgramCountTooLarge",
     [](auto* b, const Block& k) {
       PutU32(b, OffsetOf(*b, k.channels[0].programs.start) - 4, 0x40000000);
       return OffsetOf(*b, k.channels[0].programs.start);
     },
     "program list of channel 1"},
    {"PitchBendCountTooLarge",
     [](auto* b, const Block& k) {
       PutU32(b, OffsetOf(*b, k.channels[0].pitch_bends.start) - 4, 1000);
       return OffsetOf(*b, k.channels[0].pitch_bends.start);
     },
     "pitch-bend list of channel 1"},
    {"ControllerCountTooLarge",
     [](auto* b, const Block& k) {
       // Channel 16's controller 7 list is used so that a list deep in the channel section is
       // covered.
       PutU32(b, OffsetOf(*b, k.channels[15].controllers[6].start) - 4, 70000);
       return OffsetOf(*b, k.channels[15].controllers[6].start);
     },
     "controller 7 list of channel 16"},
    {"GlobalParamSizeNegative",
     [](auto* b, const Block& k) {
       // 0xFFFFFFFF is negative when S is read as signed.
       PutU32(b, k.s_offset, 0xFFFFFFFF);
       return size_t{k.s_offset};
     },
     "global parameter size S"},
    {"GlobalParamSizeAboveRange",
     [](auto* b, const Block& k) {
       // 16385 is one past the largest S, 16384, which SizeBoundsAreInclusive accepts.
       PutU32(b, k.s_offset, 16385);
       return size_t{k.s_offset};
     },
     "global parameter size S"},
    {"GlobalParamsRunPastTheBlock",
     [](auto* b, const Block& k) {
       // 16384 is a legal S, but 16384 bytes of parameters run past the block, so the error names
       // the parameters that follow S.
       PutU32(b, k.s_offset, 16384);
       return size_t{k.s_offset + 4};
     },
     "global parameters"},
    {"PatchMapSizeNegative",
     [](auto* b, const Block& k) {
       // M follows S and the 22 parameter bytes, at s_offset + 4 + 22; 0x80000000 has the sign bit
       // set.
       PutU32(b, k.s_offset + 4 + 22, 0x80000000);
       return size_t{k.s_offset + 4 + 22};
     },
     "patch map size M"},
    {"PatchMapSizeAboveRange",
     [](auto* b, const Block& k) {
       // 1048577 is one past the largest M, 1048576, which SizeBoundsAreInclusive accepts.
       PutU32(b, k.s_offset + 4 + 22, 1048577);
       return size_t{k.s_offset + 4 + 22};
     },
     "patch map size M"},
    {"TextCountTooLarge",
     [](auto* b, const Block& k) {
       // The text count sits at the start of the speech block; the error names the offset table
       // that follows it at +4.
       PutU32(b, OffsetOf(*b, k.speech), 0x3FFFFFFF);
       return OffsetOf(*b, k.speech) + 4;
     },
     "text offsets"},
    {"TextOffsetPastTheBlock",
     [](auto* b, const Block& k) {
       // The offset at speech + 8 is the second entry of the table, hence "text 1".
       PutU32(b, OffsetOf(*b, k.speech) + 8, 100000);
       return OffsetOf(*b, k.speech) + 8;
     },
     "text 1"},
    {"TextWithoutNul",
     [](auto* b, const Block& k) {
       // Into the trailing bytes, which hold no NUL.
       PutU32(b, OffsetOf(*b, k.speech) + 4,
              static_cast<uint32_t>(b->size() - 3 - OffsetOf(*b, k.speech)));
       // Text offsets count from the speech block's start; this one lands three bytes before the
       // end, inside the trailing bytes 3, 4 and 5.
       return OffsetOf(*b, k.speech) + 4;
     },
     "text 0"},
};

class CorruptionTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(CorruptionTest, IsRejectedNamingTheFieldAndOffset) {
  std::vector<uint8_t> bytes = Write(RichTune());
  const Block valid = Read(bytes);
  // apply gets the layout of the intact block, so its offsets stay right after the bytes are
  // changed.
  const size_t offset = GetParam().apply(&bytes, valid);
  Block block;
  ReadError error;
  ASSERT_FALSE(ReadBlock(bytes.data(), bytes.size(), &block, &error));
  EXPECT_THAT(error.message, HasSubstr(GetParam().field));
  EXPECT_EQ(error.offset, offset) << error.message;
  EXPECT_THAT(error.message, HasSubstr("offset " + std::to_string(offset)));
}

INSTANTIATE_TEST_SUITE_P(Fields, CorruptionTest, ::testing::ValuesIn(kCorruptions),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ReaderTest, SizeBoundsAreInclusive) {
  Tune tune = EmptyTune(0);
  // 16384 parameter bytes is the largest S the reader accepts.
  tune.global_params.assign(16384, 7);
  std::vector<uint8_t> bytes = Write(tune);
  Block block = Read(bytes);
  EXPECT_EQ(block.global_param_size, 16384u);
  EXPECT_EQ(block.patch_map_size, 0u);
  EXPECT_EQ(block.patch_count, 0u);
  // With an empty patch map there are no records, so Patch(0) is null.
  EXPECT_EQ(block.Patch(0), nullptr);

  tune.global_params.clear();
  // A zeroed map of 1048576 bytes is the largest M accepted.
  tune.layout.patch_map = std::vector<uint8_t>(1048576, 0);
  bytes = Write(tune);
  block = Read(bytes);
  EXPECT_EQ(block.global_param_size, 0u);
  EXPECT_EQ(block.patch_map_size, 1048576u);
}

TEST(ReaderTest, RejectedSizesLeaveTheTrustedReadEmpty) {
  std::vector<uint8_t> bytes = Write(RichTune());
  const Block valid = Read(bytes);
  // With S set to -1 the trusted read leaves data null rather than returning a partial block.
  PutU32(&bytes, valid.s_offset, 0xFFFFFFFF);
  EXPECT_EQ(ReadTrustedBlock(bytes.data()).data, nullptr);
}

struct SpeechCase {
  const char* name;
  std::function<void(Tune*)> build;
  SpeechField field;
  uint32_t text_count;
  int64_t end_after_z;  // end of use minus the offset of Z
};

const SpeechCase kSpeechCases[] = {
    {"ZeroMeansNoTexts", [](Tune*) {}, SpeechField::kNone, 0, 4},
    {"Eight192MeansNoTexts",
     [](Tune* t) {
       t->texts = {"a"};
       // 8192 means no texts even though the tune has one: Z must be below 8192 for texts to be
       // present.
       t->layout.speech_size = 8192;
     },
     SpeechField::kNone, 0, 4},
    {"Eight191MeansTexts",
     [](Tune* t) {
       t->texts = {"a", "bc"};
       // With texts present, end of use is 4 for Z, plus 12 for the count and two offsets, plus 5
       // for "a\0bc\0".
       t->layout.speech_size = 8191;
     },
     SpeechField::kPresent, 2, 4 + 12 + 5},
    {"ThreeBytesLeftMeansNoTexts",
     [](Tune* t) {
       t->layout.omit_speech_size = true;
       // Three trailing bytes cannot hold the four bytes of Z, so the field reads as kShort.
       t->layout.trailing = {0x10, 0x00, 0x00};
     },
     SpeechField::kShort, 0, 0},
    {"NothingLeftMeansNoTexts", [](Tune* t) { t->layout.omit_speech_size = true; },
     SpeechField::kShort, 0, 0},
    {"ZSmallerThanTheLaidOutBlock",
     [](Tune* t) {
       t->texts = {"abc"};
       // A Z smaller than the laid-out block does not shorten it: the end stays at 4 + 8 + 4, with
       // "abc\0" as the last four bytes.
       t->layout.speech_size = 1;
     },
     SpeechField::kPresent, 1, 4 + 8 + 4},
    {"ZLargerThanTheLaidOutBlock",
     [](Tune* t) {
       t->texts = {"abc"};
       t->layout.speech_size = 855;
       t->layout.trailing = {9, 9, 9};
     },
     SpeechField::kPresent, 1, 4 + 8 + 4},
    {"EmptySpeechBlock", [](Tune* t) { t->layout.empty_speech_block = true; },
     SpeechField::kPresent, 0, 8},
};

class SpeechTest : public ::testing::TestWithParam<SpeechCase> {};

TEST_P(SpeechTest, ZDecidesWhetherTextsArePresent) {
  Tune tune = EmptyTune();
  GetParam().build(&tune);
  const std::vector<uint8_t> bytes = Write(tune);
  const Block block = Read(bytes);
  EXPECT_EQ(block.speech_field, GetParam().field);
  EXPECT_EQ(block.text_count, GetParam().text_count);
  // The speech pointer is set exactly when the field is kPresent.
  EXPECT_EQ(block.speech != nullptr, GetParam().field == SpeechField::kPresent);
  EXPECT_EQ(static_cast<int64_t>(block.end_of_use - block.z_offset), GetParam().end_after_z);
  for (uint32_t i = 0; i < block.text_count; ++i)
    EXPECT_STREQ(block.Text(i), tune.texts[i].c_str());
  EXPECT_STREQ(block.Text(block.text_count), " ");

  Tune decoded;
  std::string error;
  ASSERT_TRUE(DecodeBlock(block, &decoded, &error)) << error;
  // Every Z variant must survive decoding and rewriting byte for byte.
  EXPECT_EQ(Write(decoded), bytes);
}

INSTANTIATE_TEST_SUITE_P(Z, SpeechTest, ::testing::ValuesIn(kSpeechCases),
                         [](const auto& p) { return std::string(p.param.name); });

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return bytes;
}

TEST(PatchTest, TableEndsAtTheLowestRecordAndRecordsMustFitTheMap) {
  // Two records in reverse order: the table holds entries 0 and 1 and ends at offset 8.
  std::vector<uint8_t> map = U32s({8 + 86 + 3, 8});
  std::vector<uint8_t> second(86, 2);
  second[85] = 1;  // K = 1
  // With K = 1 the record carries three bytes after its 86 and so needs 89 bytes in the map.
  for (uint8_t b : {7, 8, 9}) second.push_back(b);
  std::vector<uint8_t> first(86, 1);
  // K = 0 makes record 0 exactly 86 bytes, ending at the end of the map.
  first[85] = 0;
  map.insert(map.end(), second.begin(), second.end());
  map.insert(map.end(), first.begin(), first.end());
  Tune tune = EmptyTune(0);
  tune.layout.patch_map = map;
  std::vector<uint8_t> bytes = Write(tune);
  Block block = Read(bytes);
  EXPECT_EQ(block.patch_count, 2u);
  ASSERT_NE(block.Patch(0), nullptr);
  EXPECT_EQ(block.Patch(0)[0], 1);
  ASSERT_NE(block.Patch(1), nullptr);
  // Index 86 + 2 is the last of record 1's three extra bytes.
  EXPECT_EQ(block.Patch(1)[86 + 2], 9);
  EXPECT_EQ(block.Patch(2), nullptr);

  // The same map cut by one byte: record 0 no longer fits, record 1 still does.
  map.pop_back();
  tune.layout.patch_map = map;
  bytes = Write(tune);
  block = Read(bytes);
  // Record 0 now has only 85 bytes left in the map, so it is refused; record 1 ends before it.
  EXPECT_EQ(block.Patch(0), nullptr);
  EXPECT_NE(block.Patch(1), nullptr);

  // A K that runs past the map.
  map = U32s({4});
  map.resize(4 + 86, 0);
  // The record starts at 4 and fills the map with 86 bytes, so K = 1 asks for three bytes past the
  // end; the entry still counts, but its patch is null.
  map[4 + 85] = 1;
  tune.layout.patch_map = map;
  bytes = Write(tune);
  block = Read(bytes);
  EXPECT_EQ(block.patch_count, 1u);
  EXPECT_EQ(block.Patch(0), nullptr);
}

TEST(WriterTest, RefusesWhatTheFormatCannotHold) {
  struct Case {
    const char* name;
    std::function<void(Tune*)> build;
    const char* error;
  };
  const Case cases[] = {
      {"delta",
       [](Tune* t) {
         // Each tick is stored as a delta from the one before, so a step of kMaxDelta + 1 cannot
         // be written.
         t->channels[0].notes = {{0, 1, 1}, {kMaxDelta + 1, 1, 1}};
       },
       "more than a delta can hold"},
      {"first delta", [](Tune* t) { t->globals = {{kMaxDelta + 1}}; }, "global list"},
      {"no notes",
       [](Tune* t) {
         t->channels[4].programs = {{0, 1}};
       },
       "channel 5"},
      {"nul", [](Tune* t) { t->texts = {std::string("a\0b", 3)}; }, "NUL"},
      {"modulations", [](Tune* t) { t->patches[0].modulations.resize(256); }, "255"},
  };
  for (const Case& c : cases) {
    Tune tune = EmptyTune();
    c.build(&tune);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(WriteBlock(tune, &bytes, &error)) << c.name;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
  }
}

TEST(WriterTest, OrdersEventsByTickKeepingTheGivenOrderWithinATick) {
  Tune tune = EmptyTune();
  // Events arrive out of order; the writer sorts them by tick but keeps 2 before 4 and 1 before 3
  // within each tick.
  tune.channels[0].notes = {{96, 1, 1}, {0, 2, 2}, {96, 3, 3}, {0, 4, 4}};
  const std::vector<uint8_t> bytes = Write(tune);
  const Block block = Read(bytes);
  Tune decoded;
  std::string error;
  ASSERT_TRUE(DecodeBlock(block, &decoded, &error));
  const std::vector<NoteEvent> expected = {{0, 2, 2}, {0, 4, 4}, {96, 1, 1}, {96, 3, 3}};
  EXPECT_EQ(decoded.channels[0].notes, expected);
  // The length in ticks follows the last event, at tick 96.
  EXPECT_EQ(block.length_ticks, 96u);
}

}  // namespace
}  // namespace rn::tune
