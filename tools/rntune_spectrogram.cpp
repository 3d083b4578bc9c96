// rntune: the spectrogram picture and the PNG writer it needs.
#include <algorithm>
#include <cmath>
#include <cerrno>
#include <complex>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "rntune_output.h"
#include "rntune_stats.h"
#include "synth/blep.h"

namespace rn::rntune {
namespace {

// Transform length and ring size; bins run from 0 to kFftSize / 2, the bound every row's bin range
// is clamped to.
constexpr int kFftSize = 4096;  // 10.8 Hz a bin: the bass notes stay apart
// Ends of the log frequency axis: row 0 at the top maps to kHighestHz and row `height` to
// kLowestHz.
constexpr double kLowestHz = 20, kHighestHz = 20000;
// Levels at or below this map to entry 0 and 0 dBFS maps to 254, so each palette step spans about
// 0.47 dB.
constexpr double kFloorDb = -120;
constexpr uint8_t kGuide = 255;  // palette entry of the guide lines; 0..254 are levels

// Black through blue, purple, red and orange to pale yellow; the last entry is the guides' grey.
std::vector<uint8_t> Palette() {
  // A colour stop: its place on the 0..1 level scale and its RGB, kept in double for the blend.
  struct Stop {
    double at;
    double r, g, b;
  };
  const Stop stops[] = {{0, 0, 0, 0},       {0.25, 20, 10, 90},  {0.45, 110, 20, 130},
                        {0.65, 210, 50, 60}, {0.82, 250, 150, 30}, {1, 255, 250, 200}};
  std::vector<uint8_t> palette;
  // Entry i sits at x = i / 254, so entry 0 is exactly the first stop and entry 254 exactly the
  // last.
  for (int i = 0; i < 255; ++i) {
    const double x = i / 254.0;
    // Starts at 1 so that a is always the stop before; for x = 0.5, k passes 0.25 and 0.45 and
    // stops at 3 (0.65), blending 0.45 and 0.65 at t = 0.25.
    size_t k = 1;
    while (k + 1 < std::size(stops) && stops[k].at < x) ++k;
    const Stop& a = stops[k - 1];
    const Stop& b = stops[k];
    const double t = (x - a.at) / (b.at - a.at);
    // Member pointers walk r, g, b in that order, the byte order of a PNG palette entry.
    for (double Stop::*c : {&Stop::r, &Stop::g, &Stop::b})
      palette.push_back(uint8_t(std::lround(a.*c + (b.*c - a.*c) * t)));
  }
  // Entry 255 is kGuide, which makes 256 colours, all an 8-bit index can reach.
  palette.insert(palette.end(), {96, 96, 96});
  return palette;
}

// CRC-32 as PNG chunks carry it: table-driven over the reflected polynomial, inverted before and
// after, so passing an earlier result as crc continues that run.
uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  // Built once, on the first call; C++ makes this initialisation of a function-local static
  // thread-safe.
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void PutBigEndian(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

// The length field counts only the data, and the CRC covers type and data but not the length,
// which is why start is taken after the length is written.
void Chunk(std::vector<uint8_t>* png, const char type[4], const std::vector<uint8_t>& data) {
  PutBigEndian(png, uint32_t(data.size()));
  const size_t start = png->size();
  png->insert(png->end(), type, type + 4);
  png->insert(png->end(), data.begin(), data.end());
  PutBigEndian(png, Crc32(png->data() + start, png->size() - start));
}

}  // namespace

// Builds the whole file in memory and writes it in one call; pixels must hold at least width *
// height indices, and palette goes into PLTE unchecked.
bool WriteIndexedPng(OutputFile* file, int width, int height, const std::vector<uint8_t>& palette,
                     const std::vector<uint8_t>& pixels, std::string* error) {
  // The PNG signature.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBigEndian(&header, uint32_t(width));
  PutBigEndian(&header, uint32_t(height));
  header.insert(header.end(), {8, 3, 0, 0, 0});  // 8 bits, indexed colour, deflate, no interlace
  Chunk(&png, "IHDR", header);
  Chunk(&png, "PLTE", palette);
  // The rows, each after its filter byte (0: none), as one zlib stream.
  std::vector<uint8_t> raw;
  // One filter byte plus width indices per row.
  raw.reserve(size_t(height) * (size_t(width) + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), pixels.begin() + ptrdiff_t(y) * width, pixels.begin() + ptrdiff_t(y + 1) * width);
  }
  // compressBound is the largest output compress2 can produce, so the buffer is big enough;
  // compress2 then sets packed_size to the real length.
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> zlib(packed_size);
  if (compress2(zlib.data(), &packed_size, raw.data(), uLong(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    *error = "cannot compress the picture";
    return false;
  }
  zlib.resize(packed_size);
  Chunk(&png, "IDAT", zlib);
  // IEND has no data, so its chunk is just length, type and CRC.
  Chunk(&png, "IEND", {});
  return file->Write(png.data(), png.size(), error);
}

// Shared by Add and WritePng: a ring of the newest kFftSize mid samples, a column of palette
// indices taken every hop frames, and a row-to-bin map fixed at construction.
struct Spectrogram::State {
  int height;
  uint32_t rate;
  // Frames between columns; frames counts every frame added, so frames % kFftSize is both the next
  // write slot and the oldest sample held.
  uint64_t hop;
  std::vector<float> ring = std::vector<float>(kFftSize, 0.0f);  // the mid signal, last kFftSize frames
  uint64_t frames = 0;
  std::vector<float> window = std::vector<float>(kFftSize);
  // For each row, from the top: the FFT bins it spans.
  std::vector<std::pair<int, int>> rows;
  // One column per hop, each holding height indices from the top row down; grows with the stream.
  std::vector<std::vector<uint8_t>> columns;
  std::vector<std::complex<double>> fft = std::vector<std::complex<double>>(kFftSize);
  std::vector<float> level = std::vector<float>(kFftSize / 2 + 1);

  // Until kFftSize frames have arrived, the slots not yet written are still the ring's initial
  // zeros.
  void Column() {
    // Starting at the oldest sample puts the window's rising edge on the oldest data.
    const size_t start = size_t(frames % kFftSize);
    for (int i = 0; i < kFftSize; ++i)
      fft[size_t(i)] = {double(ring[(start + size_t(i)) % kFftSize] * window[size_t(i)]), 0.0};
    synth::Fft(&fft, false);
    // A full-scale sine reads 0 dBFS: the Hann window passes half of its amplitude sum.
    const float scale = 2.0f / (0.5f * kFftSize);
    // Only bins 0..kFftSize / 2 are kept; with scale 2 / 2048, a full-scale sine whose windowed
    // peak bin measures 1024 reads 1.0, that is 0 dB.
    for (size_t k = 0; k < level.size(); ++k) level[k] = float(std::abs(fft[k])) * scale;
    std::vector<uint8_t> column(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
      float top = 0;
      // The maximum over the row's bins, not a sum, so a single tone keeps its level however many
      // bins the row spans.
      for (int k = rows[size_t(y)].first; k <= rows[size_t(y)].second; ++k) top = std::max(top, level[size_t(k)]);
      const double db = top > 0 ? 20 * std::log10(double(top)) : kFloorDb;
      // Linear in dB: -120 maps to 0, -60 to 127 and 0 dBFS to 254; louder values clamp at 254, so
      // a level never takes the kGuide entry.
      column[size_t(y)] = uint8_t(std::lround(std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0) * 254));
    }
    columns.push_back(std::move(column));
  }
};

Spectrogram::Spectrogram(uint64_t expected_frames, int width, int height, uint32_t rate)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.height = height;
  s.rate = rate;
  // At least 256 frames per column, and width <= 0 counts as 1; with 12,000,000 frames and width
  // 1200, hop is 10000.
  s.hop = std::max<uint64_t>(256, expected_frames / uint64_t(std::max(width, 1)));
  for (int i = 0; i < kFftSize; ++i) s.window[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * M_PI * i / kFftSize));
  // About 10.8 Hz at 44.1 kHz; row edges are divided by this to become bin numbers.
  const double bin_hz = double(rate) / kFftSize;
  for (int y = 0; y < height; ++y) {
    auto hz = [&](double row) { return kLowestHz * std::pow(kHighestHz / kLowestHz, (height - row) / height); };
    // Near 20 Hz a row spans well under one bin, so neighbouring rows round to the same bin and
    // repeat its level; max(lo, hi) keeps each range non-empty.
    const int lo = int(std::lround(hz(y + 1) / bin_hz)), hi = int(std::lround(hz(y) / bin_hz));
    s.rows.push_back({std::clamp(lo, 0, kFftSize / 2), std::clamp(std::max(lo, hi), 0, kFftSize / 2)});
  }
}

Spectrogram::~Spectrogram() = default;

// x must hold frames interleaved stereo pairs; the count carries across calls, so columns fall on
// the same hop grid however the stream is split.
void Spectrogram::Add(const float* x, size_t frames) {
  State& s = *s_;
  for (size_t i = 0; i < frames; ++i) {
    s.ring[size_t(s.frames % kFftSize)] = 0.5f * (x[2 * i] + x[2 * i + 1]);
    ++s.frames;
    if (s.frames % s.hop == 0) s.Column();
  }
}

bool Spectrogram::WritePng(OutputFile* file, std::string* error) {
  State& s = *s_;
  // Gives a partial last hop its own column, and a stream shorter than one hop still gets one, so
  // the picture is never zero wide.
  if (s.frames % s.hop != 0 || s.columns.empty()) s.Column();
  const int width = int(s.columns.size()), height = s.height;
  std::vector<uint8_t> pixels(size_t(width) * size_t(height));
  for (int x = 0; x < width; ++x)
    for (int y = 0; y < height; ++y) pixels[size_t(y) * size_t(width) + size_t(x)] = s.columns[size_t(x)][size_t(y)];
  // Dotted guides: 100 Hz, 1 kHz and 10 kHz across, every 10 seconds up.
  for (double hz : {100.0, 1000.0, 10000.0}) {
    // The same log mapping as the rows; for 1 kHz and height 480: 480 - 480 * ln 50 / ln 1000 ≈
    // 480 - 272 = 208.
    const int y = int(std::lround(height - height * std::log(hz / kLowestHz) / std::log(kHighestHz / kLowestHz)));
    // Every fourth pixel, for a dotted line; a y outside the picture draws nothing.
    for (int x = 0; x < width && y >= 0 && y < height; x += 4) pixels[size_t(y) * size_t(width) + size_t(x)] = kGuide;
  }
  const double seconds_per_column = double(s.hop) / s.rate;
  for (int x = 0; x < width; ++x) {
    // A column takes a guide when a 10-second mark falls between its start and the next column's;
    // with 0.227 s per column, x = 44 qualifies and the dots go into column 45, or into the last
    // column at the right edge.
    if (int(x * seconds_per_column / 10) == int((x + 1) * seconds_per_column / 10)) continue;
    for (int y = 0; y < height; y += 4) pixels[size_t(y) * size_t(width) + size_t(x + 1 < width ? x + 1 : x)] = kGuide;
  }
  // The palette is rebuilt on every call.
  return WriteIndexedPng(file, width, height, Palette(), pixels, error);
}

}  // namespace rn::rntune
