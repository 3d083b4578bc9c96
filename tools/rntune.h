// rntune: the subcommand table's shape and the helpers that the subcommands share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tune/block.h"
#include "tune/events.h"
#include "tunesrc/source.h"

namespace rn::rntune {

enum ExitCode : int {
  kExitFine = 0,
  kExitBroken = 1,  // the file breaks a rule of the format
  kExitUsage = 2,   // unusable arguments or an unreadable file
};

struct Command {
  const char* name;
  const char* arguments;  // as shown in the usage line
  const char* summary;    // one line for --help
  int (*run)(const std::vector<std::string>& args);
};

// One function per subcommand, each in rntune_<name>.cpp.
int RunInfo(const std::vector<std::string>& args);
int RunCheck(const std::vector<std::string>& args);
int RunDump(const std::vector<std::string>& args);
int RunRender(const std::vector<std::string>& args);
int RunWatch(const std::vector<std::string>& args);

// The most rntune reads of one file. The format's counts are 32-bit, so its layout alone could
// describe terabytes, and the bytes after the end of use have no bound at all; no block that the
// synthesizer could hold in memory comes near this, and the six tunes take a few kilobytes.
// Larger input (a device such as /dev/zero, a stray file) is refused as unusable.
inline constexpr uint64_t kLargestInput = tune::kMaxBlockBytes;

// A file read whole, and the block read from it when it can be.
struct LoadedBlock {
  std::string path;
  std::vector<uint8_t> bytes;
  tune::Block block;
  // Every file read for it: the block, or the source first and then each file it includes; no
  // output may be one of them.
  std::vector<std::string> files;
  // A source's channel lines (names empty for a block).
  std::array<tunesrc::Compiled::ChannelName, tune::kChannelCount> channels;
  bool from_source = false;
};

// Reads `path` whole (at most kLargestInput bytes; a pipe or a device is read as a stream, a
// directory is refused). Returns -1 when it was read; otherwise the exit code, after saying why on
// stderr.
int LoadFile(const std::string& path, LoadedBlock* loaded);
// LoadFile, then the block in the file. Same contract.
int LoadBlock(const std::string& path, LoadedBlock* loaded);

// A tune, as a block file or as a tune source compiled in memory with `include_dirs`: a name
// ending in .rtune, or a file of text (a block always holds a zero byte in its first four), is a
// source. Same contract as LoadBlock, with the source's errors (file:line:column) on stderr: exit
// 1 for an error in the tune, 2 when a file cannot be read. With `read_block` false a block file
// is only read, not parsed (for check, which reports on unreadable blocks itself).
int LoadTune(const std::string& path, const std::vector<std::string>& include_dirs, LoadedBlock* loaded,
             bool read_block = true);
bool IsSourceName(const std::string& path);

// A Standard MIDI File (it starts "MThd") imported into `tune` with the General MIDI bank found
// through `options` (or, last, in the source tree rntune was built from), `overrides` (a source of `midi` lines, empty for none) laid over it. Prints
// the import's figures (notes, voices stolen, what was left out) on stderr when `tell`. Returns -1
// on success, else the exit code, the reason said; adds every file read to `files`.
int ImportMidiFile(const std::string& path, const std::vector<uint8_t>& bytes, const std::string& overrides,
                   const tunesrc::CompileOptions& options, bool tell, tune::Tune* tune,
                   std::vector<std::string>* files);
bool IsMidiFile(const std::vector<uint8_t>& bytes);

// How rntune compiles a source: `include` looks in the source's own folder, then in each of
// `include_dirs` (-I), then in $RAVELNOTE_LIB, then in the instrument library installed beside
// the program (PREFIX/share/ravelnote for PREFIX/bin/rntune), which holds lib/.
tunesrc::CompileOptions SourceOptions(const std::vector<std::string>& include_dirs);

// "bar 2, beat 4 (288 ticks)": a tick of `tune` in bars and beats of its time signatures, from
// bar 1, beat 1; a beat between two is given with its fraction ("beat 2.5").
std::string MusicalTime(const tune::Tune& tune, uint64_t tick);
// The tick where bar `bar` (from 1) starts.
uint64_t BarTick(const tune::Tune& tune, int bar);
// A message with every "at tick N" said as "at bar B, beat b (N ticks)".
std::string WithMusicalTimes(const tune::Tune& tune, const std::string& message);
// Seconds as "m:ss.sss".
std::string ClockTime(double seconds);

// A channel given by number (1 to 16) or by the name a source's channel line gives it ("arp").
// Returns the channel from 0, or -1.
int ChannelByName(const LoadedBlock& loaded, const std::string& text);

// Checks the block and, if it breaks any rule, says so on stderr. Returns the exit code.
int ExitCodeAfterCheck(const LoadedBlock& loaded);

// Prints "rntune: <message>" on stderr.
void Complain(const std::string& message);

}  // namespace rn::rntune
