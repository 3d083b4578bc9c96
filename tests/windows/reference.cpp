// The same figures computed by the Linux and the Windows build, so that the two can be compared:
// blob centres and frames, and the offline render of a tune. On Linux it also checks what the
// Windows program showed and played (a screenshot, a disk-audio capture) against its own figures.
//
//   rn_reference frames OUT                  centres and frame digests over a spread of ticks
//   rn_reference compare-frames FILE         the same, compared with FILE line by line
//   rn_reference render TUNE FRAMES OUT      the tune's first FRAMES frames, 16-bit stereo
//   rn_reference compare-render TUNE FILE    the same, compared with FILE sample by sample
//   rn_reference field-tick SHOT.ppm X Y MAXTICK
//                                            the tick whose field lies at (X, Y) in the shot
//   rn_reference compare-capture CAPTURE TUNE FRAMES [FROM]
//                                            the capture holds the tune from its first sound,
//                                            starting within half a second of frame FROM
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "blobs/blob_field.h"
#include "synth/player.h"
#include "tune/block.h"
#include "tunes/tunes.h"

namespace {

using rn::blobs::kFieldHeight;
using rn::blobs::kFieldWidth;

uint64_t Fnv1a(const uint8_t* bytes, size_t n) {
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3u;
  return h;
}

// Every tick of the first minutes at 30 ticks a second, then a spread over the whole 32-bit
// range, where the angles are largest and the argument reduction of sinl/cosl is hardest.
std::vector<int32_t> Ticks() {
  std::vector<int32_t> ticks;
  for (int32_t t = 0; t < 8192; ++t) ticks.push_back(t);
  uint32_t x = 0x9E3779B9u;
  for (int i = 0; i < 8192; ++i) {
    x = x * 1664525u + 1013904223u;
    ticks.push_back(static_cast<int32_t>(x));
  }
  for (int32_t t : {INT32_MAX, INT32_MIN, -1, 1000000000, 123456789}) ticks.push_back(t);
  return ticks;
}

std::string FramesText() {
  std::ostringstream out;
  std::vector<uint8_t> frame(size_t(kFieldWidth) * kFieldHeight);
  const std::vector<int32_t> ticks = Ticks();
  for (size_t i = 0; i < ticks.size(); ++i) {
    const rn::blobs::Centres c = rn::blobs::ComputeCentres(ticks[i]);
    out << ticks[i];
    for (int32_t v : c.xy) out << ' ' << v;
    // Frames are drawn for every 16th tick (the fast path; it equals the reference loop).
    if (i % 16 == 0) {
      rn::blobs::DrawField(c, frame.data(), kFieldWidth);
      char digest[24];
      std::snprintf(digest, sizeof digest, " %016llx", static_cast<unsigned long long>(Fnv1a(frame.data(), frame.size())));
      out << digest;
    }
    out << '\n';
  }
  return out.str();
}

std::vector<int16_t> Render(int tune, size_t frames) {
  static rn::synth::Player player;  // large: off the stack
  player.Load(rn::tune::ReadTrustedBlock(rn::tunes::kTunes[tune - 1].data));
  player.Start();
  std::vector<int16_t> out(frames * 2);
  player.Render(out.data(), uint32_t(frames));
  return out;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WriteFile(const char* path, const void* data, size_t n) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(n));
  return bool(out);
}

std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Reports how two sample streams differ; 0 when they are equal.
int CompareSamples(const std::vector<int16_t>& expected, const std::vector<int16_t>& actual, size_t from_expected,
                   size_t from_actual, size_t count) {
  if (from_expected + count > expected.size() || from_actual + count > actual.size()) {
    std::printf("too short: %zu and %zu samples, %zu asked for\n", expected.size() - std::min(expected.size(), from_expected),
                actual.size() - std::min(actual.size(), from_actual), count);
    return 1;
  }
  size_t differ = 0, first = count;
  int max_diff = 0;
  for (size_t i = 0; i < count; ++i) {
    const int d = std::abs(int(expected[from_expected + i]) - int(actual[from_actual + i]));
    if (d) {
      ++differ;
      if (first == count) first = i;
    }
    max_diff = std::max(max_diff, d);
  }
  std::printf("%zu samples compared: %zu differ, largest difference %d", count, differ, max_diff);
  if (differ) std::printf(", first at sample %zu (frame %zu)", first, first / 2);
  std::printf("\n");
  return differ ? 1 : 0;
}

struct Ppm {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
};

bool ReadPpm(const char* path, Ppm* ppm) {
  const std::string bytes = ReadFile(path);
  std::istringstream in(bytes);
  std::string magic;
  int maxval = 0;
  in >> magic >> ppm->w >> ppm->h >> maxval;
  if (magic != "P6" || maxval != 255 || ppm->w <= 0 || ppm->h <= 0) return false;
  const size_t start = size_t(in.tellg()) + 1;
  const size_t n = size_t(ppm->w) * size_t(ppm->h) * 3;
  if (bytes.size() < start + n) return false;
  ppm->rgb.assign(bytes.begin() + long(start), bytes.begin() + long(start + n));
  return true;
}

// The tick in 0..max_tick whose field, in the field palette, is exactly what the shot shows at
// (x, y); -1 when none is.
int64_t FieldTick(const Ppm& shot, int x0, int y0, int32_t max_tick) {
  if (x0 < 0 || y0 < 0 || x0 + kFieldWidth > shot.w || y0 + kFieldHeight > shot.h) return -1;
  std::vector<uint8_t> frame(size_t(kFieldWidth) * kFieldHeight);
  for (int32_t t = 0; t <= max_tick; ++t) {
    rn::blobs::DrawField(rn::blobs::ComputeCentres(t), frame.data(), kFieldWidth);
    bool same = true;
    for (int y = 0; y < kFieldHeight && same; ++y) {
      const uint8_t* row = &shot.rgb[(size_t(y0 + y) * size_t(shot.w) + size_t(x0)) * 3];
      for (int x = 0; x < kFieldWidth && same; ++x) {
        const rn::blobs::PaletteColour c = rn::blobs::FieldPaletteColour(frame[size_t(y) * kFieldWidth + size_t(x)]);
        same = row[3 * x] == c.r && row[3 * x + 1] == c.g && row[3 * x + 2] == c.b;
      }
    }
    if (same) return t;
  }
  return -1;
}

// The first frame with sound from sample `from` (a frame's left sample) on, as a sample index.
size_t FirstSound(const std::vector<int16_t>& s, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] != 0) return i & ~size_t(1);  // the frame's left sample
  return s.size();
}

int Usage() {
  std::fprintf(stderr, "usage: see the head of tests/windows/reference.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "frames" && argc == 3) {
    const std::string text = FramesText();
    return WriteFile(argv[2], text.data(), text.size()) ? 0 : 1;
  }
  if (command == "compare-frames" && argc == 3) {
    std::istringstream expected(ReadFile(argv[2])), actual(FramesText());
    std::string e, a;
    size_t lines = 0;
    while (std::getline(expected, e)) {
      ++lines;
      if (!std::getline(actual, a) || a != e) {
        std::printf("line %zu differs:\n  expected %s\n  actual   %s\n", lines, e.c_str(), a.c_str());
        return 1;
      }
    }
    if (lines == 0) {
      std::printf("no expected figures in %s\n", argv[2]);
      return 1;
    }
    std::printf("%zu ticks: the same centres and frames\n", lines);
    return 0;
  }
  if (command == "render" && argc == 5) {
    const std::vector<int16_t> s = Render(std::atoi(argv[2]), size_t(std::atol(argv[3])));
    return WriteFile(argv[4], s.data(), s.size() * 2) ? 0 : 1;
  }
  if (command == "compare-render" && argc == 4) {
    const std::vector<int16_t> expected = Samples(ReadFile(argv[3]));
    if (expected.empty()) {
      std::printf("no expected render in %s\n", argv[3]);
      return 1;
    }
    const std::vector<int16_t> actual = Render(std::atoi(argv[2]), expected.size() / 2);
    return CompareSamples(expected, actual, 0, 0, expected.size());
  }
  if (command == "field-tick" && argc == 6) {
    Ppm shot;
    if (!ReadPpm(argv[2], &shot)) {
      std::printf("cannot read %s as a binary PPM\n", argv[2]);
      return 1;
    }
    const int64_t t = FieldTick(shot, std::atoi(argv[3]), std::atoi(argv[4]), int32_t(std::atol(argv[5])));
    std::printf("%lld\n", static_cast<long long>(t));
    return t >= 0 ? 0 : 1;
  }
  if (command == "compare-capture" && (argc == 5 || argc == 6)) {
    const std::vector<int16_t> capture = Samples(ReadFile(argv[2]));
    const size_t frames = size_t(std::atol(argv[4]));
    const size_t from = argc == 6 ? 2 * size_t(std::atol(argv[5])) : 0;
    const std::vector<int16_t> render = Render(std::atoi(argv[3]), frames + 44100);
    const size_t b = FirstSound(render);
    // The device stays open across switches, so the capture runs on: the tune starts at the first
    // sound from FROM on where the render's first 256 frames follow, within half a second.
    size_t a = FirstSound(capture, from);
    const auto starts_here = [&](size_t at) {
      if (at + 512 > capture.size() || b + 512 > render.size()) return false;
      return std::equal(render.begin() + ptrdiff_t(b), render.begin() + ptrdiff_t(b + 512), capture.begin() + ptrdiff_t(at));
    };
    while (a < capture.size() && !starts_here(a)) a = FirstSound(capture, a + 2);
    std::printf("capture: %zu frames, the tune's first sound at frame %zu (%zu after %zu); ", capture.size() / 2,
                a / 2, (a - std::min(a, from)) / 2, from / 2);
    if (a >= capture.size()) {
      std::printf("not found\n");
      return 1;
    }
    if (a - from > 2 * 22050) {
      std::printf("later than half a second\n");
      return 1;
    }
    return CompareSamples(render, capture, b, a, 2 * frames);
  }
  return Usage();
}
