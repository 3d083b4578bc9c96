// The tune source compiler: definitions, the song's sections, the note streams, and the block.
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "synth/param_table.h"
#include "synth/params.h"
#include "synth/phonemes.h"
#include "tune/block.h"
#include "tune/checker.h"
#include "tune/writer.h"
#include "tunesrc/lexer.h"
#include "tunesrc/notation.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {

std::string Diagnostic::Format() const {
  std::string s = file;
  if (line > 0) s += ":" + std::to_string(line);
  if (column > 0) s += ":" + std::to_string(column);
  return s + ": " + message;
}

namespace {

namespace p = synth::p;

// Where a token came from: its file (kept alive by the compiler) and position.
struct Loc {
  // Points at a name kept in files_. A deque keeps its elements in place as it grows, so the
  // pointer stays good while the compiler lives.
  const std::string* file = nullptr;
  int line = 0, column = 0;
};

struct Failure {
  Loc loc;
  std::string message;
};

// Each call ends the compile at once: Compile catches the Failure and turns it into the
// Diagnostic.
[[noreturn]] void Fail(const Loc& loc, const std::string& message) { throw Failure{loc, message}; }

// A file as the system knows it, whatever path reached it.
#ifndef _WIN32
struct FileId {
  // Device and inode, so two paths that reach one file compare equal; the ordering lets ids key a
  // std::set.
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// The file at `path`, if there is one.
bool IdentifyFile(const std::string& path, FileId* id) {
  // stat follows symbolic links, so a link is known by its target.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

// Reads a source whole: a regular file of at most kMaxSourceBytes. It is opened without waiting
// and looked at before anything is read, so a FIFO or a device is refused instead of blocking or
// streaming without end.
bool ReadSourceFile(const std::string& path, std::string* text, FileId* id, std::string* why) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer. The type and size are checked
  // through the descriptor before any read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) *why = std::strerror(errno);
  else if (S_ISDIR(st.st_mode)) ok = false, *why = "it is a directory";
  else if (!S_ISREG(st.st_mode)) ok = false, *why = "it is not a regular file";
  else if (uint64_t(st.st_size) > kMaxSourceBytes) ok = false, *why = "it is larger than 64 MiB, the most a source may be";
  if (ok) {
    *id = {st.st_dev, st.st_ino};
    text->clear();
    // The stat size only reserves space. The loop checks the cap itself, since the file can grow
    // between fstat and the last read.
    text->reserve(size_t(st.st_size));
    char chunk[65536];
    for (;;) {
      const ssize_t got = read(fd, chunk, sizeof chunk);
      // A read cut short by a signal is retried.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ok = false, *why = std::strerror(errno);
        break;
      }
      if (got == 0) break;
      if (text->size() + size_t(got) > kMaxSourceBytes) {
        ok = false, *why = "it is larger than 64 MiB, the most a source may be";
        break;
      }
      text->append(chunk, size_t(got));
    }
  }
  // Reached on every path once the open has succeeded.
  close(fd);
  return ok;
}
#else
// Windows has no inodes: a file is known by its canonical path. (The tools that compile sources
// run on Linux; this keeps the library building for the Windows program.)
struct FileId {
  std::string path;
  auto operator<=>(const FileId&) const = default;
};

bool IdentifyFile(const std::string& path, FileId* id) {
  std::error_code error;
  // canonical fails for a path that does not exist, which is how a missing file shows here.
  const auto canonical = std::filesystem::canonical(path, error);
  if (error) return false;
  id->path = canonical.string();
  return true;
}

// Refuses a directory, a non-regular file and one over the cap before opening it.
bool ReadSourceFile(const std::string& path, std::string* text, FileId* id, std::string* why) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return *why = error.message(), false;
  if (std::filesystem::is_directory(status)) return *why = "it is a directory", false;
  if (!std::filesystem::is_regular_file(status)) return *why = "it is not a regular file", false;
  if (std::filesystem::file_size(path, error) > kMaxSourceBytes || error)
    return *why = "it is larger than 64 MiB, the most a source may be", false;
  std::ifstream in(path, std::ios::binary);
  // The id is taken after opening, from the path's canonical form.
  if (!in || !IdentifyFile(path, id)) return *why = "cannot open it", false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}
#endif

// 4000000 as "4,000,000".
std::string Thousands(int64_t n) {
  // A comma goes before digit i when the digits from i on number a multiple of three, but never
  // right after the sign: -4000000 becomes -4,000,000 and -400 stays as it is.
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') out += ',';
    out += digits[i];
  }
  return out;
}

// Words and strings that long are no part of a tune; refusing them keeps messages short (they
// quote the words they are about).
constexpr size_t kLongestWord = 256;

// A lexer token paired with the file it came from, which loc() needs.
struct Tok {
  Token token;
  const std::string* file;
  Loc loc() const { return {file, token.line, token.column}; }
  const std::string& s() const { return token.text; }
};
using TokLine = std::vector<Tok>;

// One `patch` block. ResolvePatch applies its lines onto the base's slots, or onto neutral ones,
// and slots then holds every parameter slot, including the extended ones past synth::kPatchParams.
struct PatchDef {
  std::string name, base;
  Loc loc;
  std::vector<TokLine> lines;
  int state = 0;  // 0 unresolved, 1 resolving, 2 resolved
  std::array<uint8_t, synth::kParamSlots> slots{};
  std::vector<tune::Modulation> mods;
};

// grid is set when the header's first word is "grid". A note pattern must have an empty header,
// which PlayPattern enforces.
struct PatternDef {
  std::string name;
  Loc loc;
  bool grid = false;
  TokLine header;  // the words after the name
  std::vector<TokLine> lines;
};

struct SectionDef {
  std::string name, from;
  Loc loc, from_loc;
  // -1 means none was given: the section then lasts as long as its longest line, rounded up to
  // whole bars.
  int64_t bars = -1;
  std::vector<TokLine> lines;
};

// index stays -1 until a channel line sets it or FindChannel first meets "chN". An empty name
// means no channel line declared it.
struct ChannelDef {
  int index = -1;  // 0..15
  std::string name, patch;
  Loc loc;
  bool drums = false;
  int note = 60;  // for grid lanes
};

// One note as the streams make it; `seq` orders notes that start (or end) on the same tick.
struct NoteOut {
  // on and off are absolute ticks; Flush keeps off at least one tick above on.
  uint32_t on = 0, off = 0;
  uint8_t note = 0, velocity = 0;
  uint64_t seq = 0;
  Loc loc;
};
// For bends, first and second are the low and high seven bits of the 14-bit value. Programs carry
// only the patch name until ProgramOf numbers it in Build.
struct ValueOut {
  uint32_t tick = 0;
  uint8_t first = 0, second = 0;
  std::string patch;  // for program changes, resolved at the end
  Loc loc;
};
// Build carries the last tempo and signature forward into every event, so a 0 here takes the
// values before it.
struct GlobalOut {
  uint32_t tick = 0;
  uint32_t tempo = 0;  // 0: unchanged
  int numerator = 0, denominator = 0;  // 0: unchanged
  Loc loc;
};
struct ChannelOut {
  std::vector<NoteOut> notes;
  std::vector<ValueOut> programs, bends;
  std::array<std::vector<ValueOut>, tune::kControllerCount> controllers;
};

// The settings a note stream carries from one token to the next.
struct StreamState {
  int64_t origin = 0;  // where the stream started: bar lines and swing count from here
  int64_t pos = 0;
  int64_t duration = -1;  // none given yet
  int velocity = 100;
  // Notes sound for 90% of their duration unless a gate setting changes it.
  Gate gate{Gate::kPercent, 90.0};
  double swing = 50.0;
  // 0: Flush swings on a unit of division_ / 4 ticks.
  int64_t swing_unit = 0;
  int transpose = 0;
};

// A note or chord waiting for its duration.
struct Pending {
  // rest marks a rest. notes and velocities run in parallel, and a velocity not above 0 falls back
  // to the stream's. tie makes each of its notes hold into the next equal pitch.
  bool active = false, rest = false, tie = false;
  std::vector<int> notes, velocities;
  Loc loc;
};

// start and duration are those of the tie's latest stretch; CloseTies ends the note at start plus
// the gated duration.
struct OpenTie {
  size_t note;  // index into the channel's notes
  int64_t start, duration;
};

// Entry i is controller i + 1 of the block.
const char* const kControllerNames[tune::kControllerCount] = {
    "modulation", "brightness", "expression", "pan", "reverb", "delay", "volume"};

// A controller given by name, as ccN or as the bare number (N from 1 to 7) gives its 0-based
// index: "pan", "cc4" and "4" all give 3. Anything else gives -1.
int ControllerIndex(const std::string& s) {
  for (int i = 0; i < tune::kControllerCount; ++i)
    if (s == kControllerNames[i] || s == "cc" + std::to_string(i + 1) || s == std::to_string(i + 1))
      return i;
  return -1;
}

// An optional sign, then 1 to 13 digits and nothing else, so strtoll never overflows. A lone sign
// and the empty string fail.
bool ParseInt(const std::string& s, int64_t* value) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9' || j - i > 12) return false;
  *value = std::strtoll(s.c_str(), nullptr, 10);
  return true;
}

// A number as strtod reads it, with whatever follows as its unit: "128bpm" gives 128 and "bpm".
// The first character must be a digit, a sign or a point, and infinities and NaN are refused.
bool ParseNumber(const std::string& s, double* value, std::string* unit) {
  const char* begin = s.c_str();
  char* end = nullptr;
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '+' || s[0] == '-' || s[0] == '.'))
    return false;
  *value = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(*value)) return false;
  *unit = std::string(end);
  return true;
}

// One compile. ReadFile gathers the definitions, Run plays the song's sections into out_ and
// globals_out_, and Build orders those events into a tune and writes the block. Errors are thrown
// as Failure and end the compile.
class Compiler {
 public:
  explicit Compiler(const CompileOptions& options) : options_(options) {}

  // `id` is the main source's file when it is one.
  void Run(const std::string& name, const std::string& text, const std::optional<FileId>& id, Compiled* out);

 private:
  // ---- reading definitions ----
  void ReadFile(const std::string& name, const std::string& text, int depth);
  void Include(const std::string& name, const TokLine& line, int depth);
  void TopLevel(const TokLine& line);
  // Each file name stays in files_ for the compiler's life; Locs point at it.
  const std::string* KeepName(const std::string& name) {
    files_.push_back(name);
    return &files_.back();
  }
  // `taken`: where a definition of the same name was made, if one was.
  void CheckFreshName(const Tok& tok, const Loc* taken, const char* what);
  // The location of an earlier definition of `name`, or null when there is none.
  static const Loc* Taken(const std::map<std::string, Loc>& names, const std::string& name) {
    auto it = names.find(name);
    return it == names.end() ? nullptr : &it->second;
  }

  // ---- values ----
  int64_t Integer(const Tok& t, int64_t lo, int64_t hi, const char* what);
  int64_t Duration(const Tok& t, bool* tie = nullptr);
  bool TryDuration(const Tok& t, int64_t* ticks, bool* tie);
  uint32_t Tempo(const Tok& t);
  void TimeSignature(const Tok& t, int* numerator, int* denominator);
  // Division 96 at 3/4 gives 96 x 4 x 3 / 4 = 288 ticks; CheckBar has made sure the division is
  // exact.
  int64_t BarTicks() const { return int64_t(division_) * 4 * numerator_ / denominator_; }
  // A bar of `numerator`/`denominator` at the tune's division must last a whole number of ticks,
  // one at least: bar lines, "bars" and section lengths count in them.
  void CheckBar(int numerator, int denominator, const Loc& loc) const;

  // ---- patches ----
  PatchDef& ResolvePatch(const std::string& name, const Loc& at);
  void PatchLine(PatchDef& patch, const TokLine& line);
  int PatchValue(const synth::ParamInfo& info, const Tok& value, int* sync_byte);

  // ---- streams and sections ----
  ChannelDef* FindChannel(const std::string& name);
  // Plays the words of `line` from `first` on; returns where the stream ends.
  int64_t RunStream(int channel, const TokLine& line, size_t first, StreamState& state, int depth);
  void Flush(int channel, StreamState& state, Pending& pending, int64_t duration);
  void CloseTies(int channel, StreamState& state);
  int64_t PlayPattern(int channel, const PatternDef& pattern, int64_t at, int transpose, int depth,
                      const StreamState& outer);
  int64_t PlayGrid(const PatternDef& grid, int64_t at, int transpose, const StreamState& defaults);
  void ApplySetting(int channel, const TokLine& line, size_t& i, StreamState& state);
  bool StreamSetting(const std::string& word) const;
  void PlaySection(const SectionDef& section, int transpose);
  std::vector<TokLine> SectionLines(const SectionDef& section, int depth);
  int64_t Position(const TokLine& line, size_t& i, const char* word, int64_t fallback);
  void AddController(int channel, int controller, int64_t tick, int value, const Loc& loc);
  void AddGlobal(int64_t tick, uint32_t tempo, int numerator, int denominator, const Loc& loc);
  uint32_t Tick(int64_t tick, const Loc& loc);
  // A text's number: `reuse` finds an equal one first (a sung string), else it is added (a
  // `text` line, whose number is its place).
  // Declares a text (or finds it again when `reuse`); `check`: refuses what the singer cannot sing.
  size_t AddText(const Tok& t, bool reuse, bool check = true);
  // Warns where a selected text is sung on a number of notes that does not go through its
  // syllables a whole number of times.
  void CheckSyllables(const tune::Tune& t);
  // Refuses tunes of absurd size: nested repeats can multiply a line a billion times, of rests
  // and settings as much as of notes. Step counts work, Count an event made (a step too).
  void Step(const Loc& loc) {
    // steps_ only grows; a Failure is thrown on the first step past max_steps.
    if (++steps_ > options_.max_steps)
      Fail(loc, "the tune takes more than " + Thousands(options_.max_steps) +
                    " steps to expand (each event, note, rest, setting and repeat counts one)");
  }
  void Count(const Loc& loc) { Step(loc); }
  // Checked after transposition, so a line transposed out of range fails at the note that leaves
  // 0..127.
  int Note(int note, const Loc& loc) {
    if (note < 0 || note > 127) Fail(loc, "note number " + std::to_string(note) + " (after transposition) is outside 0..127");
    return note;
  }

  // ---- the block ----
  void Build(Compiled* out);
  int ProgramOf(const std::string& patch, const Loc& loc);
  // A patch's record: the 85 bytes, its modulations, then a set entry for each extended slot
  // away from its default.
  tune::PatchRecord RecordOf(const PatchDef& patch);
  // Reads a `midi` line; with `out`, maps it there.
  void MidiLine(const TokLine& l, Compiled* out);
  int MidiPatch(const Tok& name, Compiled* out);
  void Refuse(const std::vector<tune::Finding>& findings, const tune::Tune& tune);

  // A reference: the options must outlive the compiler, as they do inside Compile.
  const CompileOptions& options_;
  std::deque<std::string> files_;
  // Holds both the id found before reading and the one the opened file gave, so an include that
  // matches either is skipped.
  std::set<FileId> included_;  // every file read, each once
  // Pushed and popped around each include. A file found again in it is a cycle, and the message
  // lists the chain from there.
  std::vector<std::pair<FileId, std::string>> reading_;  // the chain of includes being read
  std::vector<std::string> read_paths_;
  std::vector<Diagnostic> warnings_;

  // Definitions.
  std::map<std::string, PatchDef> patches_;
  std::map<std::string, PatternDef> patterns_;
  std::map<std::string, SectionDef> sections_;
  std::vector<std::string> section_order_;
  std::map<std::string, Loc> names_;  // channels and patterns share section lines' first words
  std::array<ChannelDef, tune::kChannelCount> channels_;
  std::vector<TokLine> song_;
  std::vector<TokLine> globals_;
  std::vector<Tok> program_list_;
  std::vector<std::string> texts_;
  std::vector<int> syllables_;  // each text's, as the singer reads it
  // AddText adds four bytes of offset, the text and its NUL for each text, the same layout the
  // writer gives the speech block.
  int64_t speech_bytes_ = 4;  // the speech block the texts make: the count, offsets and texts
  std::vector<TokLine> midi_lines_;  // the `midi` lines, mapped once every patch is known
  Loc first_loc_;
  int64_t steps_ = 0;

  // Tune settings.
  uint32_t division_ = 96;
  uint32_t tempo_ = 500000;
  int numerator_ = 4, denominator_ = 4;
  double swing_ = 50.0;
  int64_t swing_unit_ = 0;
  // -1 means no length line; the block's length is then the latest tick.
  int64_t length_ = -1;
  Loc tempo_loc_, time_loc_;

  // Output.
  std::array<ChannelOut, tune::kChannelCount> out_;
  std::vector<GlobalOut> globals_out_;
  // One counter for all channels, so Build can order edges at one tick by when they were made.
  uint64_t seq_ = 0;
  std::map<int, OpenTie> ties_;  // pitch -> the tied note, per stream (streams never interleave)
  std::vector<std::string> program_names_;
  std::map<std::string, int> program_numbers_;
  std::set<std::string> playing_;  // patterns being expanded, to refuse recursion
  // Where the next section starts; each PlaySection moves it past its own length.
  int64_t section_start_ = 0;
  // The tempo a section starts from when it has no tempo line of its own.
  uint32_t current_tempo_ = 500000;
  // Source positions of the written events, per (channel, list kind, controller), in list order.
  std::map<std::tuple<int, int, int>, std::vector<Loc>> locs_;
};

// ---------------------------------------------------------------------------------------------
// Reading definitions

constexpr const char* kBlockWords[] = {"patch", "pattern", "section", "song", "globals"};

bool IsBlockWord(const std::string& s) {
  for (const char* w : kBlockWords)
    if (s == w) return true;
  return false;
}

// Checks, in order: reserved words, the first character, the allowed characters, a name a stream
// would read as something else, then a repeated definition. Pattern and channel names stand among
// stream words, so "c4", "r", "q" or "vel" is refused for them.
void Compiler::CheckFreshName(const Tok& tok, const Loc* taken, const char* what) {
  const std::string& n = tok.s();
  if (IsBlockWord(n) || n == "end" || n == "include" || n == "from" || n == "bars")
    Fail(tok.loc(), "'" + n + "' is a word of the language, not a name");
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_'))
    Fail(tok.loc(), std::string("a ") + what + " name starts with a letter: '" + n + "'");
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '\''))
      Fail(tok.loc(), std::string("a ") + what + " name has letters, digits, '_', '.' and ''' only: '" + n + "'");
  int note = 0;
  int64_t ticks = 0;
  bool tie = false;
  const bool in_streams = std::string(what) == "pattern" || std::string(what) == "channel";
  // TryDuration can itself throw when the name looks like a duration but is a bad one.
  if (in_streams && (ParseNoteName(n, &note) || n == "r" || TryDuration(tok, &ticks, &tie) || StreamSetting(n)))
    Fail(tok.loc(), std::string("the ") + what + " name '" + n + "' reads as a note, rest, duration or setting");
  if (taken != nullptr)
    Fail(tok.loc(), "'" + n + "' is defined twice; first at " + *taken->file + ":" + std::to_string(taken->line));
}

// Strictly longer: ".rtune" alone does not count as ending in ".rtune".
bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// `include "NAME"`: a tune source (NAME ends in .rtune) looked for beside the including file, then
// in each include directory; an absolute NAME only where it says. Every file is read once, however
// many paths reach it, and a file that includes itself through a chain is an error.
void Compiler::Include(const std::string& name, const TokLine& head, int depth) {
  // The candidates are the folder of the including file first, then each include directory in
  // order. The first candidate that exists is read, and a read failure there ends the compile
  // rather than trying the next.
  if (!options_.allow_includes) Fail(head[0].loc(), "includes are off here");
  if (head.size() != 2 || !head[1].token.quoted) Fail(head[0].loc(), "include takes one quoted file name");
  if (depth > 16) Fail(head[0].loc(), "includes nest deeper than 16 files");
  const std::string& wanted = head[1].s();
  if (!EndsWith(wanted, ".rtune")) Fail(head[1].loc(), "an include names a tune source, a file ending in .rtune");
  std::vector<std::string> candidates;
  // wanted is longer than ".rtune", so wanted[0] exists.
  if (wanted[0] == '/') {
    candidates.push_back(wanted);
  } else {
    const size_t slash = name.rfind('/');
    // name is the including file's path. When it has no slash, the candidate is wanted itself,
    // relative to the working directory.
    candidates.push_back((slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + wanted);
    for (const std::string& dir : options_.include_dirs) candidates.push_back(dir + "/" + wanted);
  }
  for (const std::string& path : candidates) {
    FileId id;
    if (!IdentifyFile(path, &id)) continue;
    // A match in the include chain means the file is still being read. The message gives the chain
    // from that file on, then this path.
    for (size_t k = 0; k < reading_.size(); ++k) {
      if (reading_[k].first != id) continue;
      std::string chain;
      for (size_t j = k; j < reading_.size(); ++j) chain += reading_[j].second + " -> ";
      Fail(head[1].loc(), "the includes run in a circle: " + chain + path);
    }
    if (included_.count(id)) return;  // a library included twice counts once
    std::string text, why;
    FileId read_id;
    if (!ReadSourceFile(path, &text, &read_id, &why)) Fail(head[1].loc(), "cannot include '" + path + "': " + why);
    // IdentifyFile stats the path and ReadSourceFile stats the opened descriptor; keeping both ids
    // counts the file as read under either.
    included_.insert(id);
    included_.insert(read_id);
    read_paths_.push_back(path);
    reading_.push_back({read_id, path});
    ReadFile(path, text, depth + 1);
    reading_.pop_back();
    return;
  }
  // Each candidate without the wanted name gives a directory for the message, with "./" for the
  // bare relative one.
  std::string looked;
  for (const std::string& path : candidates) {
    const std::string dir = path.substr(0, path.size() - wanted.size());
    looked += (looked.empty() ? "" : ", ") + (dir.empty() ? std::string("./") : dir);
  }
  Fail(head[1].loc(), "cannot find the included file '" + wanted + "' (looked in " + looked + ")");
}

// Lexes the whole text and refuses overlong tokens, then walks the lines. A block word opens a
// block read up to its `end`, include reads another file at once, and every other line is a single
// statement.
void Compiler::ReadFile(const std::string& name, const std::string& text, int depth) {
  const std::string* file = KeepName(name);
  std::vector<Line> lines;
  std::string why;
  int line = 0, column = 0;
  if (!Lex(text, &lines, &why, &line, &column)) Fail({file, line, column}, why);
  if (first_loc_.file == nullptr) first_loc_ = {file, 1, 1};
  for (const Line& l : lines)
    for (const Token& t : l.tokens) {
      // A quoted string may be as long as a speech block allows, since it can be sung; a word may
      // be at most kLongestWord bytes.
      const size_t longest = t.quoted ? tune::kMaxSpeechSize : kLongestWord;
      if (t.text.size() > longest)
        Fail({file, t.line, t.column}, std::string(t.quoted ? "a string" : "a word") + " of " +
                                           std::to_string(t.text.size()) + " bytes; the longest is " +
                                           std::to_string(longest));
    }
  auto toks = [file](const Line& l) {
    TokLine out;
    for (const Token& t : l.tokens) out.push_back({t, file});
    return out;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    TokLine head = toks(lines[i]);
    const std::string& word = head[0].s();
    // A line that starts with a string is never a block word or end; TopLevel refuses it.
    if (head[0].token.quoted || !IsBlockWord(word)) {
      if (word == "end" && !head[0].token.quoted) Fail(head[0].loc(), "'end' without a block to close");
      if (word == "include" && !head[0].token.quoted) {
        Include(name, head, depth);
        continue;
      }
      TopLevel(head);
      continue;
    }
    // A block: its lines up to `end`.
    std::vector<TokLine> body;
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      TokLine l = toks(lines[j]);
      // A body line that starts with a string is kept as it is and never taken for `end` or a
      // block word.
      if (l[0].token.quoted) {
        body.push_back(std::move(l));
        continue;
      }
      if (l[0].s() == "end") {
        if (l.size() > 1) Fail(l[1].loc(), "nothing may follow 'end'");
        break;
      }
      if (IsBlockWord(l[0].s()))
        Fail(l[0].loc(), "'" + l[0].s() + "' inside a block: is an 'end' missing above?");
      body.push_back(std::move(l));
    }
    // j reaching the end means no `end` was found.
    if (j == lines.size()) Fail(head[0].loc(), "'" + word + "' without its 'end'");
    // The loop's ++i then steps past the `end` line.
    i = j;
    // song and globals blocks may come more than once; their lines are appended in the order read.
    if (word == "song" || word == "globals") {
      if (head.size() > 1) Fail(head[1].loc(), "nothing may follow '" + word + "' on its line");
      auto& target = word == "song" ? song_ : globals_;
      target.insert(target.end(), body.begin(), body.end());
      continue;
    }
    if (head.size() < 2) Fail(head[0].loc(), "'" + word + "' needs a name");
    const Tok& n = head[1];
    if (word == "patch") {
      auto existing = patches_.find(n.s());
      CheckFreshName(n, existing == patches_.end() ? nullptr : &existing->second.loc, "patch");
      PatchDef def;
      def.name = n.s();
      def.loc = n.loc();
      def.lines = std::move(body);
      // Only the base's name is kept. ResolvePatch looks it up later, so a base may be defined
      // after the patch that extends it.
      if (head.size() == 4 && head[2].s() == "extends") def.base = head[3].s();
      else if (head.size() != 2) Fail(head[2].loc(), "expected 'patch NAME' or 'patch NAME extends BASE'");
      patches_[def.name] = std::move(def);
    } else if (word == "pattern") {
      CheckFreshName(n, Taken(names_, n.s()), "pattern");
      PatternDef def;
      def.name = n.s();
      def.loc = n.loc();
      // The header is not checked here: PlayGrid reads it for a grid, and PlayPattern refuses it
      // for a note pattern.
      def.header.assign(head.begin() + 2, head.end());
      def.grid = !def.header.empty() && def.header[0].s() == "grid";
      def.lines = std::move(body);
      names_[def.name] = def.loc;
      patterns_[def.name] = std::move(def);
    } else {  // section
      auto existing = sections_.find(n.s());
      CheckFreshName(n, existing == sections_.end() ? nullptr : &existing->second.loc, "section");
      SectionDef def;
      def.name = n.s();
      def.loc = n.loc();
      // from and bars may come in either order. A word without its argument, or any other word,
      // fails.
      for (size_t k = 2; k < head.size(); ++k) {
        if (head[k].s() == "from" && k + 1 < head.size()) {
          def.from = head[k + 1].s();
          def.from_loc = head[k + 1].loc();
          ++k;
        } else if (head[k].s() == "bars" && k + 1 < head.size()) {
          def.bars = Integer(head[k + 1], 1, 100000, "a section's bars");
          ++k;
        } else {
          Fail(head[k].loc(), "expected 'section NAME [from OTHER] [bars N]'");
        }
      }
      def.lines = std::move(body);
      // Definition order, which is played when there is no song block.
      section_order_.push_back(def.name);
      sections_[def.name] = std::move(def);
    }
  }
}

void Compiler::TopLevel(const TokLine& l) {
  const std::string& w = l[0].s();
  // Points at the word where the count goes wrong: with n = 2, a line of three words fails at its
  // second word and a line of one word at its first.
  auto need = [&](size_t n, const char* form) {
    if (l.size() != n) Fail(l[std::min(l.size(), n) - 1].loc(), std::string("expected '") + form + "'");
  };
  if (l[0].token.quoted) Fail(l[0].loc(), "a line starts with a word, not a string");
  if (w == "tune") {
    // The title is checked but not kept.
    need(2, "tune \"TITLE\"");
  } else if (w == "division") {
    need(2, "division TICKS");
    division_ = uint32_t(Integer(l[1], 1, tune::kMaxTickDivision, "the division"));
    // The bar must stay exact under the new division: at 3/8, division 1 gives 1 x 4 x 3 = 12,
    // which is not a multiple of 8, so it fails.
    CheckBar(numerator_, denominator_, l[1].loc());
  } else if (w == "tempo") {
    need(2, "tempo BPM");
    tempo_ = Tempo(l[1]);
    tempo_loc_ = l[1].loc();
  } else if (w == "time") {
    need(2, "time N/D");
    TimeSignature(l[1], &numerator_, &denominator_);
    time_loc_ = l[1].loc();
    CheckBar(numerator_, denominator_, l[1].loc());
  } else if (w == "swing") {
    if (l.size() < 2 || l.size() > 3) Fail(l[0].loc(), "expected 'swing PERCENT [NOTE VALUE]'");
    size_t i = 1;
    StreamState s;
    // --i turns 1 into 0, so ApplySetting reads "swing" at l[0] as a setting word with its
    // arguments. Channel -1 records nothing, and only the swing fields of the scratch state are
    // kept.
    ApplySetting(-1, l, --i, s);
    swing_ = s.swing;
    swing_unit_ = s.swing_unit;
  } else if (w == "length") {
    need(2, "length DURATION");
    length_ = Duration(l[1]);
    // kNoTick is the end marker, so the length stays below it.
    if (length_ >= int64_t(tune::kNoTick))
      Fail(l[1].loc(), "a tune lasts at most 4,294,967,294 ticks, not " + std::to_string(length_));
  } else if (w == "channel") {
    if (l.size() < 3) Fail(l[0].loc(), "expected 'channel N NAME [PATCH] [note NOTE] [drums]'");
    // Channels are 1 to 16 in the source and 0 to 15 in the block.
    const int index = int(Integer(l[1], 1, 16, "a channel")) - 1;
    ChannelDef& c = channels_[size_t(index)];
    if (!c.name.empty()) Fail(l[1].loc(), "channel " + l[1].s() + " is declared twice");
    CheckFreshName(l[2], Taken(names_, l[2].s()), "channel");
    c.index = index;
    c.name = l[2].s();
    c.loc = l[2].loc();
    names_[c.name] = c.loc;
    for (size_t i = 3; i < l.size(); ++i) {
      if (l[i].s() == "drums") {
        c.drums = true;
      } else if (l[i].s() == "note" && i + 1 < l.size()) {
        if (!ParseNoteName(l[i + 1].s(), &c.note)) Fail(l[i + 1].loc(), "not a note name: '" + l[i + 1].s() + "'");
        ++i;
      } else if (c.patch.empty() && i == 3) {
        // A patch may only be the first word after the name.
        c.patch = l[i].s();
      } else {
        Fail(l[i].loc(), "expected 'channel N NAME [PATCH] [note NOTE] [drums]'");
      }
    }
  } else if (w == "programs") {
    if (l.size() < 2) Fail(l[0].loc(), "expected 'programs PATCH...'");
    program_list_.assign(l.begin() + 1, l.end());
  } else if (w == "midi") {
    MidiLine(l, nullptr);  // checked now, mapped when the patches are known
    midi_lines_.push_back(l);
  } else if (w == "text") {
    // "text verbatim" keeps a text as it stands, characters the singer skips and all: how a
    // source written from a block gives back the lyrics a MIDI file brought.
    const bool verbatim = l.size() == 3 && !l[1].token.quoted && l[1].s() == "verbatim";
    // verbatim needs exactly three words; otherwise the form is `text` and one string.
    if (!verbatim) need(2, "text [verbatim] \"SYLLABLES\"");
    const Tok& text = l[verbatim ? 2 : 1];
    if (!text.token.quoted) Fail(text.loc(), "a text is a quoted string");
    // Not reused: each text line gets its own number, its place among the texts, even when an
    // equal text exists.
    AddText(text, false, !verbatim);
  } else {
    Fail(l[0].loc(), "unknown statement '" + w + "'");
  }
}

// ---------------------------------------------------------------------------------------------
// Values

int64_t Compiler::Integer(const Tok& t, int64_t lo, int64_t hi, const char* what) {
  int64_t v = 0;
  // ParseInt's digit limit keeps v far inside int64_t before the range check.
  if (!ParseInt(t.s(), &v)) Fail(t.loc(), std::string(what) + " is a whole number, not '" + t.s() + "'");
  if (v < lo || v > hi)
    Fail(t.loc(), std::string(what) + " " + t.s() + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
  return v;
}

bool Compiler::TryDuration(const Tok& t, int64_t* ticks, bool* tie) {
  std::string why;
  // The bar length is passed so that bar-based durations follow the time signature in force when
  // the word is read.
  const DurationStatus s = ParseDuration(t.s(), division_, BarTicks(), ticks, tie, &why);
  if (s == DurationStatus::kNotDuration) return false;
  // A word shaped like a duration but wrong fails with the parser's reason instead of reading as
  // an unknown word.
  if (s == DurationStatus::kBad) Fail(t.loc(), why);
  return true;
}

int64_t Compiler::Duration(const Tok& t, bool* tie) {
  int64_t ticks = 0;
  bool tied = false;
  if (!TryDuration(t, &ticks, &tied)) Fail(t.loc(), "not a duration: '" + t.s() + "' (q, e., 1/16, 2bars, 86t, h+e)");
  // A tie is handed back when the caller asks for it, and refused otherwise.
  if (tie != nullptr) *tie = tied;
  else if (tied) Fail(t.loc(), "a tie belongs to a note's duration");
  return ticks;
}

uint32_t Compiler::Tempo(const Tok& t) {
  double v = 0;
  std::string unit;
  if (!ParseNumber(t.s(), &v, &unit) || !(unit.empty() || unit == "us" || unit == "bpm"))
    Fail(t.loc(), "a tempo is beats a minute (128) or microseconds a quarter note (468750us)");
  // A bare number or bpm is beats a minute, turned into microseconds a quarter note: 120 gives
  // 500,000 and 128 gives 468,750.
  const double us = unit == "us" ? v : 60e6 / v;
  // v > 0 refuses 0 and negatives before the microsecond range is tested.
  if (!(v > 0) || !(us >= 1) || us > tune::kMaxTempo)
    Fail(t.loc(), "tempo " + t.s() + " is outside 6.17 .. 60,000,000 BPM");
  if (unit == "us" && us != std::floor(us)) Fail(t.loc(), "microseconds are whole");
  return uint32_t(std::llround(us));
}

void Compiler::TimeSignature(const Tok& t, int* numerator, int* denominator) {
  const std::string& s = t.s();
  const size_t slash = s.find('/');
  int64_t n = 0, d = 0;
  // Both sides go through ParseInt, so signs are read, but 0 and negatives fail the range test.
  if (slash == std::string::npos || !ParseInt(s.substr(0, slash), &n) || !ParseInt(s.substr(slash + 1), &d) ||
      n < 1 || n > 32 || (d != 1 && d != 2 && d != 4 && d != 8 && d != 16 && d != 32))
    Fail(t.loc(), "a time signature is N/D, N 1..32 and D 1, 2, 4, 8, 16 or 32: '" + s + "'");
  *numerator = int(n);
  *denominator = int(d);
}

void Compiler::CheckBar(int numerator, int denominator, const Loc& loc) const {
  // Division 96 at 7/32: 96 x 4 x 7 = 2688 divides by 32 into 84 and passes. Division 5 at 3/8
  // gives 60 and fails.
  const int64_t quarters = int64_t(division_) * 4 * numerator;
  if (quarters % denominator != 0)
    Fail(loc, "a bar of " + std::to_string(numerator) + "/" + std::to_string(denominator) + " at division " +
                  std::to_string(division_) + " is no whole number of ticks");
}

size_t Compiler::AddText(const Tok& t, bool reuse, bool check) {
  // A reused text returns its number without being counted or checked again.
  if (reuse)
    if (auto it = std::find(texts_.begin(), texts_.end(), t.s()); it != texts_.end()) return size_t(it - texts_.begin());
  if (texts_.size() >= tune::kMaxTexts) Fail(t.loc(), "more than 256 texts in one tune");
  // The running total is raised before the test, so the message gives the size this text would
  // have made.
  speech_bytes_ += 4 + int64_t(t.s().size()) + 1;
  if (speech_bytes_ > int64_t(tune::kMaxSpeechSize))
    Fail(t.loc(), "with this text the texts take " + std::to_string(speech_bytes_) +
                      " bytes; a tune holds at most 8,191 (each text takes its length and 5 more)");
  // The reading is taken even for verbatim texts: its syllable count is what CheckSyllables
  // compares with the notes.
  const synth::TextReading reading = synth::ReadSpeechText(t.s());
  if (check && reading.unknown_at >= 0) {
    const char c = t.s()[size_t(reading.unknown_at)];
    // A printable character is quoted; any other byte is shown by its number.
    const std::string shown = c > ' ' && c < 127 ? "'" + std::string(1, c) + "'" : "byte " + std::to_string(uint8_t(c));
    Fail(t.loc(), shown + " at character " + std::to_string(reading.unknown_at + 1) +
                      " of the text is no sound the singer knows (docs/synth-speech.md)");
  }
  if (check && reading.long_at >= 0)
    Fail(t.loc(), "the syllable at character " + std::to_string(reading.long_at + 1) + " of the text has more than " +
                      std::to_string(synth::kMaxSyllablePhonemes) + " sounds");
  texts_.push_back(t.s());
  syllables_.push_back(reading.syllables);
  return texts_.size() - 1;
}

namespace {

// "bar 5, beat 3" for a tick, by the time signatures of the tune's global events (which change
// at bar lines).
std::string BarAndBeat(const tune::Tune& t, uint32_t tick) {
  // Counts whole bars between the signature changes at or before the tick, then the beat within
  // the last bar. At division 96 in 4/4 throughout, tick 400 falls in bar 2 (a bar is 384 ticks),
  // 16 ticks in, so beat 1.
  int64_t bar = 1, from = 0, numerator = 4, denominator = 4;
  for (const tune::GlobalEvent& g : t.globals) {
    if (g.tick > tick) break;
    // At least one tick, so a signature whose bar rounds to 0 cannot divide by zero.
    const int64_t bar_ticks = std::max<int64_t>(1, int64_t(t.tick_division) * 4 * numerator / denominator);
    bar += (int64_t(g.tick) - from) / bar_ticks;
    from = g.tick;
    numerator = g.numerator, denominator = g.denominator;
  }
  const int64_t bar_ticks = std::max<int64_t>(1, int64_t(t.tick_division) * 4 * numerator / denominator);
  const int64_t beat_ticks = std::max<int64_t>(1, int64_t(t.tick_division) * 4 / denominator);
  const int64_t into = (int64_t(tick) - from) % bar_ticks;
  return "bar " + std::to_string(bar + (int64_t(tick) - from) / bar_ticks) + ", beat " +
         std::to_string(into / beat_ticks + 1);
}

}  // namespace

void Compiler::CheckSyllables(const tune::Tune& t) {
  // Only the speech channel is checked, and only when there are texts and notes.
  const tune::ChannelEvents& ch = t.channels[size_t(tune::kSpeechChannelIndex)];
  if (texts_.empty() || ch.notes.empty()) return;
  const auto& selects = ch.controllers[size_t(tune::kSpeechControllerIndex)];
  const std::vector<Loc>& select_locs =
      locs_[{tune::kSpeechChannelIndex, int(tune::ListKind::kControllers), tune::kSpeechControllerIndex + 1}];
  const Loc& channel_loc = channels_[size_t(tune::kSpeechChannelIndex)].loc;
  std::set<std::pair<const std::string*, int>> reported;  // a section played again warns once
  // note moves forward across the spans, so each note is counted in the span it falls in.
  size_t note = 0;
  // The singer starts on text 0; each selection sings on until the next one.
  for (size_t i = 0; i <= selects.size(); ++i) {
    // Span i runs from selection i - 1 up to, but not including, selection i; the first span sings
    // text 0 from tick 0.
    const uint32_t from = i == 0 ? 0 : selects[i - 1].tick;
    const uint32_t to = i < selects.size() ? selects[i].tick : UINT32_MAX;
    const size_t text = i == 0 ? 0 : selects[i - 1].value;
    int notes = 0;
    // The first note of the span, named in the warning when it comes after the span's start.
    const uint32_t first_tick = note < ch.notes.size() ? ch.notes[note].tick : 0;
    // Only starts count, since the note list also holds releases with velocity 0. A text of 4
    // syllables sung on 8 notes passes; sung on 6, it warns.
    for (; note < ch.notes.size() && ch.notes[note].tick < to; ++note)
      if (ch.notes[note].velocity > 0) ++notes;
    // Sung through whole times over is a text repeated on purpose (a chorus sung twice).
    if (notes == 0 || text >= texts_.size() || (syllables_[text] > 0 && notes % syllables_[text] == 0)) continue;
    // The first span points at the channel line, the others at their selection.
    const Loc& loc = i == 0 ? channel_loc : select_locs[i - 1];
    if (!reported.insert({loc.file, loc.line}).second) continue;
    // At most 32 bytes of the text are quoted, with newlines shown as spaces.
    std::string shown = texts_[text].substr(0, 32) + (texts_[text].size() > 32 ? "..." : "");
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    // A location without a file falls back to the main source.
    warnings_.push_back({*(loc.file ? loc.file : first_loc_.file), loc.line, loc.column,
                         BarAndBeat(t, std::max(from, first_tick)) + ": the text \"" + shown + "\" has " +
                             std::to_string(syllables_[text]) + " syllables and is sung on " + std::to_string(notes) +
                             " notes (after its last syllable a text starts again: it stops part-way)"});
  }
}

// ---------------------------------------------------------------------------------------------
// Patches

PatchDef& Compiler::ResolvePatch(const std::string& name, const Loc& at) {
  // Depth-first. State 1 marks a patch being resolved, so meeting it again means a cycle of bases;
  // state 2 returns the finished patch at once.
  auto it = patches_.find(name);
  if (it == patches_.end()) Fail(at, "unknown patch '" + name + "'");
  PatchDef& patch = it->second;
  if (patch.state == 2) return patch;
  if (patch.state == 1) Fail(patch.loc, "patch '" + name + "' extends itself through its bases");
  patch.state = 1;
  if (patch.base.empty()) {
    // A patch without a base starts from the neutral patch for its first parameters and from
    // kExtendedDefault for the extended slots.
    const auto neutral = synth::NeutralPatch();
    std::copy(neutral.begin(), neutral.end(), patch.slots.begin());
    for (int s = synth::kPatchParams; s < synth::kParamSlots; ++s)
      patch.slots[size_t(s)] = synth::kExtendedDefault[s - synth::kPatchParams];
  } else {
    // The base is resolved first, and its slots and modulations are copied; this patch's own lines
    // then change them.
    const PatchDef& base = ResolvePatch(patch.base, patch.loc);
    patch.slots = base.slots;
    patch.mods = base.mods;
  }
  // Lines apply in order, so a later line for the same parameter wins; modulation lines add to the
  // base's.
  for (const TokLine& line : patch.lines) PatchLine(patch, line);
  patch.state = 2;
  return patch;
}

const synth::ParamInfo* SlotParam(const std::string& name, synth::ParamInfo* scratch, int slots) {
  // A slot count above 100 searches the patch table and accepts "slotN"; otherwise it searches the
  // global table and accepts "byteN". Both prefixes have four letters, hence substr(4).
  if (const synth::ParamInfo* info = slots > 100 ? synth::FindPatchParam(name) : synth::FindGlobalParam(name))
    return info;
  const char* prefix = slots > 100 ? "slot" : "byte";
  if (name.rfind(prefix, 0) != 0) return nullptr;
  int64_t n = 0;
  // N must be unsigned and from 0 to slots - 1: "slot12" names slot 12, while "slot+1" and "slot"
  // name nothing.
  if (!ParseInt(name.substr(4), &n) || n < 0 || n >= slots || name[4] == '+' || name[4] == '-') return nullptr;
  *scratch = {"", int(n), synth::ParamUnit::kNone, nullptr, nullptr, -1, -1, ""};
  return scratch;
}

// Tried in order: a plain byte 0..127, a note value, a number with a unit, then a word the
// parameter knows. A note value on a parameter with a sync slot returns -1 and leaves the value in
// *sync_byte for that slot.
int Compiler::PatchValue(const synth::ParamInfo& info, const Tok& value, int* sync_byte) {
  *sync_byte = -1;
  const std::string& s = value.s();
  const std::string name = info.name[0] ? info.name : "this slot";
  int64_t raw = 0;
  // A sign skips this path, so "+5" must carry a unit further down.
  if (!s.empty() && s[0] != '+' && s[0] != '-' && ParseInt(s, &raw)) {
    if (raw > 127) Fail(value.loc(), name + ": a byte is 0..127; give a unit for a value (" + s + "?)");
    return int(raw);
  }
  if (const int sync = synth::SyncIndex(s); sync > 0) {
    if (info.unit == synth::ParamUnit::kNoteValue) return sync;
    if (info.sync_slot >= 0) {
      *sync_byte = sync;
      return -1;
    }
    Fail(value.loc(), name + " takes no note value");
  }
  double number = 0;
  std::string unit;
  std::string why;
  int byte = 0;
  if (ParseNumber(s, &number, &unit)) {
    synth::ParamUnit u = synth::ParamUnit::kNone;
    // kHz and ms are scaled into Hz and seconds first: "2kHz" encodes 2000 Hz and "20ms" 0.02 s.
    if (unit == "Hz") u = synth::ParamUnit::kHz;
    else if (unit == "kHz") u = synth::ParamUnit::kHz, number *= 1000;
    else if (unit == "s") u = synth::ParamUnit::kSeconds;
    else if (unit == "ms") u = synth::ParamUnit::kSeconds, number /= 1000;
    else if (unit == "dB") u = synth::ParamUnit::kDb;
    else if (unit == "st") u = synth::ParamUnit::kSemitones;
    else if (unit == "ct") u = synth::ParamUnit::kCents;
    else if (unit == "%") u = synth::ParamUnit::kPercent;
    else if (unit == "x" || unit == ":1") u = synth::ParamUnit::kRatio;
    else if (unit == "Q") u = synth::ParamUnit::kQ;
    else if (unit.empty()) Fail(value.loc(), name + ": " + s + " needs a unit, or is a byte 0..127");
    else Fail(value.loc(), "unknown unit '" + unit + "' (Hz kHz ms s dB st ct % x Q)");
    if (!synth::EncodeParam(info, number, u, &byte, &why)) Fail(value.loc(), why);
    return byte;
  }
  // Anything that is not a number is left to the parameter's word list.
  if (!synth::EncodeParamWord(info, s, &byte, &why)) Fail(value.loc(), why);
  return byte;
}

// Named sources come first, then controller names ("pan", "cc4") mapped from kSrcController1, then
// a raw source number 0..255. A bare digit string is always the raw number, never a controller.
int ModSource(const Tok& t) {
  static const std::pair<const char*, int> kNames[] = {
      {"none", 0}, {"velocity", 1}, {"note", 2}, {"env1", 3}, {"env2", 4}, {"lfo1", 5},
      {"lfo2", 6}, {"random", 14}, {"gate", 15}};
  for (auto [n, v] : kNames)
    if (t.s() == n) return v;
  if (const int c = ControllerIndex(t.s()); c >= 0 && !std::isdigit(static_cast<unsigned char>(t.s()[0])))
    return synth::kSrcController1 + c;
  int64_t v = 0;
  if (ParseInt(t.s(), &v) && v >= 0 && v <= 255 && t.s()[0] != '+') return int(v);
  Fail(t.loc(), "unknown modulation source '" + t.s() +
                    "' (velocity note env1 env2 lfo1 lfo2 modulation brightness expression pan reverb "
                    "delay volume random gate)");
}

void Compiler::PatchLine(PatchDef& patch, const TokLine& l) {
  if (l[0].s() == "mod") {
    if (l.size() != 4) Fail(l[0].loc(), "expected 'mod SOURCE AMOUNT DESTINATION'");
    tune::Modulation m;
    m.source = uint8_t(ModSource(l[1]));
    double number = 0;
    std::string unit;
    int64_t raw = 0;
    // A raw amount is an unsigned byte; one that is signed or over 127 must be a percentage.
    if (l[2].s()[0] != '+' && l[2].s()[0] != '-' && ParseInt(l[2].s(), &raw) && raw <= 127) {
      m.amount = uint8_t(raw);
    } else if (ParseNumber(l[2].s(), &number, &unit) && unit == "%" && number >= -100 && number <= 98.5) {
      // 64 is no modulation and each percent is 0.64 of a step: -100% gives 0, 50% gives 96 and
      // 98.5% gives 127.
      m.amount = uint8_t(std::clamp<long>(std::lround(64 + number * 0.64), 0, 127));
    } else {
      Fail(l[2].loc(), "a modulation amount is -100% .. +98% (or a byte 0..127, 64 = none)");
    }
    synth::ParamInfo scratch;
    const synth::ParamInfo* dest = SlotParam(l[3].s(), &scratch, synth::kParamSlots);
    if (dest == nullptr) Fail(l[3].loc(), "unknown parameter '" + l[3].s() + "'");
    // Destinations use the same names and slotN forms as parameter lines.
    m.destination = uint8_t(dest->slot);
    patch.mods.push_back(m);
    // Explicit entries stop at 200. RecordOf adds entries for extended slots later and checks the
    // 255 a record holds.
    if (patch.mods.size() > 200) Fail(l[0].loc(), "more than 200 modulation entries in one patch");
    return;
  }
  if (l.size() != 2) Fail(l[0].loc(), "expected 'PARAMETER VALUE' or 'mod SOURCE AMOUNT DESTINATION'");
  synth::ParamInfo scratch;
  const synth::ParamInfo* info = SlotParam(l[0].s(), &scratch, synth::kParamSlots);
  if (info == nullptr) Fail(l[0].loc(), "unknown patch parameter '" + l[0].s() + "'");
  int sync = -1;
  const int byte = PatchValue(*info, l[1], &sync);
  // A note value for a synced parameter goes into its sync slot and leaves the parameter's own
  // slot as it was.
  if (sync >= 0) patch.slots[size_t(info->sync_slot)] = uint8_t(sync);
  else patch.slots[size_t(info->slot)] = uint8_t(byte);
}

// ---------------------------------------------------------------------------------------------
// Streams

bool Compiler::StreamSetting(const std::string& w) const {
  // Words that start a setting in a stream; CheckFreshName also refuses them as pattern or channel
  // names.
  return w == "vel" || w == "gate" || w == "swing" || w == "cc" || w == "bend" || w == "prog" ||
         w == "sing" || w == "tempo" || w == "time";
}

// Declared names come first, then "chN" for N from 1 to 16, which works without a channel line;
// the digit test refuses "ch+1".
ChannelDef* Compiler::FindChannel(const std::string& name) {
  for (ChannelDef& c : channels_)
    if (c.name == name) return &c;
  if (name.size() >= 3 && name.rfind("ch", 0) == 0) {
    int64_t n = 0;
    if (ParseInt(name.substr(2), &n) && n >= 1 && n <= 16 && std::isdigit(static_cast<unsigned char>(name[2]))) {
      ChannelDef& c = channels_[size_t(n - 1)];
      // An undeclared channel gets its index here, while its name stays empty.
      if (c.name.empty()) c.index = int(n - 1);
      return &c;
    }
  }
  return nullptr;
}

// Refuses a tick at or past the end marker before it is stored as 32 bits.
uint32_t Compiler::Tick(int64_t tick, const Loc& loc) {
  if (tick < 0 || tick >= int64_t(tune::kNoTick)) Fail(loc, "the tune runs past tick 4,294,967,294");
  return uint32_t(tick);
}

void Compiler::AddController(int channel, int controller, int64_t tick, int value, const Loc& loc) {
  Count(loc);
  out_[size_t(channel)].controllers[size_t(controller)].push_back({Tick(tick, loc), uint8_t(value), 0, {}, loc});
}

void Compiler::AddGlobal(int64_t tick, uint32_t tempo, int numerator, int denominator, const Loc& loc) {
  Count(loc);
  globals_out_.push_back({Tick(tick, loc), tempo, numerator, denominator, loc});
}

// Reads the setting at l[i] and its arguments, leaving i on the last word used. With channel -1
// the state changes but no event is stored; prog still resolves its patch, and sing still fails.
void Compiler::ApplySetting(int channel, const TokLine& l, size_t& i, StreamState& st) {
  const Tok& w = l[i];
  auto arg = [&](const char* form) -> const Tok& {
    if (i + 1 >= l.size()) Fail(w.loc(), std::string("expected '") + form + "'");
    return l[++i];
  };
  const std::string& s = w.s();
  if (s == "vel") {
    // 0 is refused, since a velocity of 0 is a release.
    st.velocity = int(Integer(arg("vel 1..127"), 1, 127, "a velocity"));
  } else if (s == "gate") {
    const Tok& g = arg("gate 90% | gate -10t | gate 40t | gate e");
    std::string why;
    if (!ParseGate(g.s(), division_, BarTicks(), &st.gate, &why)) Fail(g.loc(), why);
  } else if (s == "swing") {
    const Tok& a = arg("swing PERCENT [NOTE VALUE]");
    double v = 0;
    std::string unit;
    if (!ParseNumber(a.s(), &v, &unit) || unit != "%" || v < 50 || v > 75)
      Fail(a.loc(), "swing is 50% (straight) .. 75%");
    st.swing = v;
    int64_t ticks = 0;
    bool tie = false;
    // An optional note value after the percentage sets the swing unit; any other word is left for
    // the stream.
    if (i + 1 < l.size() && TryDuration(l[i + 1], &ticks, &tie)) st.swing_unit = ticks, ++i;
  } else if (s == "cc") {
    const Tok& c = arg("cc CONTROLLER VALUE");
    const int index = ControllerIndex(c.s());
    if (index < 0) Fail(c.loc(), "unknown controller '" + c.s() + "' (" + kControllerNames[0] + " .. volume, or 1..7)");
    const int v = int(Integer(arg("cc CONTROLLER VALUE"), 0, 127, "a controller value"));
    if (channel >= 0) AddController(channel, index, st.pos, v, c.loc());
  } else if (s == "bend") {
    const Tok& b = arg("bend VALUE");
    int value = 0;
    std::string why;
    if (!ParseBend(b.s(), &value, &why)) Fail(b.loc(), why);
    if (channel >= 0) {
      Count(b.loc());
      // The 14-bit bend splits into its low seven bits and its high ones.
      out_[size_t(channel)].bends.push_back({Tick(st.pos, b.loc()), uint8_t(value & 127), uint8_t(value >> 7), {}, b.loc()});
    }
  } else if (s == "prog") {
    const Tok& n = arg("prog PATCH");
    // Resolved now so that an unknown patch fails here; its number is given in Build.
    ResolvePatch(n.s(), n.loc());
    if (channel >= 0) {
      Count(n.loc());
      out_[size_t(channel)].programs.push_back({Tick(st.pos, n.loc()), 0, 0, n.s(), n.loc()});
    }
  } else if (s == "sing") {
    const Tok& t = arg("sing \"SYLLABLES\"");
    if (channel != tune::kSpeechChannelIndex) Fail(w.loc(), "only channel 16, the singer's, sings");
    size_t index = 0;
    // An unquoted word is the number of an existing text; a string is sung as a text, reusing an
    // equal one.
    if (!t.token.quoted) index = size_t(Integer(t, 0, int64_t(texts_.size()) - 1, "a text number"));
    else index = AddText(t, true);
    // Only text numbers below kSpeechSelectLimit can be selected.
    if (index >= tune::kSpeechSelectLimit) Fail(t.loc(), "the singer selects texts 0..62 only");
    AddController(channel, tune::kSpeechControllerIndex, st.pos, int(index), t.loc());
  } else if (s == "tempo") {
    const Tok& t = arg("tempo BPM");
    // Numerator 0 leaves the signature to Build, which carries the one in force.
    AddGlobal(st.pos, Tempo(t), 0, 0, t.loc());
  } else if (s == "time") {
    const Tok& t = arg("time N/D");
    int n = 0, d = 0;
    TimeSignature(t, &n, &d);
    CheckBar(n, d, t.loc());
    AddGlobal(st.pos, 0, n, d, t.loc());
  }
}

void Compiler::CloseTies(int channel, StreamState& st) {
  // Each open tie ends at its latest stretch's start plus the gated duration.
  for (auto& [pitch, tie] : ties_) {
    NoteOut& n = out_[size_t(channel)].notes[tie.note];
    n.off = Tick(tie.start + GateTicks(st.gate, tie.duration), n.loc);
  }
  ties_.clear();
}

void Compiler::Flush(int channel, StreamState& st, Pending& pending, int64_t duration) {
  if (!pending.active) return;
  pending.active = false;
  // A note or rest without a duration of its own takes the last one given in this stream.
  if (duration < 0) duration = st.duration;
  if (duration < 0) Fail(pending.loc, "a note or rest needs a duration: none was given before (q, e, 1/16)");
  st.duration = duration;
  int64_t start = st.pos;
  const int64_t unit = st.swing_unit > 0 ? st.swing_unit : division_ / 4;
  // Swing delays notes on the second half of each pair of units, counted from origin. Division 96
  // gives a unit of 24, so at 66% a note 24 ticks in starts round(16 / 50 x 24) = 8 ticks late, at
  // 32.
  if (st.swing != 50.0 && unit > 0 && (st.pos - st.origin) % (2 * unit) == unit)
    start += std::llround((st.swing - 50.0) / 50.0 * double(unit));
  // The position moves by the written duration; swing shifts only the start.
  st.pos += duration;
  if (st.pos >= int64_t(tune::kNoTick)) Fail(pending.loc, "the tune runs past tick 4,294,967,294");
  // A rest ends every open tie.
  if (pending.rest) {
    CloseTies(channel, st);
    return;
  }
  auto& notes = out_[size_t(channel)].notes;
  std::map<int, OpenTie> next;
  for (size_t k = 0; k < pending.notes.size(); ++k) {
    const int pitch = Note(pending.notes[k] + st.transpose, pending.loc);
    size_t index = 0;
    // A pitch tied from before continues that note: no new note is made, and only its off moves.
    if (auto it = ties_.find(pitch); it != ties_.end()) {
      index = it->second.note;
      ties_.erase(it);
    } else {
      // Counted only for a new note, not for a continued one.
      Count(pending.loc);
      NoteOut n;
      n.on = Tick(start, pending.loc);
      n.note = uint8_t(pitch);
      n.velocity = uint8_t(pending.velocities[k] > 0 ? pending.velocities[k] : st.velocity);
      n.seq = seq_++;
      n.loc = pending.loc;
      index = notes.size();
      notes.push_back(n);
    }
    // A tied stretch ends at its full duration so that the next stretch joins it; otherwise the
    // gate shortens the note.
    notes[index].off = Tick(start + (pending.tie ? duration : GateTicks(st.gate, duration)), pending.loc);
    // A gate that leaves nothing still gives one tick.
    if (notes[index].off <= notes[index].on) notes[index].off = Tick(int64_t(notes[index].on) + 1, pending.loc);
    if (pending.tie) next[pitch] = {index, start, duration};
  }
  // Ties not continued by this chord close with the gate, and the tied pitches of this chord
  // become the open ties.
  CloseTies(channel, st);
  ties_ = std::move(next);
}

int64_t Compiler::RunStream(int channel, const TokLine& l, size_t first, StreamState& st, int depth) {
  // RunStream and PlayPattern call each other, so depth counts pattern nesting.
  if (depth > 32) Fail(l[first].loc(), "patterns nest deeper than 32");
  Pending pending;
  const PatternDef* ref = nullptr;
  Loc ref_loc;
  int64_t ref_times = 1;
  int ref_transpose = 0;
  // A pattern reference waits until a word other than xN, +N/-N or a duration follows. It then
  // plays ref_times times, each play starting where the last one ended.
  auto flush_ref = [&] {
    if (ref == nullptr) return;
    for (int64_t k = 0; k < ref_times; ++k) {
      Step(ref_loc);
      st.pos += PlayPattern(channel, *ref, st.pos, st.transpose + ref_transpose, depth + 1, st);
    }
    ref = nullptr;
  };
  for (size_t i = first; i < l.size(); ++i) {
    const Tok& t = l[i];
    // Each word counts a step, and repeated patterns add theirs through their plays.
    Step(t.loc());
    const std::string& s = t.s();
    if (t.token.quoted) Fail(t.loc(), "a string here? ('sing \"...\"' sings one)");
    int64_t ticks = 0;
    bool tie = false;
    // xN counts only after a pattern reference. The token for the count starts one column later,
    // so an error points at its digits.
    if (ref != nullptr && s.size() > 1 && s[0] == 'x' && std::isdigit(static_cast<unsigned char>(s[1]))) {
      ref_times = Integer(Tok{Token{s.substr(1), false, t.token.line, t.token.column + 1}, t.file}, 1, 10000, "a repeat count");
      continue;
    }
    if (ref != nullptr && (s[0] == '+' || s[0] == '-')) {
      ref_transpose = int(Integer(t, -127, 127, "a transposition"));
      continue;
    }
    // A duration closes the pending note, chord or rest; a tie on the duration ties all of its
    // notes.
    if (TryDuration(t, &ticks, &tie)) {
      // A duration with nothing pending, such as one right after a pattern name, fails.
      if (!pending.active) Fail(t.loc(), "a duration follows a note, chord or rest");
      pending.tie = pending.tie || tie;
      Flush(channel, st, pending, ticks);
      continue;
    }
    // Any other word first plays a waiting pattern, then closes a pending note with the last
    // duration.
    flush_ref();
    Flush(channel, st, pending, -1);
    if (s == "|") {
      // Bar lines count from the stream's origin: at division 96 in 4/4, a bar line at 288 fails
      // as 288 ticks into bar 1.
      if ((st.pos - st.origin) % BarTicks() != 0) {
        const int64_t into = (st.pos - st.origin) % BarTicks();
        Fail(t.loc(), "bar line " + std::to_string(into) + " ticks into bar " +
                          std::to_string((st.pos - st.origin) / BarTicks() + 1) + " (a bar is " +
                          std::to_string(BarTicks()) + " ticks)");
      }
      continue;
    }
    if (StreamSetting(s)) {
      ApplySetting(channel, l, i, st);
      continue;
    }
    if (s == "r") {
      pending = Pending{true, true, false, {}, {}, t.loc()};
      continue;
    }
    int note = 0, velocity = 0;
    NoteSuffix suffix;
    // A chord: the notes up to "]", each with its own suffix velocity; a tie on any note ties them
    // all.
    if (s == "[") {
      pending = Pending{true, false, false, {}, {}, t.loc()};
      size_t j = i + 1;
      for (; j < l.size() && l[j].s() != "]"; ++j) {
        if (!ParseNoteToken(l[j].s(), &note, &suffix)) Fail(l[j].loc(), "not a note in a chord: '" + l[j].s() + "'");
        pending.notes.push_back(note);
        pending.velocities.push_back(SuffixVelocity(suffix, st.velocity));
        pending.tie = pending.tie || suffix.tie;
      }
      if (j == l.size()) Fail(t.loc(), "a chord without its ']'");
      if (pending.notes.empty()) Fail(t.loc(), "an empty chord");
      // A suffix right after "]" applies to every note of the chord.
      if (j + 1 < l.size() && l[j + 1].token.column == l[j].token.column + 1 &&
          ParseSuffix(l[j + 1].s(), &suffix)) {
        for (int& v : pending.velocities) v = SuffixVelocity(suffix, v);
        pending.tie = pending.tie || suffix.tie;
        ++j;
      }
      i = j;
      continue;
    }
    // A lone note waits for its duration, like a chord of one.
    if (ParseNoteToken(s, &note, &suffix)) {
      velocity = SuffixVelocity(suffix, st.velocity);
      pending = Pending{true, false, suffix.tie, {note}, {velocity}, t.loc()};
      continue;
    }
    // Grid patterns carry their own channels, so only note patterns are played here.
    if (auto it = patterns_.find(s); it != patterns_.end()) {
      if (it->second.grid) Fail(t.loc(), "'" + s + "' is a grid: it names its own channels, so a section plays it on a line of its own");
      ref = &it->second;
      ref_loc = t.loc();
      ref_times = 1;
      ref_transpose = 0;
      continue;
    }
    Fail(t.loc(), "unknown word '" + s + "': not a note, rest, duration, setting or pattern");
  }
  // At the line's end the waiting pattern plays, the last note takes the remembered duration and
  // ties close, so a tie never crosses into another line.
  flush_ref();
  Flush(channel, st, pending, -1);
  CloseTies(channel, st);
  return st.pos;
}


int64_t Compiler::PlayPattern(int channel, const PatternDef& pattern, int64_t at, int transpose,
                              int depth, const StreamState& outer) {
  // playing_ holds the patterns being expanded; finding one already there means it plays itself,
  // at any depth.
  if (!playing_.insert(pattern.name).second) Fail(pattern.loc, "pattern '" + pattern.name + "' plays itself");
  StreamState st;
  st.origin = st.pos = at;
  // A fresh state: no duration, the default velocity and gate, and origin at the pattern's start
  // so its bar lines count from there. Only swing and transposition come from outside.
  st.duration = -1;
  st.swing = outer.swing;
  st.swing_unit = outer.swing_unit;
  st.transpose = transpose;
  if (!pattern.header.empty()) Fail(pattern.header[0].loc(), "a note pattern takes nothing after its name (a grid: 'grid 1/16')");
  // The pattern's lines share one state, so each line goes on where the last one ended.
  for (const TokLine& line : pattern.lines) RunStream(channel, line, 0, st, depth);
  playing_.erase(pattern.name);
  // The length played, which RunStream adds to its position.
  return st.pos - at;
}

int64_t Compiler::PlayGrid(const PatternDef& grid, int64_t at, int transpose, const StreamState& defaults) {
  // The default step is division_ / 4 ticks. The header is "grid", then optionally a step duration
  // and "steps N".
  int64_t step = division_ / 4;
  int64_t steps = -1;
  for (size_t i = 1; i < grid.header.size(); ++i) {
    if (grid.header[i].s() == "steps" && i + 1 < grid.header.size()) {
      steps = Integer(grid.header[++i], 1, 4096, "a grid's steps");
    } else if (i == 1) {
      step = Duration(grid.header[i]);
    } else {
      Fail(grid.header[i].loc(), "expected 'pattern NAME grid STEP [steps N]'");
    }
  }
  // A division below 4 makes the default step 0 ticks.
  if (step <= 0) Fail(grid.header[0].loc(), "a grid step lasts at least one tick (at division " + std::to_string(division_) + ")");
  StreamState st = defaults;
  st.origin = st.pos = at;
  // Gate 100%, so a note fills its cells and held cells lengthen it with no gap.
  st.gate = {Gate::kPercent, 100.0};
  // Without a swing unit of its own, the grid swings on its step.
  if (st.swing_unit == 0) st.swing_unit = step;
  int64_t longest = 0;
  for (const TokLine& l : grid.lines) {
    Step(l[0].loc());
    size_t i = 0;
    // A settings line changes the state for the lanes below it.
    if (l[0].s() == "vel" || l[0].s() == "gate" || l[0].s() == "swing") {
      for (; i < l.size(); ++i) {
        if (!(l[i].s() == "vel" || l[i].s() == "gate" || l[i].s() == "swing")) Fail(l[i].loc(), "expected a setting: vel, gate or swing");
        ApplySetting(-1, l, i, st);
      }
      continue;
    }
    // A lane: CHANNEL[:NOTE] then its steps.
    std::string lane = l[0].s();
    int note = -1;
    if (const size_t colon = lane.find(':'); colon != std::string::npos) {
      if (!ParseNoteName(lane.substr(colon + 1), &note)) Fail(l[0].loc(), "not a note after the lane's ':' in '" + lane + "'");
      lane.resize(colon);
    }
    ChannelDef* channel = FindChannel(lane);
    if (channel == nullptr) Fail(l[0].loc(), "unknown channel '" + lane + "' for a grid lane");
    if (note < 0) note = channel->note;
    // Drum lanes keep their notes; other lanes follow the transposition.
    const int shift = channel->drums ? 0 : transpose;
    // The cells: characters when every word is made of step characters, else one word a step.
    bool chars = true;
    // Character mode applies when every word is made of step characters, so "x..x" is four cells.
    // Otherwise each word is one cell, as in "c4 . e4".
    for (size_t k = 1; k < l.size(); ++k)
      if (l[k].s().find_first_not_of(".xXo-_123456789|") != std::string::npos) chars = false;
    struct Cell {
      int note = -1;  // -1 rest, -2 hold
      int velocity = 0;
      bool tie = false;
      Loc loc;
    };
    std::vector<Cell> cells;
    for (size_t k = 1; k < l.size(); ++k) {
      const std::string& w = l[k].s();
      if (w == "|") continue;
      if (chars) {
        for (size_t c = 0; c < w.size(); ++c) {
          Loc loc{l[k].file, l[k].token.line, l[k].token.column + int(c)};
          const char ch = w[c];
          if (ch == '|') continue;
          Cell cell{-1, 0, false, loc};
          // Holds are -2 and rests -1. x plays the state's velocity, X adds kAccent up to 127, o
          // halves it, and a digit scales 1..9 onto 127: '9' gives 127 and '5' gives 71.
          if (ch == '-' || ch == '_') cell.note = -2;
          else if (ch == 'x') cell.note = note, cell.velocity = st.velocity;
          else if (ch == 'X') cell.note = note, cell.velocity = std::min(127, st.velocity + kAccent);
          else if (ch == 'o') cell.note = note, cell.velocity = std::max(1, st.velocity / 2);
          else if (ch >= '1' && ch <= '9') cell.note = note, cell.velocity = int(std::lround((ch - '0') * 127.0 / 9));
          cells.push_back(cell);
        }
        continue;
      }
      Cell cell{-1, 0, false, l[k].loc()};
      NoteSuffix suffix;
      int n = 0;
      if (w == ".") {
      } else if (w == "-" || w == "_") {
        cell.note = -2;
      } else if ((w[0] == 'x' || w[0] == 'X' || w[0] == 'o') && (w.size() == 1 || ParseSuffix(w.substr(1), &suffix))) {
        cell.note = note;
        int v = w[0] == 'X' ? std::min(127, st.velocity + kAccent) : w[0] == 'o' ? std::max(1, st.velocity / 2) : st.velocity;
        cell.velocity = SuffixVelocity(suffix, v);
      } else if (ParseNoteToken(w, &n, &suffix)) {
        cell.note = n;
        cell.velocity = SuffixVelocity(suffix, st.velocity);
      } else {
        Fail(l[k].loc(), "not a step: '" + w + "' (. x X o - a note, or a note with :VELOCITY ! ?)");
      }
      cells.push_back(cell);
    }
    // With steps given, a lane may be shorter but not longer.
    if (steps >= 0 && int64_t(cells.size()) > steps)
      Fail(l[0].loc(), "lane '" + l[0].s() + "' has " + std::to_string(cells.size()) + " steps in a grid of " + std::to_string(steps));
    longest = std::max<int64_t>(longest, int64_t(cells.size()));
    for (size_t k = 0; k < cells.size(); ++k) {
      Step(cells[k].loc);
      // A hold must follow a note or another hold; one after a rest or at the start has nothing to
      // hold.
      if (cells[k].note == -2 && (k == 0 || cells[k - 1].note == -1)) Fail(cells[k].loc, "a hold with no note before it");
      if (cells[k].note < 0) continue;
      // The note lasts its own cell plus each hold after it: "x--." makes one note of three steps.
      size_t held = 1;
      while (k + held < cells.size() && cells[k + held].note == -2) ++held;
      // Each note is played on a copy of the state at its own step, so lanes never move one
      // another's positions.
      StreamState lane_state = st;
      lane_state.pos = at + int64_t(k) * step;
      lane_state.transpose = shift;
      Pending pending{true, false, false, {cells[k].note}, {cells[k].velocity}, cells[k].loc};
      Flush(channel->index, lane_state, pending, int64_t(held) * step);
      CloseTies(channel->index, lane_state);
    }
  }
  // The grid lasts its declared steps, or the longest lane, times the step.
  return (steps >= 0 ? steps : longest) * step;
}

int64_t Compiler::Position(const TokLine& l, size_t& i, const char* word, int64_t fallback) {
  // When WORD and a duration follow i, i moves onto the duration; without WORD, fallback is
  // returned and i stays.
  if (i + 1 < l.size() && l[i + 1].s() == word) {
    if (i + 2 >= l.size()) Fail(l[i + 1].loc(), std::string("a duration after '") + word + "'");
    i += 2;
    return Duration(l[i]);
  }
  return fallback;
}

// A derived section takes its base's lines, recursively. A `drop` removes the base lines with a
// key; the first own line with a key replaces all base lines with that key, and later own lines
// with the same key are added beside it.
std::vector<TokLine> Compiler::SectionLines(const SectionDef& section, int depth) {
  // Without `from`, the section's own lines are used as they are.
  if (section.from.empty()) return section.lines;
  // At most 32 levels of `from`.
  if (depth > 32) Fail(section.loc, "sections derive from one another in a circle");
  auto it = sections_.find(section.from);
  if (it == sections_.end()) Fail(section.from_loc, "unknown section '" + section.from + "'");
  std::vector<TokLine> lines = SectionLines(it->second, depth + 1);
  // A line's key: its first word, or for ramps and sets the channel and controller.
  auto key = [](const TokLine& l) {
    // ramp and set lines are keyed by channel and controller, so "ramp bass pan" replaces only
    // that ramp.
    if ((l[0].s() == "ramp" || l[0].s() == "set") && l.size() >= 3) return l[0].s() + " " + l[1].s() + " " + l[2].s();
    return l[0].s();
  };
  std::set<std::string> replaced;
  for (const TokLine& own : section.lines) {
    if (own[0].s() == "drop") {
      if (own.size() != 2) Fail(own[0].loc(), "expected 'drop CHANNEL' or 'drop GRID'");
      const size_t before = lines.size();
      std::erase_if(lines, [&](const TokLine& l) { return key(l) == own[1].s(); });
      if (lines.size() == before) Fail(own[1].loc(), "section '" + section.from + "' has no line for '" + own[1].s() + "'");
      continue;
    }
    const std::string k = key(own);
    if (replaced.insert(k).second) std::erase_if(lines, [&](const TokLine& l) { return key(l) == k; });
    lines.push_back(own);
  }
  return lines;
}

void Compiler::PlaySection(const SectionDef& section, int transpose) {
  // Four passes over the lines. Time, tempo and swing come first, since the bar and the base state
  // depend on them. Then come channel and grid lines, which give the length, then ramps and sets
  // over that length, then a tempo ramp.
  const std::vector<TokLine> lines = SectionLines(section, 0);
  // Tempo and time come first: the bar's length depends on the time signature.
  int64_t start = 0;
  for (const auto& ch : out_) (void)ch;
  // Sections follow one another: each starts where the last one ended.
  start = section_start_;
  StreamState base;
  base.origin = base.pos = start;
  base.swing = swing_;
  base.swing_unit = swing_unit_;
  std::optional<std::pair<uint32_t, Loc>> tempo_to;
  uint32_t tempo_from = current_tempo_;
  for (const TokLine& l : lines) {
    const std::string& w = l[0].s();
    if (w == "time") {
      if (l.size() != 2) Fail(l[0].loc(), "expected 'time N/D'");
      TimeSignature(l[1], &numerator_, &denominator_);
      CheckBar(numerator_, denominator_, l[1].loc());
      // The new signature stays in force for later sections, since numerator_ is shared.
      AddGlobal(start, 0, numerator_, denominator_, l[1].loc());
    } else if (w == "tempo") {
      if (l.size() != 2 && !(l.size() == 4 && l[2].s() == "->")) Fail(l[0].loc(), "expected 'tempo BPM' or 'tempo BPM -> BPM'");
      // A tempo line sets the section's opening tempo at its start; with "->" it also sets the
      // tempo a ramp reaches.
      tempo_from = Tempo(l[1]);
      AddGlobal(start, tempo_from, 0, 0, l[1].loc());
      current_tempo_ = tempo_from;
      if (l.size() == 4) tempo_to = {Tempo(l[3]), l[3].loc()};
    } else if (w == "swing") {
      // Section swing changes only base, the state each line of this section starts from.
      size_t i = 0;
      ApplySetting(-1, l, i, base);
      if (i + 1 != l.size()) Fail(l[i + 1].loc(), "expected 'swing PERCENT [NOTE VALUE]'");
    }
  }
  const int64_t bar = BarTicks();
  int64_t length = section.bars > 0 ? section.bars * bar : 0;
  // With bars, a line longer than the section fails; without bars, the length grows to the longest
  // line.
  auto fits = [&](int64_t end, const Tok& t) {
    if (section.bars > 0 && end - start > length)
      Fail(t.loc(), "'" + t.s() + "' runs " + std::to_string(end - start) + " ticks, past the section's " +
                        std::to_string(section.bars) + " bars (" + std::to_string(length) + " ticks)");
    if (section.bars <= 0) length = std::max(length, end - start);
  };
  for (const TokLine& l : lines) {
    const std::string& w = l[0].s();
    Step(l[0].loc());
    if (l[0].token.quoted) Fail(l[0].loc(), "a section line starts with a channel, a grid or a setting");
    // Handled in the other passes.
    if (w == "time" || w == "tempo" || w == "swing" || w == "ramp" || w == "set") continue;
    if (w == "drop") Fail(l[0].loc(), "'drop' belongs to a section made 'from' another");
    if (ChannelDef* c = FindChannel(w)) {
      StreamState st = base;
      // Each channel line starts from base at the section's start, so lines play side by side, not
      // one after another.
      st.transpose = c->drums ? 0 : transpose;
      fits(RunStream(c->index, l, 1, st, 0), l[0]);
      continue;
    }
    auto it = patterns_.find(w);
    if (it == patterns_.end()) Fail(l[0].loc(), "unknown channel or grid '" + w + "'");
    if (!it->second.grid) Fail(l[0].loc(), "'" + w + "' is a note pattern: play it on a channel's line ('bass " + w + "')");
    int64_t times = 1;
    int shift = 0;
    for (size_t i = 1; i < l.size(); ++i) {
      // xN repeats the grid, and +N/-N adds to the section's transposition.
      const std::string& m = l[i].s();
      if (m.size() > 1 && m[0] == 'x')
        times = Integer(Tok{Token{m.substr(1), false, l[i].token.line, l[i].token.column + 1}, l[i].file}, 1, 10000, "a repeat count");
      else if (m[0] == '+' || m[0] == '-') shift = int(Integer(l[i], -127, 127, "a transposition"));
      else Fail(l[i].loc(), "after a grid: xN (repeats) or +N/-N (semitones)");
    }
    int64_t at = start;
    for (int64_t k = 0; k < times; ++k) {
      Step(l[0].loc());
      at += PlayGrid(it->second, at, transpose + shift, base);
      if (at >= int64_t(tune::kNoTick)) Fail(l[0].loc(), "the tune runs past tick 4,294,967,294");
    }
    fits(at, l[0]);
  }
  // Without bars, the length rounds up to whole bars: 400 ticks in 384-tick bars gives 768. A
  // section with nothing in it lasts one bar.
  if (section.bars <= 0) length = (length + bar - 1) / bar * bar;
  if (length == 0) length = bar;
  // Ramps and single controller values, now that the section's length is known.
  for (const TokLine& l : lines) {
    const std::string& w = l[0].s();
    if (w != "ramp" && w != "set") continue;
    const bool ramp = w == "ramp";
    const char* form = ramp ? "ramp CHANNEL CONTROLLER FROM -> TO [over DURATION] [at POSITION]"
                            : "set CHANNEL CONTROLLER VALUE [at POSITION]";
    if (l.size() < (ramp ? 6u : 4u) || (ramp && l[4].s() != "->")) Fail(l[0].loc(), std::string("expected '") + form + "'");
    ChannelDef* c = FindChannel(l[1].s());
    if (c == nullptr) Fail(l[1].loc(), "unknown channel '" + l[1].s() + "'");
    // "bend" takes bend values through ParseBend; anything else must name a controller.
    const bool bend = l[2].s() == "bend";
    const int controller = bend ? -1 : ControllerIndex(l[2].s());
    if (!bend && controller < 0) Fail(l[2].loc(), "unknown controller '" + l[2].s() + "'");
    auto value = [&](const Tok& t) {
      if (!bend) return int(Integer(t, 0, 127, "a controller value"));
      int v = 0;
      std::string why;
      if (!ParseBend(t.s(), &v, &why)) Fail(t.loc(), why);
      return v;
    };
    const int from = value(l[3]);
    const int to = ramp ? value(l[5]) : from;
    size_t i = ramp ? 5 : 3;
    // over defaults to the section's length and at to its start; up to two options follow, in
    // either order.
    int64_t over = length, at = 0;
    for (int pass = 0; pass < 2 && i + 1 < l.size(); ++pass) {
      if (ramp && l[i + 1].s() == "over") over = Position(l, i, "over", over);
      else if (l[i + 1].s() == "at") at = Position(l, i, "at", at);
      else Fail(l[i + 1].loc(), std::string("expected '") + form + "'");
    }
    if (i + 1 != l.size()) Fail(l[i + 1].loc(), std::string("expected '") + form + "'");
    // Durations are below 2^40 ticks, so these sums cannot overflow; the ramp's end must lie
    // within the tune, and each of its steps counts against the budget, changed value or not.
    if (start + at + (ramp ? over : 0) >= int64_t(tune::kNoTick))
      Fail(l[0].loc(), std::string("the ") + w + " runs past tick 4,294,967,294");
    // One step per division_ / 4 ticks, at least one: a 384-tick ramp at division 96 takes 16
    // steps, one every 24 ticks, giving 17 values with both ends. A set has 0 steps and one value
    // at its position.
    const int64_t steps = ramp ? std::max<int64_t>(1, over / std::max<int64_t>(1, division_ / 4)) : 0;
    int last = -1;
    for (int64_t k = 0; k <= steps; ++k) {
      Step(l[0].loc());
      const int64_t tick = start + at + (steps == 0 ? 0 : over * k / steps);
      // Linear from `from` to `to`, rounded.
      const int v = int(std::lround(from + double(to - from) * (steps == 0 ? 0.0 : double(k) / double(steps))));
      // A value equal to the last one is skipped, though its step still counted.
      if (v == last) continue;
      last = v;
      if (bend) Count(l[0].loc());
      if (bend) out_[size_t(c->index)].bends.push_back({Tick(tick, l[0].loc()), uint8_t(v & 127), uint8_t(v >> 7), {}, l[0].loc()});
      else AddController(c->index, controller, tick, v, l[0].loc());
    }
  }
  if (tempo_to) {
    // A tempo ramp: one tempo a beat, reaching the last one on the section's last beat.
    const int64_t beats = length / division_;
    // One tempo a beat from beat 1 on, since beat 0 got the opening tempo above. The values are
    // interpolated in beats a minute: four beats from 120 to 60 BPM give 100, 80 and 60 at beats
    // 1, 2 and 3.
    for (int64_t k = 1; k < beats; ++k) {
      const double f = double(k) / double(beats - 1);
      const auto t = uint32_t(std::llround(60e6 / (60e6 / tempo_from + (60e6 / tempo_to->first - 60e6 / tempo_from) * f)));
      AddGlobal(start + k * division_, t, 0, 0, tempo_to->second);
    }
    current_tempo_ = tempo_to->first;
  }
  // The next section starts after this one's whole length, its bars included even when its lines
  // end earlier.
  section_start_ = start + length;
  if (section_start_ >= int64_t(tune::kNoTick)) Fail(section.loc, "the song runs past tick 4,294,967,294");
}

// ---------------------------------------------------------------------------------------------
// The block

int Compiler::ProgramOf(const std::string& patch, const Loc& loc) {
  // With a programs list, the numbers are fixed by it and any other patch fails; without one,
  // patches are numbered in the order Build meets them, 128 at most.
  if (auto it = program_numbers_.find(patch); it != program_numbers_.end()) return it->second;
  if (!program_list_.empty()) Fail(loc, "patch '" + patch + "' is not in the 'programs' list");
  ResolvePatch(patch, loc);
  if (program_names_.size() >= 128) Fail(loc, "more than 128 patches in one tune");
  program_numbers_[patch] = int(program_names_.size());
  program_names_.push_back(patch);
  return program_numbers_[patch];
}

tune::PatchRecord Compiler::RecordOf(const PatchDef& patch) {
  tune::PatchRecord r;
  // The first kPatchParams slots are the record's parameter bytes.
  std::copy(patch.slots.begin(), patch.slots.begin() + synth::kPatchParams, r.params.begin());
  r.modulations = patch.mods;
  // An extended slot is stored only when it differs from its default, as a modulation entry with
  // source kSrcSet, its value as the amount and the slot as the destination.
  for (int s = synth::kPatchParams; s < synth::kParamSlots; ++s)
    if (patch.slots[size_t(s)] != synth::kExtendedDefault[s - synth::kPatchParams])
      r.modulations.push_back({synth::kSrcSet, patch.slots[size_t(s)], uint8_t(s)});
  if (r.modulations.size() > 255) Fail(patch.loc, "patch '" + patch.name + "' has more than 255 entries");
  return r;
}

int Compiler::MidiPatch(const Tok& name, Compiled* out) {
  auto& names = out->midi_patch_names;
  // A patch named by several midi lines is recorded once; the index is its place in midi_patches.
  if (auto it = std::find(names.begin(), names.end(), name.s()); it != names.end()) return int(it - names.begin());
  out->midi_patches.push_back(RecordOf(ResolvePatch(name.s(), name.loc())));
  names.push_back(name.s());
  return int(names.size() - 1);
}

// midi PROGRAM PATCH | midi default PATCH | midi drum KEY PATCH [NOTE] [LEVEL%]
// | midi controller CC CONTROLLER [INITIAL] | midi controller CC off
void Compiler::MidiLine(const TokLine& l, Compiled* out) {
  // Called twice per line: with out null while reading, to check the line early, and with out once
  // every patch is defined, to map it.
  const char* const kForms =
      "midi PROGRAM PATCH', 'midi default PATCH', 'midi drum KEY PATCH [NOTE] [LEVEL%]' or "
      "'midi controller CC CONTROLLER [INITIAL]";
  // Points at word `at`, or at the last word when the line is shorter.
  auto form = [&](size_t at) { Fail(l[std::min(at, l.size() - 1)].loc(), std::string("expected '") + kForms + "'"); };
  if (l.size() < 3) form(l.size());
  const std::string& what = l[1].s();
  // A drum mapping fills that key's entry and marks the kit as in use.
  if (what == "drum") {
    if (l.size() < 4 || l.size() > 6) form(l.size() < 4 ? l.size() : 6);
    const int key = int(Integer(l[2], 0, 127, "a drum key"));
    Compiled::MidiDrum drum;
    drum.note = key;
    // After the patch, a level in percent may come anywhere, but a note only as the first option;
    // the note defaults to the key.
    for (size_t i = 4; i < l.size(); ++i) {
      double number = 0;
      std::string unit;
      if (ParseNumber(l[i].s(), &number, &unit) && unit == "%") {
        if (number < 1 || number > 400) Fail(l[i].loc(), "a drum level is 1% .. 400% of the velocity, not " + l[i].s());
        drum.level = int(std::lround(number));
      } else if (i == 4 && ParseNoteName(l[i].s(), &drum.note)) {
      } else {
        Fail(l[i].loc(), "expected a note (C2, n36) or a level (80%), not '" + l[i].s() + "'");
      }
    }
    if (!out) return;
    drum.patch = MidiPatch(l[3], out);
    out->midi_drums[size_t(key)] = drum;
    out->midi_kit = true;
  } else if (what == "controller") {
    if (l.size() < 4 || l.size() > 5) form(l.size() < 4 ? l.size() : 5);
    const int cc = int(Integer(l[2], 0, 127, "a MIDI controller"));
    // These the import reads itself.
    static const int kOwn[] = {0, 6, 32, 38, 64, 96, 97, 98, 99, 100, 101, 120, 121, 123};
    if (std::find(std::begin(kOwn), std::end(kOwn), cc) != std::end(kOwn))
      Fail(l[2].loc(), "MIDI controller " + l[2].s() + " is read by the import itself (bank select, sustain, the bend range and the resets)");
    Compiled::MidiController c;
    c.set = true;
    if (l[3].s() == "off") {
      if (l.size() != 4) form(4);
    } else {
      c.ours = ControllerIndex(l[3].s());
      if (c.ours < 0) Fail(l[3].loc(), "unknown controller '" + l[3].s() + "' (modulation .. volume, 1..7, or off)");
      if (l.size() == 5) c.initial = int(Integer(l[4], 0, 127, "a controller value"));
    }
    if (out) out->midi_controllers[size_t(cc)] = c;
  } else {
    if (l.size() != 3) form(3);
    // "default" is marked by 128, one past the last MIDI program.
    const int program = what == "default" ? 128 : int(Integer(l[1], 0, 127, "a MIDI program"));
    if (!out) return;
    const int index = MidiPatch(l[2], out);
    (program == 128 ? out->midi_default : out->midi_programs[size_t(program)]) = index;
  }
}

// Reads every source, fixes program numbers from a programs list and resolves every patch. It then
// puts the opening tempo and signature and each channel's patch at tick 0, plays the song's
// sections, maps the midi lines, and builds the block.
void Compiler::Run(const std::string& name, const std::string& text, const std::optional<FileId>& id,
                   Compiled* out) {
  // The main source is put in the include chain, so a file that includes it back is a cycle.
  if (id) {
    included_.insert(*id);
    reading_.push_back({*id, name});
    read_paths_.push_back(name);
  }
  ReadFile(name, text, 0);
  reading_.clear();
  out->files = read_paths_;
  for (const ChannelDef& c : channels_)
    if (!c.name.empty()) out->channels[size_t(c.index)] = {c.name, c.drums};
  // Sections start from the top-level tempo.
  current_tempo_ = tempo_;
  // The programs list numbers patches in its own order.
  for (const Tok& t : program_list_) {
    ResolvePatch(t.s(), t.loc());
    if (program_numbers_.count(t.s())) Fail(t.loc(), "patch '" + t.s() + "' is listed twice");
    if (program_names_.size() >= 128) Fail(t.loc(), "more than 128 patches in one tune");
    program_numbers_[t.s()] = int(program_names_.size());
    program_names_.push_back(t.s());
  }
  for (auto& [n, patch] : patches_) ResolvePatch(n, patch.loc);  // every patch must make sense
  // The opening global event carries the top-level tempo and signature; its location is the tempo
  // line, or the start of the main file.
  AddGlobal(0, tempo_, numerator_, denominator_, tempo_loc_.file ? tempo_loc_ : first_loc_);
  for (ChannelDef& c : channels_)
    if (!c.patch.empty()) {
      ResolvePatch(c.patch, c.loc);
      // A channel's patch becomes a program change at tick 0.
      out_[size_t(c.index)].programs.push_back({0, 0, 0, c.patch, c.loc});
    }
  // The song: section names with repeats (xN) and transpositions (+N, -N); without a song, every
  // section once in the order written.
  struct Play {
    const SectionDef* section;
    int64_t times;
    int transpose;
    Loc loc;
  };
  std::vector<Play> plays;
  // Modifiers apply to the section just named: "verse x2 chorus +2" plays verse twice and chorus
  // two semitones up.
  for (const TokLine& l : song_)
    for (const Tok& t : l) {
      const std::string& s = t.s();
      if (!plays.empty() && s.size() > 1 && s[0] == 'x' && std::isdigit(static_cast<unsigned char>(s[1]))) {
        plays.back().times = Integer(Tok{Token{s.substr(1), false, t.token.line, t.token.column + 1}, t.file}, 1, 10000, "a repeat count");
      } else if (!plays.empty() && (s[0] == '+' || s[0] == '-')) {
        plays.back().transpose = int(Integer(t, -127, 127, "a transposition"));
      } else if (auto it = sections_.find(s); it != sections_.end()) {
        plays.push_back({&it->second, 1, 0, t.loc()});
      } else {
        Fail(t.loc(), "unknown section '" + s + "'");
      }
    }
  if (song_.empty())
    for (const std::string& s : section_order_) plays.push_back({&sections_[s], 1, 0, sections_[s].loc});
  for (const Play& play : plays)
    for (int64_t k = 0; k < play.times; ++k) {
      Step(play.loc);
      PlaySection(*play.section, play.transpose);
    }
  // Each mapping field is reset before the lines are applied, so a reused Compiled keeps nothing
  // from an earlier compile.
  out->midi_patches.clear();
  out->midi_patch_names.clear();
  out->midi_programs.fill(-1);
  out->midi_default = -1;
  out->midi_drums.fill({});
  out->midi_kit = false;
  out->midi_controllers = Compiled::DefaultMidiControllers();
  for (const TokLine& l : midi_lines_) MidiLine(l, out);  // a later line for the same number wins
  Build(out);
}

void Compiler::Build(Compiled* out) {
  tune::Tune& t = out->tune;
  // out->tune is reset as a whole and then filled from the compiler's state.
  t = tune::Tune();
  t.tick_division = division_;
  // Global events: those of one tick merge, later words winning; each carries the tempo and time
  // signature in force.
  std::stable_sort(globals_out_.begin(), globals_out_.end(), [](const GlobalOut& a, const GlobalOut& b) { return a.tick < b.tick; });
  uint32_t tempo = tempo_;
  int num = numerator_, den = denominator_;
  std::vector<Loc> global_locs;
  // Merging also updates the carried tempo and signature, so later events carry the merged values.
  for (const GlobalOut& g : globals_out_) {
    if (!t.globals.empty() && t.globals.back().tick == g.tick) {
      if (g.tempo) t.globals.back().tempo = tempo = g.tempo;
      if (g.numerator) t.globals.back().numerator = uint8_t(num = g.numerator), t.globals.back().denominator = uint8_t(den = g.denominator);
      continue;
    }
    if (g.tempo) tempo = g.tempo;
    if (g.numerator) num = g.numerator, den = g.denominator;
    t.globals.push_back({g.tick, tempo, uint8_t(num), uint8_t(den), 8});
    global_locs.push_back(g.loc);
  }
  if (!t.globals.empty()) {
    // The first event carries the tune's opening signature, whatever sections said later.
  }
  locs_.clear();
  for (int c = 0; c < tune::kChannelCount; ++c) {
    ChannelOut& o = out_[size_t(c)];
    tune::ChannelEvents& ch = t.channels[size_t(c)];
    // A channel without notes has all its events left out, as the writer cannot store them. The
    // warning is given for a declared channel or one with program changes; an undeclared channel
    // with only controllers or bends is dropped without one.
    if (o.notes.empty()) {
      const bool other = !o.programs.empty() || !o.bends.empty() ||
                         std::any_of(o.controllers.begin(), o.controllers.end(), [](auto& v) { return !v.empty(); });
      if (other && !(channels_[size_t(c)].name.empty() && o.programs.empty()))
        warnings_.push_back({*(channels_[size_t(c)].loc.file ? channels_[size_t(c)].loc.file : first_loc_.file),
                             channels_[size_t(c)].loc.line, channels_[size_t(c)].loc.column,
                             "channel " + std::to_string(c + 1) + " plays no note: its program and controller events are left out"});
      continue;
    }
    // Each note becomes a start and a release. Ordering by tick, then releases before starts, then
    // creation order, lets a note ending at tick 96 release before one starting at 96, so a pitch
    // repeated there sounds again.
    struct Edge {
      uint32_t tick;
      int kind;  // 0 release, 1 start: a note ending on a tick makes way for one starting there
      uint64_t seq;
      uint8_t note, velocity;
      Loc loc;
    };
    std::vector<Edge> edges;
    for (const NoteOut& n : o.notes) {
      edges.push_back({n.on, 1, n.seq, n.note, n.velocity, n.loc});
      edges.push_back({n.off, 0, n.seq, n.note, 0, n.loc});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
      return a.tick != b.tick ? a.tick < b.tick : a.kind != b.kind ? a.kind < b.kind : a.seq < b.seq;
    });
    for (const Edge& e : edges) {
      ch.notes.push_back({e.tick, e.note, e.velocity});
      // Locations are kept in list order, so an event index from the checker maps back to its
      // source.
      locs_[{c, int(tune::ListKind::kNotes), 0}].push_back(e.loc);
    }
    // Stable: events of one tick keep the order they were made in.
    auto by_tick = [](const ValueOut& a, const ValueOut& b) { return a.tick < b.tick; };
    std::stable_sort(o.programs.begin(), o.programs.end(), by_tick);
    for (const ValueOut& v : o.programs) {
      ch.programs.push_back({v.tick, uint8_t(ProgramOf(v.patch, v.loc))});
      locs_[{c, int(tune::ListKind::kPrograms), 0}].push_back(v.loc);
    }
    std::stable_sort(o.bends.begin(), o.bends.end(), by_tick);
    for (const ValueOut& v : o.bends) {
      ch.pitch_bends.push_back({v.tick, v.first, v.second});
      locs_[{c, int(tune::ListKind::kPitchBends), 0}].push_back(v.loc);
    }
    for (int k = 0; k < tune::kControllerCount; ++k) {
      std::stable_sort(o.controllers[size_t(k)].begin(), o.controllers[size_t(k)].end(), by_tick);
      for (const ValueOut& v : o.controllers[size_t(k)]) {
        ch.controllers[size_t(k)].push_back({v.tick, v.first});
        locs_[{c, int(tune::ListKind::kControllers), k + 1}].push_back(v.loc);
      }
    }
  }
  // Global events are keyed under channel 0.
  locs_[{0, int(tune::ListKind::kGlobal), 0}] = global_locs;
  // Global parameters by name; bytes 22..24 are stored only when one of them is set.
  std::array<uint8_t, synth::kGlobalSlots> gp{};
  std::array<bool, synth::kGlobalSlots> set{};
  // A later line for the same slot overwrites an earlier one; a note value goes to the parameter's
  // sync slot.
  for (const TokLine& l : globals_) {
    if (l.size() != 2) Fail(l[0].loc(), "expected 'PARAMETER VALUE'");
    synth::ParamInfo scratch;
    const synth::ParamInfo* info = SlotParam(l[0].s(), &scratch, synth::kGlobalSlots);
    if (info == nullptr) Fail(l[0].loc(), "unknown global parameter '" + l[0].s() + "'");
    int sync = -1;
    const int byte = PatchValue(*info, l[1], &sync);
    const int slot = sync >= 0 ? info->sync_slot : info->slot;
    gp[size_t(slot)] = uint8_t(sync >= 0 ? sync : byte);
    set[size_t(slot)] = true;
  }
  const bool extended = std::any_of(gp.begin() + tune::kGlobalParamCount, gp.end(), [](uint8_t b) { return b != 0; });
  t.global_params.assign(gp.begin(), gp.begin() + (extended ? synth::kGlobalSlots : tune::kGlobalParamCount));
  // Patches in program order: the record's bytes, its modulations, then a set entry for each
  // extended slot away from its default.
  for (size_t i = 0; i < program_names_.size(); ++i) t.patches.push_back(RecordOf(patches_.at(program_names_[i])));
  // Texts keep the numbers AddText gave them, their places in texts_.
  t.texts = texts_;
  // Warnings only; nothing here stops the block.
  CheckSyllables(t);
  if (length_ >= 0) t.length_ticks = uint32_t(length_);
  std::string why;
  // The writer's own checks, such as an event lying more than a delta after the previous one, come
  // back as one failure at the start of the main file.
  if (!tune::WriteBlock(t, &out->block, &why)) Fail(first_loc_, "cannot lay the tune out: " + why);
  if (out->block.size() > tune::kMaxBlockBytes)
    Fail(first_loc_, "the block would take " + std::to_string(out->block.size()) +
                         " bytes, more than the 64 MiB a tune block may take");
  // The finished block is checked against the format's rules, and the first finding, if any, ends
  // the compile with a source location.
  const auto findings = tune::CheckBlock(out->block.data(), out->block.size(), {.read_without_length = true});
  if (!findings.empty()) Refuse(findings, t);
  out->warnings = warnings_;
  // Patch warnings have no line.
  for (const std::string& w : PatchWarnings(t)) out->warnings.push_back({*first_loc_.file, 0, 0, w});
}

void Compiler::Refuse(const std::vector<tune::Finding>& findings, const tune::Tune& t) {
  // Only the first finding is reported.
  const tune::Finding& f = findings.front();
  Loc at = first_loc_;
  // Uses the location recorded for that event when there is one; otherwise `at` stays at the main
  // file's start.
  auto from_list = [&](int channel, tune::ListKind kind, int controller, int64_t event) {
    auto it = locs_.find({channel, int(kind), controller});
    if (it != locs_.end() && event >= 0 && size_t(event) < it->second.size() && it->second[size_t(event)].file)
      at = it->second[size_t(event)];
  };
  // A finding on a list event maps back through locs_. Findings number channels from 1, while the
  // keys count from 0.
  if (f.list != tune::ListKind::kNone && f.event >= 0) {
    from_list(f.list == tune::ListKind::kGlobal ? 0 : f.channel - 1, f.list, f.controller, f.event);
  } else if (f.moment >= 0) {
    // A moment: the ticks on which some list has an event, in order; name the first event there.
    std::map<uint32_t, Loc> first;
    // For a moment, the distinct note ticks of every channel are put in order, each with the
    // location of the first note found at that tick; the moment number picks one, clipped to the
    // last.
    for (int c = 0; c < tune::kChannelCount; ++c)
      for (size_t k = 0; k < t.channels[size_t(c)].notes.size(); ++k) {
        const auto& v = locs_[{c, int(tune::ListKind::kNotes), 0}];
        first.emplace(t.channels[size_t(c)].notes[k].tick, v[k]);
      }
    if (!first.empty()) {
      auto it = first.begin();
      std::advance(it, std::min<int64_t>(f.moment, int64_t(first.size()) - 1));
      at = it->second;
    }
  }
  Fail(at, "the block would break a rule of the format: " + tune::FormatFinding(f));
}

}  // namespace

namespace {

bool Compile(const std::string& name, const std::string& text, const std::optional<FileId>& id,
             const CompileOptions& options, Compiled* out, Diagnostic* error) {
  auto compiler = std::make_unique<Compiler>(options);
  try {
    // Any Failure thrown while reading, playing or building ends here as the Diagnostic; a
    // location without a file takes the name given.
    compiler->Run(name, text, id, out);
  } catch (const Failure& f) {
    *error = {f.loc.file ? *f.loc.file : name, f.loc.line, f.loc.column, f.message};
    return false;
  }
  return true;
}

}  // namespace

bool CompileText(const std::string& name, const std::string& text, const CompileOptions& options,
                 Compiled* out, Diagnostic* error) {
  // The text stands for the file `name`: when that file exists, it is the one an include
  // reaching it again would name.
  std::optional<FileId> id;
  // When `name` names an existing file, its id is registered, so an include that reaches that file
  // again is a cycle rather than a second read.
  if (FileId file; IdentifyFile(name, &file)) id = file;
  return Compile(name, text, id, options, out, error);
}

bool CompileFile(const std::string& path, const CompileOptions& options, Compiled* out, Diagnostic* error) {
  std::string text, why;
  FileId id;
  // A source that cannot be read has no line to point at.
  if (!ReadSourceFile(path, &text, &id, &why)) {
    *error = {path, 0, 0, "cannot read the source: " + why, true};
    return false;
  }
  return Compile(path, text, id, options, out, error);
}

}  // namespace rn::tunesrc
