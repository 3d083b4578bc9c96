// The tune source language: a readable text that compiles to a tune block (docs/tune-source.md).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tune/events.h"

namespace rn::tunesrc {

// Where something in a source went wrong (or looks wrong), and why.
struct Diagnostic {
  std::string file;
  int line = 0;    // from 1; 0 when it belongs to no line
  int column = 0;  // from 1; 0 when it belongs to no column
  std::string message;
  // The main source could not be read at all (missing, a directory, a device): the caller's
  // mistake rather than the tune's.
  bool unreadable = false;
  // "song.rtune:12:7: unknown pattern 'chrous'"
  std::string Format() const;
};

// The largest source file the compiler reads (the main file or an include); larger ones, and
// anything but a regular file, are refused before they are read.
inline constexpr uint64_t kMaxSourceBytes = uint64_t(64) << 20;

// Every step of expanding a source (a note, rest or setting played, a repeat, a ramp's step, each
// event made) counts against one budget, so that nested repeats can neither run for hours nor
// fill the memory. A MIDI file may hold as many events.
inline constexpr int64_t kMaxExpansionSteps = 4000000;
inline constexpr int64_t kMaxEvents = 4000000;

struct CompileOptions {
  // Where `include "NAME"` looks after the including file's own directory.
  std::vector<std::string> include_dirs;
  // Off: `include` is refused (for sources from untrusted hands, such as the fuzzer's).
  bool allow_includes = true;
  // The expansion budget; smaller for callers that must answer fast (a fuzzer, a test).
  int64_t max_steps = kMaxExpansionSteps;
};

struct Compiled {
  tune::Tune tune;
  std::vector<uint8_t> block;  // checked as the program reads it: without a length
  std::vector<Diagnostic> warnings;
  // What the `midi` lines map, for `rntune import` (docs/gm-bank.md). The patches they name are
  // kept apart from the tune's own programs, so a bank may hold more than 128; an import numbers
  // only those its file plays.
  std::vector<tune::PatchRecord> midi_patches;
  std::vector<std::string> midi_patch_names;  // beside midi_patches, for messages
  // `midi PROGRAM PATCH`: an index into midi_patches for each MIDI program, -1 for none;
  // `midi default PATCH` plays every program without its own line (-1: none).
  std::array<int, 128> midi_programs;
  int midi_default = -1;
  // `midi drum KEY PATCH [NOTE] [LEVEL%]`: channel 10's keys. Once any key is mapped, channel 10
  // plays this kit and its program changes are ignored.
  struct MidiDrum {
    int patch = -1;    // into midi_patches; -1: the key is not played
    int note = 0;      // the note the patch plays
    int level = 100;   // percent of the key's velocity
  };
  std::array<MidiDrum, 128> midi_drums;
  bool midi_kit = false;
  // `midi controller CC CONTROLLER [INITIAL]` and `midi controller CC off`: which of our
  // controllers a MIDI controller moves, and the value it starts at on every channel that plays
  // (-1: the synthesizer's own initial value). `set` marks the lines a source wrote itself.
  struct MidiController {
    int ours = -1;  // 0..6 for our controllers 1..7; -1 none
    int initial = -1;
    bool set = false;
  };
  std::array<MidiController, 128> midi_controllers = DefaultMidiControllers();
  static std::array<MidiController, 128> DefaultMidiControllers();
  // Every file the build read: the main source first (when it is a file), then each include once.
  std::vector<std::string> files;
  // The `channel N NAME ... [drums]` lines, by channel index: empty names where none was given.
  struct ChannelName {
    std::string name;
    bool drums = false;
  };
  std::array<ChannelName, tune::kChannelCount> channels;
};

// Compiles a source file, or source text that stands for a file called `name` (its includes are
// read from disk). The same source always gives the same bytes. On failure *error says where and
// why; a block that would break a validity rule of the format is refused, naming the source line
// of the event that breaks it.
bool CompileFile(const std::string& path, const CompileOptions& options, Compiled* out,
                 Diagnostic* error);
bool CompileText(const std::string& name, const std::string& text, const CompileOptions& options,
                 Compiled* out, Diagnostic* error);

// Writes a source that compiles back to `tune`: the patches by parameter name, one pattern per
// channel with a line per bar, and one section that plays them. Bytes the language cannot say
// (a layout of the block's own) are left out; the caller compares.
std::string DecompileTune(const tune::Tune& tune, const std::string& title);

// Turns a Standard MIDI File (format 0 or 1) into a tune: ticks and the tempo map as they are
// (so every event falls on the frame standard MIDI timing gives, within one), notes, program
// changes mapped through `patches` (a source whose `midi` lines name a patch for each MIDI
// program; `midi drum` lines make channel 10 a drum kit), controllers as `midi controller` lines
// say (by default 1, 74, 11, 10, 91, 94 and 7 as our controllers 1..7), the sustain pedal (64)
// by holding releases back, pitch bend scaled from the file's bend range (RPN 0) to the patch's,
// and the lyrics of the singer's channel as speech texts, one text a line of lyrics. Meta and
// sysex events, bank select and the other controllers are skipped. Fails with the byte offset and
// the reason on a file it cannot read. `report`, when given, counts what the synthesizer will do
// with the notes (voices stolen) and what was left out.
struct MidiImportReport {
  int64_t notes = 0;           // notes played (note-ons)
  int64_t stolen = 0;          // notes that took over a voice still held, the synthesizer's voices all taken
  int max_voices = 0;          // the most notes held at once
  int64_t unmapped_drums = 0;  // channel 10 hits on keys the kit leaves out (not played)
  int channel16_to = -1;       // where channel 16's part went (0-based), when it has no lyrics
  bool channel16_sung = false; // channel 16 plays notes without lyrics and no channel was free
};
bool ImportMidi(const uint8_t* data, size_t size, const Compiled& patches, tune::Tune* tune,
                std::string* error, MidiImportReport* report = nullptr);

// The General MIDI bank, `lib/gm.rtune`: the first one found in options.include_dirs. Empty when
// none is there.
std::string FindMidiBank(const std::vector<std::string>& include_dirs);

// The patch mapping an import uses: the General MIDI bank (found as FindMidiBank finds it), with
// the `midi` lines of `overrides` (a source; empty for none) laid over it: the programs, drum keys
// and controllers it maps replace the bank's, and its globals, when it sets any, the bank's.
// `files` lists every file read. A missing bank is reported as unreadable.
bool CompileMidiPatches(const std::string& overrides, const CompileOptions& options, Compiled* out,
                        Diagnostic* error);
// Lays `over`'s own `midi` lines over `base` (as CompileMidiPatches does).
void OverlayMidiMap(const Compiled& over, Compiled* base);

// Warnings about a block's patches that the checker does not treat as breaches: a bipolar slot of
// a patch that some channel plays, at 0 (its largest amount downwards, almost always a slip).
std::vector<std::string> PatchWarnings(const tune::Tune& tune);

}  // namespace rn::tunesrc
