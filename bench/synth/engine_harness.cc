// A small driver over one tree's engine, built by bench/synth/engine-tree.sh against that tree's
// own sources, so two engines (today's and an earlier commit's) can be compared render for render
// and second for second.
//
//   engine_harness dense OUT.rnt               writes the tree's dense benchmark tune
//   engine_harness render BLOCK SECONDS OUT    float PCM of the first SECONDS (0: to the tune's
//                                              end and 3 s of its tail), interleaved stereo
//   engine_harness render16 BLOCK SECONDS OUT  the same as 16-bit PCM, as the disc plays it
//   engine_harness time BLOCK SECONDS          CPU seconds to render SECONDS from the start
//   engine_harness tail BLOCK SECONDS          CPU seconds to render SECONDS of silence, taken
//                                              60 s after the tune's end
//   engine_harness length BLOCK                seconds until the tune's last moment has gone out
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dense_tune.h"
#include "synth/player.h"

namespace {

constexpr uint32_t kChunk = 1024;

std::vector<uint8_t> ReadFile(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path, "rb");
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  std::fclose(f);
  return bytes;
}

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Loaded {
  std::vector<uint8_t> bytes;
  rn::tune::Block block;
  std::unique_ptr<rn::synth::Player> player = std::make_unique<rn::synth::Player>();
};

bool Load(const char* path, Loaded* l) {
  l->bytes = ReadFile(path);
  std::string error;
  if (l->bytes.empty() ||
      !rn::tune::ReadBlock(l->bytes.data(), l->bytes.size(), &l->block, &error)) {
    std::fprintf(stderr, "engine_harness: cannot read %s: %s\n", path, error.c_str());
    return false;
  }
  l->player->Load(l->block);
  l->player->Start();
  return true;
}

uint32_t Frames(double seconds) {
  return static_cast<uint32_t>(seconds * rn::synth::kSampleRate + 0.5);
}

template <typename Sample>
int Render(const char* path, double seconds, const char* out_path) {
  Loaded l;
  if (!Load(path, &l)) return 1;
  FILE* out = std::fopen(out_path, "wb");
  if (!out) return 1;
  std::vector<Sample> pcm(2 * kChunk);
  const uint32_t limit = seconds > 0 ? Frames(seconds) : UINT32_MAX;
  uint32_t tail = Frames(3.0);
  for (uint32_t done = 0; done < limit;) {
    if (seconds <= 0 && l.player->ended()) {
      if (tail == 0) break;
      tail -= std::min(tail, kChunk);
    }
    const uint32_t n = std::min(kChunk, limit - done);
    l.player->Render(pcm.data(), n);
    std::fwrite(pcm.data(), sizeof(Sample), 2 * n, out);
    done += n;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

void RenderFor(rn::synth::Player& player, uint32_t frames, std::vector<int16_t>& pcm) {
  for (uint32_t done = 0; done < frames; done += kChunk)
    player.Render(pcm.data(), std::min(kChunk, frames - done));
}

int Time(const char* path, double seconds, bool tail) {
  Loaded l;
  if (!Load(path, &l)) return 1;
  std::vector<int16_t> pcm(2 * kChunk);
  if (tail) {
    while (!l.player->ended()) RenderFor(*l.player, kChunk, pcm);
    RenderFor(*l.player, Frames(60.0), pcm);
  }
  const double start = CpuSeconds();
  RenderFor(*l.player, Frames(seconds), pcm);
  std::printf("%.6f\n", CpuSeconds() - start);
  return 0;
}

int Length(const char* path) {
  Loaded l;
  if (!Load(path, &l)) return 1;
  std::vector<int16_t> pcm(2 * kChunk);
  uint64_t frames = 0;
  for (; !l.player->ended(); frames += kChunk) RenderFor(*l.player, kChunk, pcm);
  std::printf("%.1f\n", static_cast<double>(frames) / rn::synth::kSampleRate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "dense" && argc == 3) {
    const auto bytes = rn::synth::bench::DenseBlock(16);
    FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    return std::fclose(f) == 0 ? 0 : 1;
  }
  if (cmd == "render" && argc == 5) return Render<float>(argv[2], std::atof(argv[3]), argv[4]);
  if (cmd == "render16" && argc == 5)
    return Render<int16_t>(argv[2], std::atof(argv[3]), argv[4]);
  if ((cmd == "time" || cmd == "tail") && argc == 4)
    return Time(argv[2], std::atof(argv[3]), cmd == "tail");
  if (cmd == "length" && argc == 3) return Length(argv[2]);
  std::fprintf(stderr,
               "usage: engine_harness dense OUT | render[16] BLOCK SECONDS OUT | time BLOCK SECONDS |"
               " tail BLOCK SECONDS | length BLOCK\n");
  return 2;
}
