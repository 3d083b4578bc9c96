// Seed material for the fuzz targets (seeds.h).
#include "seeds.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tunesrc/source.h"

namespace rn::fuzz {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes into `text`. Returns false, leaving `text` untouched, only when
// the file cannot be opened.
bool ReadWhole(const fs::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

// The quoted name of a line `include "NAME"` (spaces and a comment may surround it), or "".
std::string IncludedName(const std::string& line) {
  // The first non-blank word must begin with the seven letters "include", and at least one blank
  // must come before the opening quote. So `includes "x"` and `include"x"` give "", while `
  // include "drums" # note` gives `drums`.
  const size_t word = line.find_first_not_of(" \t");
  if (word == std::string::npos || line.compare(word, 7, "include") != 0) return "";
  const size_t open = line.find_first_not_of(" \t", word + 7);
  if (open == std::string::npos || open == word + 7 || line[open] != '"') return "";
  const size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return "";
  return line.substr(open + 1, close - open - 1);
}

// `text` (of a file in `dir`) with each include line replaced by the included file's flattened
// text, a file already taken in `seen` giving nothing, as in the compiler.
std::string Flatten(const std::string& text, const fs::path& dir, const fs::path& tunes_dir, std::set<fs::path>* seen) {
  // getline drops each newline and the loop adds one back, so even a last line that had none ends
  // in "\n" in the output.
  std::istringstream lines(text);
  std::string line, out;
  while (std::getline(lines, line)) {
    const std::string name = IncludedName(line);
    fs::path found;
    // An include is looked for next to the including file first, then in `tunes_dir`. The first
    // regular file found wins.
    if (!name.empty())
      for (const fs::path& candidate : {dir / name, tunes_dir / name})
        if (fs::is_regular_file(candidate)) {
          // Canonical paths make different spellings of one file a single key in `seen`.
          found = fs::weakly_canonical(candidate);
          break;
        }
    if (found.empty()) {  // not an include, or one left as it is: the fuzzed compiler refuses it
      out += line + "\n";
      continue;
    }
    // A file already flattened adds nothing. This also stops the recursion when files include each
    // other or themselves.
    if (!seen->insert(found).second) continue;
    std::string included;
    if (!ReadWhole(found, &included)) continue;
    // The include line is kept, with its leading blanks removed and "# " in front, ahead of the
    // included text. Nested includes then resolve from the included file's own directory.
    out += "# " + line.substr(line.find_first_not_of(" \t")) + "\n";
    out += Flatten(included, found.parent_path(), tunes_dir, seen);
  }
  return out;
}

// Uses a fresh `seen` for each top file, so each seed holds every included file once. An
// unreadable file gives "".
std::string FlattenFile(const fs::path& path, const fs::path& tunes_dir) {
  std::string text;
  if (!ReadWhole(path, &text)) return "";
  std::set<fs::path> seen;
  return Flatten(text, path.parent_path(), tunes_dir, &seen);
}

// The complete small tune of docs/tune-source.md (its indented lines under that heading).
std::string DocumentedExample(const fs::path& doc) {
  // A line starting "## " sets `inside` to true only for that exact heading, and to false at any
  // other. A "### " line does not match "## " and is kept. Kept lines lose their first four
  // characters, so "    x" becomes "x" and shorter lines become empty.
  std::string text, line, out;
  if (!ReadWhole(doc, &text)) return "";
  std::istringstream lines(text);
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## A complete small tune";
    else if (inside) out += (line.size() >= 4 ? line.substr(4) : std::string()) + "\n";
  }
  return out;
}

// Looks only at tune1.rtune to tune9.rtune, in that order, and keeps those that exist as regular
// files.
std::vector<fs::path> Tunes(const fs::path& tunes_dir) {
  std::vector<fs::path> tunes;
  for (int n = 1; n <= 9; ++n) {
    const fs::path p = tunes_dir / ("tune" + std::to_string(n) + ".rtune");
    if (fs::is_regular_file(p)) tunes.push_back(p);
  }
  return tunes;
}

// A Standard MIDI File, chunk by chunk.
class Smf {
 public:
  Smf(int format, int tracks, int division) {
    Chunk("MThd", {uint8_t(format >> 8), uint8_t(format), uint8_t(tracks >> 8), uint8_t(tracks),
                   uint8_t(division >> 8), uint8_t(division)});
  }
  // Appends four characters of `kind`, the body length as four big-endian bytes, then the body. A
  // 6-byte body gets 00 00 00 06.
  void Chunk(const char* kind, const std::vector<uint8_t>& body) {
    bytes_.insert(bytes_.end(), kind, kind + 4);
    const uint32_t n = uint32_t(body.size());
    bytes_.insert(bytes_.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    bytes_.insert(bytes_.end(), body.begin(), body.end());
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The events of one track: each a delta time then its bytes.
class Track {
 public:
  // Writes the event bytes exactly as given, with no status check, so running status can be
  // written.
  Track& At(uint32_t delta, std::initializer_list<uint8_t> event) {
    Vlq(delta);
    body_.insert(body_.end(), event);
    return *this;
  }
  Track& Meta(uint32_t delta, uint8_t type, const std::string& data) {
    Vlq(delta);
    body_.push_back(0xFF);
    body_.push_back(type);
    Vlq(uint32_t(data.size()));
    body_.insert(body_.end(), data.begin(), data.end());
    return *this;
  }
  // The tempo's low three bytes, high byte first: 500000 is 0x07A120, giving 07 A1 20.
  Track& Tempo(uint32_t delta, uint32_t us) {
    return Meta(delta, 0x51, std::string{char(us >> 16), char(us >> 8), char(us)});
  }
  std::vector<uint8_t> End() {
    Meta(0, 0x2F, "");
    return body_;
  }

 private:
  // Splits `v` into 7-bit groups, lowest first, then emits them highest first with 0x80 set on all
  // but the last. 180 gives 0x81 0x34, and 0 gives one 0x00 byte. Five groups cover any 32-bit
  // value.
  void Vlq(uint32_t v) {
    uint8_t groups[5];
    int n = 0;
    do groups[n++] = uint8_t(v & 0x7f), v >>= 7;
    while (v != 0);
    while (n-- > 0) body_.push_back(uint8_t(groups[n] | (n > 0 ? 0x80 : 0)));
  }
  std::vector<uint8_t> body_;
};

}  // namespace

// `add` drops empty text, so a missing or unreadable file yields no seed.
std::vector<Seed> SourceSeeds(const std::string& tunes_dir) {
  std::vector<Seed> seeds;
  const fs::path dir(tunes_dir);
  auto add = [&](const std::string& name, const std::string& text) {
    if (!text.empty()) seeds.push_back({name, {text.begin(), text.end()}});
  };
  for (const fs::path& tune : Tunes(dir)) add(tune.stem().string() + "-flat.rtune", FlattenFile(tune, dir));
  std::vector<fs::path> library;
  if (fs::is_directory(dir / "lib"))
    for (const auto& entry : fs::directory_iterator(dir / "lib"))
      if (entry.is_regular_file()) library.push_back(entry.path());
  // directory_iterator order is unspecified; sorting keeps the seed list the same from run to run.
  std::sort(library.begin(), library.end());
  for (const fs::path& file : library) add("lib-" + file.filename().string(), FlattenFile(file, dir));
  // The documented example is added only if some other seed exists. Its includes resolve against
  // the tunes directory, with its own `seen`.
  if (!seeds.empty()) {
    std::set<fs::path> seen;
    add("docs-example-flat.rtune", Flatten(DocumentedExample(dir / ".." / "docs" / "tune-source.md"), dir, dir, &seen));
  }
  return seeds;
}

// Compiles each tune with `tunes_dir` as an include directory. The first failure stores the
// formatted diagnostic and returns false, and seeds appended before it stay.
bool BlockSeeds(const std::string& tunes_dir, std::vector<Seed>* seeds, std::string* error) {
  for (const fs::path& tune : Tunes(tunes_dir)) {
    tunesrc::CompileOptions options;
    options.include_dirs.push_back(tunes_dir);
    tunesrc::Compiled compiled;
    tunesrc::Diagnostic why;
    if (!tunesrc::CompileFile(tune.string(), options, &compiled, &why)) {
      *error = why.Format();
      return false;
    }
    seeds->push_back({tune.stem().string() + ".rnt", compiled.block});
  }
  return true;
}

std::vector<Seed> MidiSeeds() {
  std::vector<Seed> seeds;
  {
    // Format 0: the tempo, a 3/4 bar, every channel message with and without running status,
    // and a sung line on channel 16.
    Track t;
    // 600000 microseconds a quarter is 100 bpm. The time signature 3, 2, 24, 8 is 3/4, since the
    // denominator is given as a power of two.
    t.Tempo(0, 600000).Meta(0, 0x58, std::string{3, 2, 24, 8}).Meta(0, 0x03, "format 0");
    // {74, 90} has no status byte, so it reuses the preceding B0 and sets controller 74 to 90.
    t.At(0, {0xC0, 0}).At(0, {0xB0, 1, 20}).At(0, {74, 90}).At(0, {0xB0, 7, 100});
    t.At(0, {0xE0, 0, 64}).At(0, {0x90, 60, 100}).At(0, {64, 90}).At(48, {0xE0, 0, 72});
    t.At(48, {0x90, 60, 0}).At(0, {0x80, 64, 40}).At(0, {0xA0, 60, 10}).At(0, {0xD0, 30});
    t.At(0, {0xB0, 10, 20}).At(0, {91, 60}).At(0, {94, 30}).At(0, {11, 127}).At(0, {64, 127});
    // A status byte with low nibble F addresses channel 16. Each lyric (meta type 05) comes just
    // before its note.
    t.At(0, {0xCF, 1}).Meta(0, 0x05, "h@").At(0, {0x9F, 67, 90}).At(96, {0x8F, 67, 0});
    t.Meta(0, 0x05, "loU\r").At(0, {0x9F, 69, 90}).At(96, {0x9F, 69, 0});
    // The system-exclusive length byte 3 covers 7E 01 F7. The tempo then changes 96 ticks later,
    // and status 99 puts note 36 on channel 10.
    t.At(0, {0xF0, 3, 0x7E, 0x01, 0xF7}).Tempo(96, 450000).At(0, {0x99, 36, 127}).At(24, {0x89, 36, 0});
    Smf f(0, 1, 96);
    f.Chunk("MTrk", t.End());
    seeds.push_back({"format0.mid", f.bytes()});
  }
  {
    // Format 1: a tempo map on its own track, the singer's lyrics with each kind of line break
    // on another, drums on a third, a chunk of another kind between them.
    Track map, singer, drums;
    // Deltas add up: 4/4 and tempo 500000 at tick 0, tempo 400000 at 384, 7/8 at 768 (2^3 = 8),
    // and tempo 700000 at 1440.
    map.Tempo(0, 500000).Meta(0, 0x58, std::string{4, 2, 24, 8}).Tempo(384, 400000);
    map.Meta(384, 0x58, std::string{7, 3, 24, 8}).Tempo(672, 700000);
    singer.At(0, {0xCF, 0}).Meta(0, 0x05, "w3:l");
    uint8_t note = 60;
    // Each syllable precedes a note 180 ticks long on keys 60, 62, 64, 66 and 68, each ended by a
    // velocity-0 note-on.
    for (const char* syllable : {"d\n", "/s@", "\\g@U", "i:", "\"ha\""}) {
      singer.Meta(0, 0x05, syllable).At(0, {0x9F, note, 80}).At(180, {0x9F, note, 0});
      note = uint8_t(note + 2);
    }
    // Alternates keys 36 and 42. Each note lasts 12 ticks, and the 48-tick delta after each off
    // puts the onsets 60 ticks apart.
    for (int k = 0; k < 16; ++k) drums.At(k == 0 ? 0 : 48, {0x99, uint8_t(k % 2 ? 42 : 36), 100}).At(12, {0x89, uint8_t(k % 2 ? 42 : 36), 0});
    // The header counts three tracks; the XFIH chunk is not counted.
    Smf f(1, 3, 192);
    f.Chunk("MTrk", map.End());
    f.Chunk("XFIH", {1, 2, 3});
    f.Chunk("MTrk", singer.End());
    f.Chunk("MTrk", drums.End());
    seeds.push_back({"format1.mid", f.bytes()});
  }
  {
    // SMPTE timing: 25 frames a second, 40 ticks a frame (a tick is a millisecond).
    Track t;
    // Channel 4: a note held 500 ticks, then a pitch bend of 127, 127, the largest value its two
    // data bytes hold.
    t.At(0, {0xC3, 5}).At(0, {0x93, 48, 70}).At(500, {0x83, 48, 0}).At(0, {0xE3, 127, 127});
    // High byte 231 is -25 as a signed byte, and the low byte is 40 ticks a frame, giving the
    // division 0xE728.
    Smf f(0, 1, (256 - 25) << 8 | 40);
    f.Chunk("MTrk", t.End());
    seeds.push_back({"smpte.mid", f.bytes()});
  }
  return seeds;
}

// Each file is `prefix` followed by the seed's bytes. Writing stops at the first file that cannot
// be opened, fully written or closed, and files written before it stay.
bool WriteSeeds(const std::string& dir, const std::vector<Seed>& seeds, const std::string& prefix,
                std::string* error) {
  for (const Seed& seed : seeds) {
    const std::string path = dir + "/" + seed.name;
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(prefix.data(), 1, prefix.size(), f) == prefix.size() &&
              std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) == seed.bytes.size();
    // The file is closed even after a failed write, and a failed close also counts as a failure.
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) {
      *error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

}  // namespace rn::fuzz
