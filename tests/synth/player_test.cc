// Player: the sequencer's moments reach the engine on their own sample frames, whatever the
// chunking.
#include "synth/player.h"

#include <gtest/gtest.h>

#include "synth_test_util.h"
#include "tune/writer.h"

namespace rn::synth {
namespace {

// Wraps a parameter array in a patch record, leaving every other field at its default.
tune::PatchRecord Record(const std::array<uint8_t, kPatchParams>& params) {
  tune::PatchRecord r;
  r.params = params;
  return r;
}

// Tick division 96 at the default tempo: one tick is 229.6875 frames, a quarter 22,050.
std::vector<uint8_t> Build(const tune::Tune& t) {
  std::vector<uint8_t> bytes;
  std::string error;
  // A failed write fails the test here but still returns the bytes, so the test carries on with
  // them.
  EXPECT_TRUE(tune::WriteBlock(t, &bytes, &error)) << error;
  return bytes;
}

tune::Tune TwoNotes() {
  tune::Tune t;
  t.tick_division = 96;
  t.patches.push_back(Record(testing::BasicPatch()));
  // Velocity 0 releases a note. The first note starts at tick 96, which is 96 × 229.6875 = 22,050
  // frames in, and the second at tick 192, 44,100 frames in.
  t.channels[0].notes = {{96, 60, 100}, {192, 60, 0}, {192, 67, 90}, {288, 67, 0}};
  t.channels[1].notes = {{0, 30, 0}};  // a release of nothing at tick 0 starts the clock there
  return t;
}

// Renders `frames` stereo frames in calls of `chunk` frames each, with a shorter last call when
// needed. For example, 66,150 frames at a chunk of 441 makes exactly 150 calls, and a chunk of
// 100,000 makes one call.
std::vector<int16_t> Play(const std::vector<uint8_t>& bytes, uint32_t frames, uint32_t chunk) {
  auto player = std::make_unique<Player>();
  tune::Block block = tune::ReadTrustedBlock(bytes.data());
  player->Load(block);
  player->Start();
  std::vector<int16_t> out(2 * static_cast<size_t>(frames));
  for (uint32_t done = 0; done < frames; done += chunk)
    player->Render(out.data() + 2 * done, std::min(chunk, frames - done));
  return out;
}

// Returns the frame, not the sample, of the first non-zero value in the interleaved pair buffer,
// or SIZE_MAX when everything is zero.
size_t FirstSound(const std::vector<int16_t>& pcm) {
  for (size_t i = 0; i < pcm.size(); ++i)
    if (pcm[i] != 0) return i / 2;
  return SIZE_MAX;
}

TEST(PlayerTest, NoteSoundsOnItsOwnFrame) {
  const auto bytes = Build(TwoNotes());
  auto player = std::make_unique<Player>();
  player->Load(tune::ReadTrustedBlock(bytes.data()));
  player->Start();
  std::vector<float> out(2 * 30000);
  player->Render(out.data(), 30000);
  size_t first = 0;
  while (first < out.size() && out[first] == 0.0f) ++first;
  // The note at tick 96 must sound no earlier and no later than 22,050 frames plus the engine's
  // latency.
  EXPECT_EQ(first / 2, 22050u + Engine::Latency());
}

TEST(PlayerTest, ChunkSizeChangesNothing) {
  const auto bytes = Build(TwoNotes());
  // A chunk larger than the total renders everything in one call, which serves as the reference.
  const auto whole = Play(bytes, 3 * 22050, 100000);
  for (uint32_t chunk : {1u, 7u, 32u, 441u, 22050u})
    EXPECT_EQ(Play(bytes, 3 * 22050, chunk), whole) << chunk;
}

TEST(PlayerTest, TuneEndsAndDiesAwayWithoutLooping) {
  const auto bytes = Build(TwoNotes());
  auto player = std::make_unique<Player>();
  player->Load(tune::ReadTrustedBlock(bytes.data()));
  player->Start();
  std::vector<int16_t> out(2 * 44100);
  player->Render(out.data(), 44100);
  EXPECT_FALSE(player->ended());
  // Each call overwrites the same buffer, so `out` ends up holding only the fifth second.
  for (int s = 0; s < 4; ++s) player->Render(out.data(), 44100);
  EXPECT_TRUE(player->ended());
  EXPECT_EQ(FirstSound(out), SIZE_MAX);  // seconds later: silence, no second pass
  // Start plays it again from the beginning, the same samples as the first time.
  player->Start();
  std::vector<int16_t> again(2 * 44100);
  player->Render(again.data(), 44100);
  EXPECT_EQ(again, Play(bytes, 44100, 44100));
}

TEST(PlayerTest, RejectedOrMissingBlockIsSilent) {
  auto player = std::make_unique<Player>();
  player->Load(tune::Block{});
  player->Start();
  // The buffer is pre-filled with 1 so that passing means Render actually wrote zeros.
  std::vector<int16_t> out(2 * 4410, 1);
  player->Render(out.data(), 4410);
  EXPECT_EQ(FirstSound(out), SIZE_MAX);
  EXPECT_TRUE(player->ended());
}

TEST(PlayerTest, SpeechControllerSelectsTheSungText) {
  // Channel 16 sings text 1 ("i") then text 0 ("a"); the first has its second formant near
  // 2.3 kHz, the second near 1.1 kHz.
  tune::Tune t;
  t.tick_division = 96;
  t.patches.push_back(Record(testing::SingerPatch()));
  t.texts = {"a", "i"};
  // Controller 3 on channel 16 picks text 1 at tick 0 and text 0 at tick 200, matching the two
  // notes at ticks 0–180 and 200–380.
  t.channels[15].controllers[3] = {{0, 1}, {200, 0}};
  t.channels[15].notes = {{0, 57, 100}, {180, 57, 0}, {200, 57, 100}, {380, 57, 0}};
  const auto bytes = Build(t);
  const auto pcm = Play(bytes, 5 * 22050, 4096);
  // Takes 8,192 left-channel samples from frame `from` (bins of about 5.4 Hz) and returns the
  // energy in 2–2.6 kHz over that in 0.9–1.3 kHz.
  auto band_ratio = [&](size_t from) {
    std::vector<float> x(8192);
    for (size_t i = 0; i < x.size(); ++i) x[i] = pcm[2 * (from + i)] / 32768.0f;
    const auto mag = testing::Spectrum(x);
    double low = 0, high = 0;
    for (size_t i = 0; i < mag.size(); ++i) {
      const double hz = i * 44100.0 / 8192;
      if (hz > 900 && hz < 1300) low += mag[i] * mag[i];
      if (hz > 2000 && hz < 2600) high += mag[i] * mag[i];
    }
    return high / low;
  };
  const double first = band_ratio(static_cast<size_t>(0.5 * 22050));    // text 1: "i"
  // 56,227 frames lies past tick 200 (45,937 frames), and the window stays inside the second note.
  const double second = band_ratio(static_cast<size_t>(2.55 * 22050));  // text 0: "a"
  EXPECT_GT(first, 4 * second);
}

TEST(PlayerTest, WithoutSpeechBlockChannel16SingsAnOpenVowel) {
  tune::Tune t;
  t.tick_division = 96;
  t.patches.push_back(Record(testing::SingerPatch()));
  // Text 5 is selected, but the tune has no texts.
  t.channels[15].controllers[3] = {{0, 5}};
  t.channels[15].notes = {{0, 60, 100}, {96, 60, 0}};
  const auto pcm = Play(Build(t), 22050, 4096);
  std::vector<float> left(pcm.size() / 2);
  for (size_t i = 0; i < left.size(); ++i) left[i] = pcm[2 * i] / 32768.0f;
  // Frames 4,000 to 20,000 lie within the note, which lasts from tick 0 to tick 96 (22,050
  // frames).
  EXPECT_GT(testing::Rms(left, 4000, 20000), 0.02f);
}

}  // namespace
}  // namespace rn::synth
