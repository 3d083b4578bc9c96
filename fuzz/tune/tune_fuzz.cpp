// Fuzz target: any bytes through the reader, the checker, the sequencer and a write-back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tune/block.h"
#include "tune/checker.h"
#include "tune/events.h"
#include "tune/sequencer.h"
#include "tune/summary.h"
#include "tune/writer.h"

namespace rn::tune {
namespace {

[[noreturn]] void Fail() {
  __builtin_trap();
}

// Plays the block through, checking what every stream must look like, and returns the moments
// in a comparable form.
std::vector<uint64_t> PlayAndCheck(const Block& block, uint64_t event_count) {
  auto sequencer = std::make_unique<Sequencer>();
  sequencer->Start(block);
  Moment m;
  std::vector<uint64_t> trace;
  uint64_t frame = 0;
  while (sequencer->Next(&m)) {
    if (m.size == 0 || m.size > kStreamCapacity || m.size > m.full_size) Fail();
    if (m.bytes[m.size - 1] != kStreamEnd) Fail();
    if (m.size > 1 && m.bytes[0] < 0x80) Fail();  // every stream starts with a status byte
    for (uint32_t i = 0; i + 1 < m.size; ++i) {
      if (m.bytes[i] == kStreamEnd) Fail();
    }
    if (trace.empty() ? m.gap_frames != 0 : m.frame != frame + m.gap_frames) Fail();
    frame = m.frame;
    trace.push_back(m.frame);
    trace.push_back(m.tick);
    for (uint32_t i = 0; i < m.size; ++i) trace.push_back(m.bytes[i]);
    if (trace.size() > 64 * (event_count + 1) + 8 * kStreamCapacity) Fail();  // no endless play
  }
  return trace;
}

uint64_t EventCount(const Block& b) {
  uint64_t n = b.globals.count;
  for (const Channel& ch : b.channels) {
    n += ch.notes.count + ch.programs.count + ch.pitch_bends.count;
    for (const EventList& l : ch.controllers) n += l.count;
  }
  return n;
}

// Reads what the synthesizer reads: global bytes, every patch record and every text.
void TouchLikeTheSynth(const Block& b) {
  volatile uint32_t sink = 0;
  for (uint32_t i = 0; i < b.global_param_size && i < kGlobalParamCount; ++i) {
    sink = sink + b.global_params[i];
  }
  for (uint32_t p = 0; p < 256; ++p) {
    const uint8_t* record = b.Patch(p);
    if (record == nullptr) continue;
    const uint32_t k = record[kPatchParamCount];
    sink = sink + record[0] + (k > 0 ? record[kPatchRecordBase + kModulationSize * k - 1] : 0);
  }
  for (uint32_t i = 0; i <= b.text_count && i < 1024; ++i) sink = sink + std::strlen(b.Text(i));
}

bool SameList(const EventList& a, const EventList& b) {
  return a.count == b.count && (a.count == 0 || a.start == b.start);
}

bool SameView(const Block& a, const Block& b) {
  if (!SameList(a.globals, b.globals) || a.tick_division != b.tick_division) return false;
  for (int c = 0; c < kChannelCount; ++c) {
    const Channel& x = a.channels[c];
    const Channel& y = b.channels[c];
    if (x.note_count != y.note_count || !SameList(x.notes, y.notes) ||
        !SameList(x.programs, y.programs) || !SameList(x.pitch_bends, y.pitch_bends)) {
      return false;
    }
    for (int k = 0; k < kControllerCount; ++k) {
      if (!SameList(x.controllers[k], y.controllers[k])) return false;
    }
  }
  return a.global_params == b.global_params && a.patch_map == b.patch_map &&
         a.patch_count == b.patch_count && a.speech == b.speech && a.text_count == b.text_count &&
         a.speech_size == b.speech_size && a.end_of_use == b.end_of_use;
}

}  // namespace
}  // namespace rn::tune

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rn::tune;
  const auto findings = CheckBlock(data, size);
  Block block;
  std::string error;
  if (!ReadBlock(data, size, &block, &error)) {
    if (findings.empty() || findings[0].rule != kRuleLayout) Fail();
    return 0;
  }
  TouchLikeTheSynth(block);
  // With the four bytes of Z inside, the trusted reader walks the same block to the same view.
  if (block.speech_field != SpeechField::kShort && !SameView(block, ReadTrustedBlock(data))) {
    Fail();
  }
  const uint64_t events = EventCount(block);
  const std::vector<uint64_t> trace = PlayAndCheck(block, events);
  const Summary summary = Summarize(block);
  if (summary.notes > events || (summary.notes > 0 && summary.largest_stream < 4)) Fail();

  // What decodes, writes back to a block that reads and plays the same.
  Tune tune;
  if (!DecodeBlock(block, &tune, &error)) {
    bool tick_rule = false;
    for (const Finding& f : findings) tick_rule = tick_rule || f.rule == kRuleTick;
    if (!tick_rule) Fail();
    return 0;
  }
  std::vector<uint8_t> rewritten;
  if (!WriteBlock(tune, &rewritten, &error)) Fail();
  Block again;
  if (!ReadBlock(rewritten.data(), rewritten.size(), &again, &error)) Fail();
  Tune tune_again;
  if (!DecodeBlock(again, &tune_again, &error)) Fail();
  // The texts may be laid out differently; what they say, the events and the rest may not.
  if (!(tune_again == tune)) Fail();
  if (PlayAndCheck(again, events) != trace) Fail();
  return 0;
}
