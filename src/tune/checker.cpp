// Checker: walks a block's layout, lists and playback and reports every rule it breaks.
#include "tune/checker.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tune/block.h"
#include "tune/list_walk.h"
#include "tune/sequencer.h"

namespace rn::tune {
namespace {

// Tests a block against the numbered validity rules and collects a Finding for each breach.
// CheckBlock first reads the block; a layout failure yields one rule 1 finding, plus the tick
// division test when the first word exists, and stops there. Otherwise Checker tests the header,
// the global list, S, each channel's lists and programs, and the speech controller, then plays the
// tune through a Sequencer to test each moment's gap and stream size. ListInfo describes one event
// list so that the same tick and value checks serve every kind. Findings are appended as they are
// found and stably sorted by rule at the end.
struct ListInfo {
  const EventList* list;
  ListKind kind;
  // Controller number 1 to 7 for a controller list, otherwise 0.
  int controller;
  // How many value planes follow the three delta planes and are tested against 127; 0 for the
  // global list.
  int value_planes;
  // Names printed for each value plane in data byte findings; unused entries are null.
  const char* value_names[2];
};

class Checker {
 public:
  Checker(const uint8_t* data, std::vector<Finding>* findings) : data_(data), findings_(findings) {}

  // event and offset take -1 when they do not apply, and a null info leaves the finding without a
  // list kind.
  void Add(int rule, int channel, const ListInfo* info, int64_t event, int64_t offset,
           std::string message) {
    Finding f;
    f.rule = rule;
    f.channel = channel;
    if (info != nullptr) {
      f.list = info->kind;
      f.controller = info->controller;
    }
    f.event = event;
    f.offset = offset;
    f.message = std::move(message);
    findings_->push_back(std::move(f));
  }

  // Offsets are counted from the first byte of the checked block.
  int64_t OffsetOf(const uint8_t* p) const { return p - data_; }

  void CheckHeader(uint32_t tick_division) {
    if (tick_division == 0 || tick_division > kMaxTickDivision) {
      Add(kRuleTickDivision, 0, nullptr, -1, 0,
          "tick division " + std::to_string(tick_division) + " is outside 1 to 429,496");
    }
  }

  void CheckGlobals(const Block& b) {
    const ListInfo info{&b.globals, ListKind::kGlobal, 0, 0, {nullptr, nullptr}};
    const uint32_t g = b.globals.count;
    for (uint32_t i = 0; i < g; ++i) {
      const uint32_t tempo = b.Tempo(i);
      if (tempo > kMaxTempo) {
        // The tempo word of event i follows three delta planes of g bytes each: with g of 2, event
        // 1's tempo is at start + 6 + 4.
        Add(kRuleTempo, 0, &info, i, OffsetOf(b.globals.start) + 3 * int64_t{g} + 4 * int64_t{i},
            "tempo " + std::to_string(tempo) + " is above 9,739,154");
      }
    }
    for (uint32_t i = 0; i < g; ++i) {
      if (b.TimeSignature(1, i) == 0) {
        // The denominator is plane 8, because three delta planes and four tempo planes come before
        // the numerator's plane 7.
        Add(kRuleDenominator, 0, &info, i, OffsetOf(b.globals.start) + 8 * int64_t{g} + i,
            "time signature denominator is 0");
      }
    }
    CheckTicks(0, info);
  }

  // Rule 6 for one list: the first event whose tick reaches the end marker; later ones only
  // grow.
  void CheckTicks(int channel, const ListInfo& info) {
    const EventList& list = *info.list;
    // Ticks are summed deltas and never decrease, so the walk stops at the first breach and each
    // list gives at most one finding.
    internal::WalkList(list, 0, [&](uint32_t i, uint64_t tick, const uint8_t*) {
      if (tick < kNoTick) return true;
      // The reported offset is the event's first delta byte.
      Add(kRuleTick, channel, &info, i, OffsetOf(list.start) + i,
          "event falls on tick " + std::to_string(tick) + ", not below 4,294,967,295");
      return false;
    });
  }

  void CheckValues(int channel, const ListInfo& info) {
    const EventList& list = *info.list;
    internal::WalkList(list, info.value_planes, [&](uint32_t i, uint64_t, const uint8_t* v) {
      // Each value byte over 127 is its own finding; plane j of event i lies at start + (3 + j)
      // times count + i.
      for (int j = 0; j < info.value_planes; ++j) {
        if (v[j] <= 127) continue;
        Add(kRuleDataByte, channel, &info, i,
            OffsetOf(list.start) + int64_t{3 + j} * list.count + i,
            std::string(info.value_names[j]) + " " + std::to_string(v[j]) + " is above 127");
      }
      return true;
    });
  }

  // Returns an empty string when the program has a record; the table entry is read only after the
  // index has passed the table length.
  static std::string PatchProblem(const Block& b, uint32_t program) {
    if (program >= b.patch_count) {
      return "program " + std::to_string(program) + " has no entry in the patch offset table (" +
             std::to_string(b.patch_count) + " entries)";
    }
    if (b.Patch(program) == nullptr) {
      return "the patch record of program " + std::to_string(program) + " at " +
             std::to_string(LoadU32(b.patch_map + 4 * static_cast<size_t>(program))) +
             " does not lie inside the patch map of " + std::to_string(b.patch_map_size) + " bytes";
    }
    return {};
  }

  void CheckPrograms(const Block& b, int channel, const Channel& ch, const ListInfo& programs,
                     const ListInfo& notes) {
    internal::WalkList(ch.programs, 1, [&](uint32_t i, uint64_t, const uint8_t* v) {
      // v[0] is the raw byte, so a program number above 127 is also checked against the table.
      std::string problem = PatchProblem(b, v[0]);
      if (!problem.empty()) {
        Add(kRulePatch, channel, &programs, i,
            OffsetOf(ch.programs.start) + 3 * int64_t{ch.programs.count} + i, std::move(problem));
      }
      return true;
    });
    // Within a moment the program change goes out before the notes, so a note on the tick of
    // the first program change already plays the new program.
    const bool plays_program_0 = ch.programs.count == 0 || ch.notes.Delta(0) < ch.programs.Delta(0);
    if (plays_program_0) {
      std::string problem = PatchProblem(b, 0);
      if (!problem.empty()) {
        Add(kRulePatch, channel, &notes, 0, OffsetOf(ch.notes.start),
            "notes play on program 0 before any program change, but " + problem);
      }
    }
  }

  void CheckSpeech(const Block& b) {
    // A null speech pointer covers both a short Z field and a Z outside 1 to 8,191.
    if (b.speech == nullptr) return;
    if (b.text_count > kMaxTexts) {
      Add(kRuleSpeech, 0, nullptr, -1, OffsetOf(b.speech),
          "text count T " + std::to_string(b.text_count) + " is above 256");
    }
    const Channel& ch = b.channels[kSpeechChannelIndex];
    // A speech channel without notes has no controller lists to test.
    if (ch.note_count == 0) return;
    const EventList& list = ch.controllers[kSpeechController - 1];
    const ListInfo info{&list, ListKind::kControllers, kSpeechController, 1, {nullptr, nullptr}};
    internal::WalkList(list, 1, [&](uint32_t i, uint64_t, const uint8_t* v) {
      // Values of 63 and above select nothing and are ignored: with T of 3, a value of 5 is
      // reported and a value of 70 is not.
      if (v[0] < kSpeechSelectLimit && v[0] >= b.text_count) {
        Add(kRuleSpeech, kSpeechChannel, &info, i,
            OffsetOf(list.start) + 3 * int64_t{list.count} + i,
            "speech controller selects text " + std::to_string(v[0]) + ", but T is " +
                std::to_string(b.text_count));
      }
      return true;
    });
  }

  void CheckPlayback(const Block& b) {
    // Runs the Sequencer over the whole block; each Moment gives its gap, tick, frame and the full
    // size of its stream.
    auto sequencer = std::make_unique<Sequencer>();
    sequencer->Start(b);
    Moment m;
    int64_t index = 0;
    while (sequencer->Next(&m)) {
      // Any bit above the low 32 means the gap is 2^32 frames or more.
      if (m.gap_frames >> 32 != 0) {
        Finding& f = AddMoment(kRuleGap, index, m);
        f.message = "the gap before this moment at tick " + std::to_string(m.tick) + " is " +
                    std::to_string(m.gap_frames) + " frames, 2^32 or more";
      }
      if (m.full_size > kStreamCapacity) {
        Finding& f = AddMoment(kRuleStreamSize, index, m);
        f.message = "the stream at tick " + std::to_string(m.tick) + " (frame " +
                    std::to_string(m.frame) + ") takes " + std::to_string(m.full_size) +
                    " bytes, more than 4,096";
      }
      ++index;
    }
  }

 private:
  // The returned reference points into the vector and stays valid only until the next push_back,
  // so callers fill in its message at once.
  Finding& AddMoment(int rule, int64_t index, const Moment&) {
    Finding f;
    f.rule = rule;
    f.moment = index;
    findings_->push_back(std::move(f));
    return findings_->back();
  }

  const uint8_t* data_;
  std::vector<Finding>* findings_;
};

}  // namespace

std::vector<Finding> CheckBlock(const uint8_t* data, size_t size, const CheckOptions& options) {
  std::vector<Finding> findings;
  Checker checker(data, &findings);
  Block b;
  ReadError error;
  // When the layout cannot be walked, nothing else in the block is used; only the tick division is
  // tested, straight from the first word, and only when at least four bytes exist.
  if (!ReadBlock(data, size, &b, &error)) {
    Finding f;
    f.rule = kRuleLayout;
    f.channel = error.channel;
    f.offset = static_cast<int64_t>(error.offset);
    f.message = error.message;
    findings.push_back(std::move(f));
    if (size >= 4) checker.CheckHeader(LoadU32(data));
    return findings;
  }
  // A block without Z passes ReadBlock, but a read without a length requires those four bytes to
  // follow the patch map.
  if (options.read_without_length && b.speech_field == SpeechField::kShort) {
    checker.Add(kRuleLayout, 0, nullptr, -1, static_cast<int64_t>(b.z_offset),
                "only " + std::to_string(size - b.z_offset) +
                    " bytes follow the patch map; read without its length, the block needs the "
                    "four bytes of Z");
  }
  checker.CheckHeader(b.tick_division);
  checker.CheckGlobals(b);
  // 22 is kGlobalParamCount, the number of global bytes the synthesizer reads.
  if (b.global_param_size < kGlobalParamCount) {
    checker.Add(kRuleGlobalParams, 0, nullptr, -1, static_cast<int64_t>(b.s_offset),
                "global parameter size S " + std::to_string(b.global_param_size) + " is below 22");
  }
  for (int c = 0; c < kChannelCount; ++c) {
    const Channel& ch = b.channels[c];
    // A channel without notes has no lists to test.
    if (ch.note_count == 0) continue;
    const int channel = c + 1;
    const ListInfo programs{&ch.programs, ListKind::kPrograms, 0, 1, {"program number", nullptr}};
    const ListInfo notes{&ch.notes, ListKind::kNotes, 0, 2, {"note number", "velocity"}};
    const ListInfo bends{&ch.pitch_bends,
                         ListKind::kPitchBends,
                         0,
                         2,
                         {"pitch-bend first byte", "pitch-bend second byte"}};
    // Within each rule, a channel's findings follow this list order, since the final sort is
    // stable.
    std::vector<ListInfo> lists = {programs};
    for (int k = 0; k < kControllerCount; ++k) {
      lists.push_back(
          {&ch.controllers[k], ListKind::kControllers, k + 1, 1, {"controller value", nullptr}});
    }
    lists.push_back(bends);
    lists.push_back(notes);
    for (const ListInfo& info : lists) {
      checker.CheckTicks(channel, info);
      checker.CheckValues(channel, info);
    }
    checker.CheckPrograms(b, channel, ch, programs, notes);
  }
  checker.CheckSpeech(b);
  checker.CheckPlayback(b);
  // Stable, so findings within each rule keep the order in which they were added.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& c) { return a.rule < c.rule; });
  return findings;
}

// Optional parts appear only when set: channel 0, list kNone and fields of -1 are left out.
std::string FormatFinding(const Finding& f) {
  std::string text = "rule " + std::to_string(f.rule);
  if (f.channel != 0) text += ", channel " + std::to_string(f.channel);
  switch (f.list) {
    case ListKind::kNone:
      break;
    case ListKind::kGlobal:
      text += ", global list";
      break;
    case ListKind::kNotes:
      text += ", note list";
      break;
    case ListKind::kPrograms:
      text += ", program list";
      break;
    case ListKind::kPitchBends:
      text += ", pitch-bend list";
      break;
    case ListKind::kControllers:
      text += ", controller " + std::to_string(f.controller) + " list";
      break;
  }
  if (f.event >= 0) text += ", event " + std::to_string(f.event);
  if (f.moment >= 0) text += ", moment " + std::to_string(f.moment);
  if (f.offset >= 0) text += ", offset " + std::to_string(f.offset);
  return text + ": " + f.message;
}

}  // namespace rn::tune
