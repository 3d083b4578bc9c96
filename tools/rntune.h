// rntune: the subcommand table's shape and the helpers that the subcommands share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tune/block.h"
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
};

// Takes the one FILE argument of `command`, reads the file (at most kLargestInput bytes; a pipe or
// a device is read as a stream, a directory is refused) and the block in it. Returns -1 when the block was read; otherwise the exit code, after saying why on
// stderr.
int LoadBlock(const char* command, const std::vector<std::string>& args, LoadedBlock* loaded);
// Reads only the file; same contract.
int LoadFile(const char* command, const std::vector<std::string>& args, LoadedBlock* loaded);

// A block file, or a tune source (a name ending in .rtune) compiled with `include_dirs`; same
// contract as LoadBlock, with the source's errors (file:line:column) on stderr. A source must be a
// regular file.
int LoadTune(const char* command, const std::string& path, const std::vector<std::string>& include_dirs,
             LoadedBlock* loaded);
bool IsSourceName(const std::string& path);

// Checks the block and, if it breaks any rule, says so on stderr. Returns the exit code.
int ExitCodeAfterCheck(const LoadedBlock& loaded);

// Prints "rntune: <message>" on stderr.
void Complain(const std::string& message);

}  // namespace rn::rntune
