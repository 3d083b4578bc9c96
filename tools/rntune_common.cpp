// rntune: reading the FILE argument and turning checker findings into an exit code.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cctype>
#include <cmath>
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

int LoadFile(const std::string& path, LoadedBlock* loaded) {
  loaded->path = path;
  loaded->files = {loaded->path};
  FILE* file = std::fopen(loaded->path.c_str(), "rb");
  if (file == nullptr) {
    Complain("cannot open " + loaded->path + ": " + std::strerror(errno));
    return kExitUsage;
  }
  loaded->bytes.clear();
  const std::string too_large = loaded->path + ": larger than " + std::to_string(kLargestInput) +
                                " bytes, the most rntune reads of one tune";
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

int LoadBlock(const std::string& path, LoadedBlock* loaded) {
  const int code = LoadFile(path, loaded);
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

namespace {

// Text has no control characters but tabs and line ends; a block's tick division (at most
// 429,496) leaves a zero byte in its first four.
bool LooksLikeText(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return false;
  return std::none_of(bytes.begin(), bytes.end(),
                      [](uint8_t b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; });
}

}  // namespace

int LoadTune(const std::string& path, const std::vector<std::string>& include_dirs, LoadedBlock* loaded,
             bool read_block) {
  if (const int code = LoadFile(path, loaded); code >= 0) return code;
  if (!IsSourceName(path) && !LooksLikeText(loaded->bytes)) {
    if (!read_block) return -1;
    std::string error;
    if (!tune::ReadBlock(loaded->bytes.data(), loaded->bytes.size(), &loaded->block, &error)) {
      Complain(loaded->path + ": not a readable tune block: " + error);
      return kExitBroken;
    }
    return -1;
  }
  tunesrc::CompileOptions options;
  options.include_dirs = include_dirs;
  tunesrc::Compiled compiled;
  tunesrc::Diagnostic error;
  const std::string text(loaded->bytes.begin(), loaded->bytes.end());
  if (!tunesrc::CompileText(path, text, options, &compiled, &error)) {
    std::fprintf(stderr, "%s\n", error.Format().c_str());
    return error.unreadable ? kExitUsage : kExitBroken;
  }
  for (const tunesrc::Diagnostic& w : compiled.warnings)
    std::fprintf(stderr, "%s: warning: %s\n", w.file.c_str(), w.message.c_str());
  loaded->from_source = true;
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

uint64_t BarTick(const tune::Tune& tune, int bar) {
  uint64_t tick = 0;
  int num = 4, den = 4;
  size_t g = 0;
  const auto& globals = tune.globals;
  for (int b = 1; b < bar; ++b) {
    while (g < globals.size() && globals[g].tick <= tick) {
      if (globals[g].numerator > 0 && globals[g].denominator > 0) num = globals[g].numerator, den = globals[g].denominator;
      ++g;
    }
    uint64_t next = tick + std::max<uint64_t>(1, uint64_t(tune.tick_division) * 4 * uint64_t(num) / uint64_t(den));
    // A signature that changes inside a bar starts a new bar there.
    if (g < globals.size() && globals[g].tick < next &&
        (globals[g].numerator != num || globals[g].denominator != den))
      next = globals[g].tick;
    tick = next;
  }
  return tick;
}

std::string MusicalTime(const tune::Tune& tune, uint64_t tick) {
  // Walks the bars as BarTick does, keeping the signature of the bar that holds `tick`.
  uint64_t start = 0;
  int num = 4, den = 4, bar = 1;
  size_t g = 0;
  const auto& globals = tune.globals;
  for (;;) {
    while (g < globals.size() && globals[g].tick <= start) {
      if (globals[g].numerator > 0 && globals[g].denominator > 0) num = globals[g].numerator, den = globals[g].denominator;
      ++g;
    }
    uint64_t next = start + std::max<uint64_t>(1, uint64_t(tune.tick_division) * 4 * uint64_t(num) / uint64_t(den));
    if (g < globals.size() && globals[g].tick < next &&
        (globals[g].numerator != num || globals[g].denominator != den))
      next = globals[g].tick;
    if (tick < next) break;
    // Far past the last signature every bar is alike: jump there at once.
    if (g == globals.size()) {
      const uint64_t length = next - start, skip = (tick - start) / length;
      start += skip * length;
      bar += int(std::min<uint64_t>(skip, uint64_t(INT32_MAX)));
      break;
    }
    start = next;
    ++bar;
  }
  const uint64_t beat_ticks = std::max<uint64_t>(1, uint64_t(tune.tick_division) * 4 / uint64_t(den));
  const uint64_t into = tick - start;
  char beat[32];
  if (into % beat_ticks == 0) {
    std::snprintf(beat, sizeof beat, "%" PRIu64, into / beat_ticks + 1);
  } else {
    std::snprintf(beat, sizeof beat, "%.3f", double(into) / double(beat_ticks) + 1);
    std::string b = beat;
    while (b.back() == '0') b.pop_back();
    std::snprintf(beat, sizeof beat, "%s", b.c_str());
  }
  return "bar " + std::to_string(bar) + ", beat " + beat + " (" + std::to_string(tick) +
         (tick == 1 ? " tick)" : " ticks)");
}

std::string WithMusicalTimes(const tune::Tune& tune, const std::string& message) {
  static const std::string kAt = "at tick ";
  std::string text;
  size_t from = 0;
  for (size_t at; (at = message.find(kAt, from)) != std::string::npos;) {
    size_t end = at + kAt.size();
    while (end < message.size() && std::isdigit(static_cast<unsigned char>(message[end]))) ++end;
    text += message.substr(from, at - from);
    if (end == at + kAt.size() || end - at - kAt.size() > 10) {
      text += message.substr(at, end - at);
    } else {
      text += "at " + MusicalTime(tune, std::stoull(message.substr(at + kAt.size(), end - at - kAt.size())));
    }
    from = end;
  }
  return text + message.substr(from);
}

std::string ClockTime(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "-";
  const uint64_t ms = uint64_t(std::llround(seconds * 1000));
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02u.%03u", ms / 60000, unsigned(ms / 1000 % 60), unsigned(ms % 1000));
  return text;
}

int ChannelByName(const LoadedBlock& loaded, const std::string& text) {
  if (!text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos) {
    const int channel = std::stoi(text);
    return channel >= 1 && channel <= tune::kChannelCount ? channel - 1 : -1;
  }
  for (int c = 0; c < tune::kChannelCount; ++c)
    if (!text.empty() && loaded.channels[size_t(c)].name == text) return c;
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
