// WAV reading and writing for the golden renders: 16-bit stereo PCM at 44.1 kHz.
#include "synth_test_util.h"

#include <cstdio>
#include <cstring>

namespace rn::synth::testing {
namespace {
void Put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
}  // namespace

std::string WriteWav16(const std::string& path, const std::vector<int16_t>& s) {
  std::vector<uint8_t> b;
  const uint32_t data = static_cast<uint32_t>(s.size() * 2);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  Put32(&b, 36 + data);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(&b, 16);
  Put16(&b, 1);
  Put16(&b, 2);
  Put32(&b, 44100);
  Put32(&b, 44100 * 4);
  Put16(&b, 4);
  Put16(&b, 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  Put32(&b, data);
  for (int16_t v : s) Put16(&b, static_cast<uint16_t>(v));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot write " + path;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
  return "";
}

bool ReadWav16(const std::string& path, std::vector<int16_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> b;
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + got);
  std::fclose(f);
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return false;
  // Walk the chunks to "data"; the header this file writes has it at 36.
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint32_t len =
        b[pos + 4] | b[pos + 5] << 8 | b[pos + 6] << 16 | uint32_t(b[pos + 7]) << 24;
    if (std::memcmp(b.data() + pos, "data", 4) == 0) {
      const size_t n = std::min<size_t>(len, b.size() - pos - 8) / 2;
      out->resize(n);
      for (size_t i = 0; i < n; ++i)
        (*out)[i] = static_cast<int16_t>(b[pos + 8 + 2 * i] | b[pos + 9 + 2 * i] << 8);
      return true;
    }
    pos += 8 + len + (len & 1);
  }
  return false;
}

}  // namespace rn::synth::testing
