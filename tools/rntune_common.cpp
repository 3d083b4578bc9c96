// rntune: reading the FILE argument and turning checker findings into an exit code.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rntune.h"
#include "rntune_output.h"
#include "tune/checker.h"
#include "tunesrc/source.h"

namespace rn::rntune {

void Complain(const std::string& message) {
  std::fprintf(stderr, "rntune: %s\n", message.c_str());
}

int LoadFile(const char* command, const std::vector<std::string>& args, LoadedBlock* loaded) {
  if (args.size() != 1 || (!args[0].empty() && args[0][0] == '-')) {
    Complain(std::string(command) + " takes one FILE (see rntune --help)");
    return kExitUsage;
  }
  loaded->path = args[0];
  loaded->files = {loaded->path};
  FILE* file = std::fopen(loaded->path.c_str(), "rb");
  if (file == nullptr) {
    Complain("cannot open " + loaded->path + ": " + std::strerror(errno));
    return kExitUsage;
  }
  loaded->bytes.clear();
  const std::string too_large = loaded->path + ": larger than " + std::to_string(kLargestInput) +
                                " bytes, the most rntune reads of one tune block";
  // A regular file says its size at once; a stream (a pipe, a device) is read up to the limit.
  struct stat st {};
  const bool known = fstat(fileno(file), &st) == 0;
  if (known && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    Complain("cannot read " + loaded->path + ": it is a directory");
    return kExitUsage;
  }
  if (known && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kLargestInput) {
    std::fclose(file);
    Complain(too_large);
    return kExitUsage;
  }
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (loaded->bytes.size() + got > kLargestInput) {
      std::fclose(file);
      Complain(too_large);
      return kExitUsage;
    }
    loaded->bytes.insert(loaded->bytes.end(), chunk, chunk + got);
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    Complain("cannot read " + loaded->path);
    return kExitUsage;
  }
  return -1;
}

int LoadBlock(const char* command, const std::vector<std::string>& args, LoadedBlock* loaded) {
  const int code = LoadFile(command, args, loaded);
  if (code >= 0) return code;
  std::string error;
  if (!tune::ReadBlock(loaded->bytes.data(), loaded->bytes.size(), &loaded->block, &error)) {
    Complain(loaded->path + ": not a readable tune block: " + error);
    return kExitBroken;
  }
  return -1;
}

bool IsSourceName(const std::string& path) {
  const std::string suffix = ".rtune";
  return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int LoadTune(const char* command, const std::string& path, const std::vector<std::string>& include_dirs,
             LoadedBlock* loaded) {
  if (!IsSourceName(path)) return LoadBlock(command, {path}, loaded);
  if (const int code = RefuseIrregularSource(path); code >= 0) return code;
  tunesrc::CompileOptions options;
  options.include_dirs = include_dirs;
  tunesrc::Compiled compiled;
  tunesrc::Diagnostic error;
  if (!tunesrc::CompileFile(path, options, &compiled, &error)) {
    std::fprintf(stderr, "%s\n", error.Format().c_str());
    return error.unreadable ? kExitUsage : kExitBroken;
  }
  loaded->path = path;
  loaded->files = std::move(compiled.files);
  loaded->channels = compiled.channels;
  if (std::find(loaded->files.begin(), loaded->files.end(), path) == loaded->files.end())
    loaded->files.insert(loaded->files.begin(), path);
  loaded->bytes = std::move(compiled.block);
  std::string why;
  if (!tune::ReadBlock(loaded->bytes.data(), loaded->bytes.size(), &loaded->block, &why)) {
    Complain(path + ": the compiled block does not read back: " + why);
    return kExitBroken;
  }
  return -1;
}

int ExitCodeAfterCheck(const LoadedBlock& loaded) {
  const auto findings = tune::CheckBlock(loaded.bytes.data(), loaded.bytes.size());
  if (findings.empty()) return kExitFine;
  Complain(loaded.path + " breaks the format in " + std::to_string(findings.size()) +
           (findings.size() == 1 ? " place" : " places") + "; see rntune check");
  return kExitBroken;
}

}  // namespace rn::rntune
