// rntune: reading the FILE argument and turning checker findings into an exit code.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rntune.h"
#include "rntune_output.h"
#include "tune/checker.h"
#include "tune/writer.h"
#include "tunesrc/source.h"

namespace rn::rntune {

// Every message goes to stderr prefixed with "rntune: ".
void Complain(const std::string& message) {
  std::fprintf(stderr, "rntune: %s\n", message.c_str());
}

// Returns -1 on success, or else the exit code after complaining, as every loader here does. The
// path and files are set before opening, so a caller has them even on failure.
int LoadFile(const std::string& path, LoadedBlock* loaded) {
  loaded->path = path;
  loaded->files = {loaded->path};
  FILE* file = std::fopen(loaded->path.c_str(), "rb");
  if (file == nullptr) {
    Complain("cannot open " + loaded->path + ": " + std::strerror(errno));
    return kExitUsage;
  }
  // The bytes are cleared so that nothing from an earlier load remains.
  loaded->bytes.clear();
  const std::string too_large = loaded->path + ": larger than " + std::to_string(kLargestInput) +
                                " bytes, the most rntune reads of one tune";
  // A regular file says its size at once; a stream (a pipe, a device) is read up to the limit.
  struct stat st {};
  // If fstat fails, the file is read as a stream, with the limit checked chunk by chunk.
  const bool known = fstat(fileno(file), &st) == 0;
  if (known && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    Complain("cannot read " + loaded->path + ": it is a directory");
    return kExitUsage;
  }
  // A regular file that is too large is refused before anything is read.
  if (known && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kLargestInput) {
    std::fclose(file);
    Complain(too_large);
    return kExitUsage;
  }
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    // The limit is checked before appending, so the bytes never exceed kLargestInput; a file of
    // exactly that size is read.
    if (loaded->bytes.size() + got > kLargestInput) {
      std::fclose(file);
      Complain(too_large);
      return kExitUsage;
    }
    loaded->bytes.insert(loaded->bytes.end(), chunk, chunk + got);
  }
  // fread returns 0 both at the end and on an error, and ferror tells the two apart.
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
  // A file that reads but does not parse as a block is a broken tune, not a usage error.
  if (!tune::ReadBlock(loaded->bytes.data(), loaded->bytes.size(), &loaded->block, &error)) {
    Complain(loaded->path + ": not a readable tune block: " + error);
    return kExitBroken;
  }
  return -1;
}

bool IsSourceName(const std::string& path) {
  const std::string suffix = ".rtune";
  // The name must be strictly longer than ".rtune" and match it case-sensitively, so ".rtune"
  // alone and "x.RTUNE" do not count.
  return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

namespace {

// Text has no control characters but tabs and line ends; a block's tick division (at most
// 429,496) leaves a zero byte in its first four.
bool LooksLikeText(const std::vector<uint8_t>& bytes) {
  // Empty input is not text, so it goes on to ReadBlock, which reports it.
  if (bytes.empty()) return false;
  // Bytes from 0x80 up count as text, so UTF-8 sources pass.
  return std::none_of(bytes.begin(), bytes.end(),
                      [](uint8_t b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; });
}

}  // namespace

// Include directories come in this order: the command line's, then RAVELNOTE_LIB when it is set
// and not empty, then share/ravelnote beside the directory of the executable (for example
// /usr/local/bin/rntune gives /usr/local/share/ravelnote). Where /proc/self/exe does not resolve,
// the last is skipped.
tunesrc::CompileOptions SourceOptions(const std::vector<std::string>& include_dirs) {
  tunesrc::CompileOptions options;
  options.include_dirs = include_dirs;
  if (const char* lib = std::getenv("RAVELNOTE_LIB"); lib != nullptr && *lib != 0) options.include_dirs.push_back(lib);
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) options.include_dirs.push_back((program.parent_path().parent_path() / "share" / "ravelnote").string());
  return options;
}

bool IsMidiFile(const std::vector<uint8_t>& bytes) {
  // A MIDI file starts with its "MThd" header chunk.
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "MThd", 4) == 0;
}

int ImportMidiFile(const std::string& path, const std::vector<uint8_t>& bytes, const std::string& overrides,
                   const tunesrc::CompileOptions& options, bool tell, tune::Tune* tune,
                   std::vector<std::string>* files) {
  // An rntune run from its build tree finds the bank of the sources it was built from, last.
  tunesrc::CompileOptions with_bank = options;
  // The error_code overload makes a missing directory return false instead of throwing.
  std::error_code missing;
  if (std::filesystem::is_directory(RAVELNOTE_SOURCE_TUNES "/lib", missing))
    with_bank.include_dirs.push_back(RAVELNOTE_SOURCE_TUNES);
  tunesrc::Compiled mapped;
  tunesrc::Diagnostic diagnostic;
  if (!tunesrc::CompileMidiPatches(overrides, with_bank, &mapped, &diagnostic)) {
    // As for the main source of build: the tune's error is 1, a file that cannot be read 2.
    std::fprintf(stderr, "%s\n", diagnostic.Format().c_str());
    return diagnostic.unreadable ? kExitUsage : kExitBroken;
  }
  // The mapping's files are added so that outputs can be refused from overwriting them.
  files->insert(files->end(), mapped.files.begin(), mapped.files.end());
  tunesrc::MidiImportReport report;
  std::string error;
  if (!tunesrc::ImportMidi(bytes.data(), bytes.size(), mapped, tune, &error, &report)) {
    Complain(path + ": " + error);
    return kExitBroken;
  }
  // The report is printed only on request; LoadTune passes false.
  if (tell) {
    std::fprintf(stderr, "%s: %" PRId64 " notes, at most %d at once, %" PRId64 " stolen from held voices",
                 path.c_str(), report.notes, report.max_voices, report.stolen);
    if (report.unmapped_drums > 0)
      std::fprintf(stderr, ", %" PRId64 " drum hits on keys the kit leaves out", report.unmapped_drums);
    std::fprintf(stderr, "\n");
    if (report.channel16_to >= 0)
      std::fprintf(stderr, "%s: channel 16 has no lyrics: it plays on channel %d\n", path.c_str(),
                   report.channel16_to + 1);
  }
  return -1;
}

int LoadTune(const std::string& path, const std::vector<std::string>& include_dirs, LoadedBlock* loaded,
             bool read_block) {
  // The bytes are tried in order as a MIDI file, then as a binary block, and otherwise are
  // compiled as a source.
  if (const int code = LoadFile(path, loaded); code >= 0) return code;
  if (IsMidiFile(loaded->bytes)) {
    // Played with the General MIDI bank, as `rntune import` would make it.
    const tunesrc::CompileOptions options = SourceOptions(include_dirs);
    tune::Tune tune;
    if (const int code = ImportMidiFile(path, loaded->bytes, "", options, false, &tune, &loaded->files); code >= 0)
      return code;
    std::string error;
    // The imported tune is encoded as block bytes, so checking and dumping treat it like a block
    // file.
    if (!tune::WriteBlock(tune, &loaded->bytes, &error)) {
      Complain(path + ": " + error);
      return kExitBroken;
    }
    loaded->files.push_back(path);
    // With read_block false, as check passes, only the bytes are needed and parsing is left to the
    // caller.
    if (!read_block) return -1;
    if (!tune::ReadBlock(loaded->bytes.data(), loaded->bytes.size(), &loaded->block, &error)) {
      Complain(path + ": " + error);
      return kExitBroken;
    }
    return -1;
  }
  // A .rtune name is always compiled; any other name is compiled only if its bytes look like text.
  if (!IsSourceName(path) && !LooksLikeText(loaded->bytes)) {
    if (!read_block) return -1;
    std::string error;
    if (!tune::ReadBlock(loaded->bytes.data(), loaded->bytes.size(), &loaded->block, &error)) {
      Complain(loaded->path + ": not a readable tune block: " + error);
      return kExitBroken;
    }
    return -1;
  }
  const tunesrc::CompileOptions options = SourceOptions(include_dirs);
  tunesrc::Compiled compiled;
  tunesrc::Diagnostic error;
  // The source is compiled from the bytes already read, so the file is not opened twice.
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
  // The bytes become the compiled block, so ExitCodeAfterCheck checks what was compiled.
  loaded->bytes = std::move(compiled.block);
  std::string why;
  if (!tune::ReadBlock(loaded->bytes.data(), loaded->bytes.size(), &loaded->block, &why)) {
    Complain(path + ": the compiled block does not read back: " + why);
    return kExitBroken;
  }
  return -1;
}

// Returns the first tick of the 1-based `bar`, or 0 for bar 1 or below. A bar lasts
// division*4*num/den ticks, at least 1; for example, at division 480 in 3/4 a bar is 1440 ticks
// and bar 3 starts at tick 2880. The globals are walked in order, so they are taken as sorted by
// tick.
uint64_t BarTick(const tune::Tune& tune, int bar) {
  uint64_t tick = 0;
  int num = 4, den = 4;
  size_t g = 0;
  const auto& globals = tune.globals;
  for (int b = 1; b < bar; ++b) {
    while (g < globals.size() && globals[g].tick <= tick) {
      // An entry whose numerator or denominator is not positive leaves the signature as it was.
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

// Returns text such as "bar 2, beat 1.5 (2160 ticks)".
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
      // For example, in 4/4 at division 480 after the last signature, a bar is 1920 ticks; tick
      // 10000 from start 0 skips 5 bars to start 9600 in bar 6, and is beat 400/480+1, printed
      // 1.833.
      const uint64_t length = next - start, skip = (tick - start) / length;
      start += skip * length;
      bar += int(std::min<uint64_t>(skip, uint64_t(INT32_MAX)));
      break;
    }
    start = next;
    ++bar;
  }
  // A beat is one 1/den note; in 6/8 at division 480 it is 240 ticks.
  const uint64_t beat_ticks = std::max<uint64_t>(1, uint64_t(tune.tick_division) * 4 / uint64_t(den));
  const uint64_t into = tick - start;
  char beat[32];
  // Whole beats print as integers; others print with three decimals and trailing zeros dropped, so
  // 1.500 becomes "1.5".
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

// Rewrites each "at tick N" as "at bar B, beat X (N ticks)". With no digits, or more than 10, the
// text is kept as it is, and at most 10 digits always fit in the stoull result. For example, at
// division 480 in 4/4, "at tick 960" becomes "at bar 1, beat 3 (960 ticks)".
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

// For example, 75.5 seconds rounds to 75500 ms and prints "1:15.500"; negative, NaN and infinite
// values print "-".
std::string ClockTime(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "-";
  const uint64_t ms = uint64_t(std::llround(seconds * 1000));
  char text[48];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02u.%03u", ms / 60000, unsigned(ms / 1000 % 60), unsigned(ms % 1000));
  return text;
}

int ChannelByName(const LoadedBlock& loaded, const std::string& text) {
  // One or two digits are read as a channel number from 1 to kChannelCount and turned into a
  // zero-based index; "0" or a number out of range gives -1. Any other text must equal a channel's
  // name exactly.
  if (!text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos) {
    const int channel = std::stoi(text);
    return channel >= 1 && channel <= tune::kChannelCount ? channel - 1 : -1;
  }
  for (int c = 0; c < tune::kChannelCount; ++c)
    if (!text.empty() && loaded.channels[size_t(c)].name == text) return c;
  return -1;
}

// The checker runs over the loaded bytes; any finding gives kExitBroken, with the count in the
// message, for example "3 places".
int ExitCodeAfterCheck(const LoadedBlock& loaded) {
  const auto findings = tune::CheckBlock(loaded.bytes.data(), loaded.bytes.size());
  if (findings.empty()) return kExitFine;
  Complain(loaded.path + " breaks the format in " + std::to_string(findings.size()) +
           (findings.size() == 1 ? " place" : " places") + "; see rntune check");
  return kExitBroken;
}

}  // namespace rn::rntune
