// Runs the built rntune binary on writer-built files: dump lines, findings, exit codes, renders.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "tune_test_util.h"

namespace rn::tune {
namespace {

using testing::AddNotes;
using testing::EmptyTune;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Write;

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class RntuneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rntune_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Save(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }

  static std::string Slurp(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fclose(f);
    return text;
  }

  // `shell`: what the shell does first, in front of the command: "ulimit -f 1; ", "umask 027; ",
  // "cat FILE | ".
  ToolRun Rntune(const std::string& args, const std::string& shell = "") {
    const std::string out = dir_ + "/out.txt";
    const std::string err = dir_ + "/err.txt";
    // A render that does not stop ends at 128 MiB of output (sh counts 512-byte blocks) instead
    // of filling the disk.
    const std::string command =
        "ulimit -f 262144; " + shell + std::string(RNTUNE_PATH) + " " + args + " >" + out + " 2>" + err;
    const int status = std::system(command.c_str());
    ToolRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Slurp(out);
    run.err = Slurp(err);
    return run;
  }

  std::string dir_;
};

TEST_F(RntuneTest, DumpPrintsOneLinePerMoment) {
  Tune tune = EmptyTune();
  tune.globals = {{0, 250000}};
  AddNotes(&tune, 1, {{0, 60, 100}, {96, 60, 0}});
  AddNotes(&tune, 2, {{0, 64, 100}});
  tune.channels[1].programs = {{0, 0}, {0, 0}};
  const ToolRun run = Rntune("dump " + Save("a.tune", Write(tune)));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "0 90 3c 64 c1 00 91 40 64 fd\n0 c1 00 fd\n11025 90 3c 00 fd\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(RntuneTest, RuleBreakingBlockStillDumpsButExitsOne) {
  Tune tune = EmptyTune();
  AddNotes(&tune, 1, {{0, 60, 200}});
  const std::string path = Save("b.tune", Write(tune));
  ToolRun run = Rntune("dump " + path);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "0 90 3c 48 fd\n");
  EXPECT_THAT(run.err, HasSubstr("rntune check"));

  run = Rntune("check " + path);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.out, HasSubstr("rule 7, channel 1, note list, event 0"));
}

TEST_F(RntuneTest, CheckOfValidBlockPrintsNothing) {
  Tune tune = EmptyTune();
  AddNotes(&tune, 1, {{0, 60, 100}});
  const ToolRun run = Rntune("check " + Save("c.tune", Write(tune)));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
}

TEST_F(RntuneTest, InfoPrintsTheFigures) {
  Tune tune = EmptyTune(2);
  tune.globals = {{0, 413793}};
  AddNotes(&tune, 1, {{0, 60, 100}, {96, 60, 0}});
  AddNotes(&tune, 3, {{0, 64, 100}});
  AddNotes(&tune, 4, {{0, 64, 100}});
  tune.channels[0].controllers[0] = {{0, 1}};
  tune.texts = {"a", "b"};
  tune.layout.trailing = {0, 0, 0};
  const ToolRun run = Rntune("info " + Save("d.tune", Write(tune)));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const char* line :
       {"tick division: 96 ticks a quarter note\n", "tempo: 413793 us a quarter note, 145 BPM\n",
        "channels with notes: 1, 3-4\n",
        // A note-on and the note-off that ends it are one note; the list holds four events.
        "notes: 3\n", "note events: 4 (note-ons and note-offs)\n", "notes per channel: 1, 0, 1, 1, 0,",
        "latest event: bar 1, beat 2 (96 ticks)\n", "controller events: 1 (1, 0, 0, 0, 0, 0, 0)\n",
        "S: 22\n", "patch records: 2\n", "texts T: 2\n", "bytes after the end of use: 3\n",
        "moments with events: 2\n", "largest stream: 13\n", "frames before the last event: 18248\n",
        "time of the last event: 0:00.414\n"}) {
    EXPECT_THAT(run.out, HasSubstr(line));
  }
}

TEST_F(RntuneTest, ExitCodes) {
  Tune tune = EmptyTune();
  AddNotes(&tune, 1, {{0, 60, 100}});
  std::vector<uint8_t> bytes = Write(tune);
  bytes.resize(20);
  const std::string short_block = Save("short.tune", bytes);

  struct Case {
    std::string args;
    int exit_code;
    const char* err;
  };
  const Case cases[] = {
      {"--help", 0, ""},
      {"dump --help", 0, ""},
      {"", 2, "Try 'rntune --help'"},
      {"frobnicate x", 2, "unknown command"},
      {"dump", 2, "no FILE given\nTry 'rntune dump --help'"},
      {"info a b", 2, "one FILE only"},
      {"dump " + dir_ + "/missing", 2, "cannot open"},
      {"check " + dir_, 2, "it is a directory"},
      {"dump " + short_block, 1, "note list of channel 1"},
      {"info " + short_block, 1, "not a readable tune block"},
      {"check " + short_block, 1, "finding"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Rntune(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args << ": " << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err)) << c.args;
  }
}

}  // namespace
}  // namespace rn::tune

namespace rn::tune {
namespace {

using testing::AddNotes;
using testing::EmptyTune;
using testing::Write;

constexpr uint64_t kWavHeader = 44;
constexpr uint64_t kBytesPerSecond = 44100 * 4;

// A bright saw at full level with a held envelope on a high note, released at `release_tick`.
Tune Saw(uint32_t release_tick) {
  Tune tune = EmptyTune();
  tune.patches[0].params[4] = 127;   // oscillator 1 level
  tune.patches[0].params[44] = 127;  // envelope 1 sustain
  tune.patches[0].params[66] = 127;  // volume
  tune.patches[0].params[67] = 64;   // pan: centre
  tune.patches[0].params[83] = 127;  // high cut off
  AddNotes(&tune, 1, {{0, 93, 127}, {release_tick, 93, 0}});
  return tune;
}

class RntuneRenderTest : public RntuneTest {
 protected:
  std::string Out(const char* name) const { return dir_ + "/" + name; }
  static int64_t Size(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : int64_t(size);
  }
};

// Reads "<name>: <number> ..." from the tool's output; NaN when the line is missing.
double Figure(const std::string& out, const std::string& name) {
  const size_t at = out.find("\n" + name + ": ");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(out.c_str() + at + name.size() + 3, nullptr);
}

// The WAV header counts what the file holds: the RIFF size and the data size agree with the file.
void ExpectCompleteHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> header(kWavHeader);
  ASSERT_TRUE(in.read(header.data(), std::streamsize(header.size()))) << path << " has no header";
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, header.data() + at, 4);
    return v;
  };
  const uint64_t size = std::filesystem::file_size(path);
  EXPECT_EQ(std::string(header.data(), 4), "RIFF");
  EXPECT_EQ(std::string(header.data() + 36, 4), "data");
  EXPECT_EQ(u32(4), size - 8);
  EXPECT_EQ(u32(40), size - kWavHeader) << "the data size does not count the rendered frames";
  EXPECT_GT(size, kWavHeader);
  EXPECT_EQ((size - kWavHeader) % 4, 0u);
}

TEST_F(RntuneRenderTest, RefusalsCapsAndSizes) {
  const std::string ok = Save("ok.tune", Write(Saw(48)));
  Tune broken = Saw(48);
  broken.channels[0].notes[0].velocity = 200;
  const std::string bad = Save("bad.tune", Write(broken));
  // The slowest tempo and one note held for 4,000 quarter notes: 38,956 s to the last event.
  Tune slow = Saw(96 * 4000);
  slow.globals = {{0, 9739154}};
  const std::string long_tune = Save("long.tune", Write(slow));
  // A note that is never released: its sound never dies away after the last event, at frame 0.
  Tune held = Saw(48);
  held.channels[0].notes.pop_back();
  const std::string held_tune = Save("held.tune", Write(held));
  std::vector<uint8_t> bytes = Write(Saw(48));
  bytes.resize(20);
  const std::string unreadable = Save("short.tune", bytes);
  const std::string huge = Save("huge.tune", {0});  // made sparse: one byte more than rntune reads
  std::filesystem::resize_file(huge, (64u << 20) + 1);
  const std::string source_dir = Out("dir.rtune");  // a directory that reads as an empty source
  std::filesystem::create_directory(source_dir);

  constexpr int64_t kAbsent = -1, kMoreThanAHeader = -2;
  struct Case {
    std::string args;
    int exit_code;
    const char* err;
    const char* output;
    int64_t size;
  };
  const Case cases[] = {
      {"render " + ok + " --seconds 1", 0, "", "a.wav", int64_t(kWavHeader + kBytesPerSecond)},
      {"render " + ok, 0, "", "b.wav", kMoreThanAHeader},
      {"render " + held_tune, 0, "had not died away", "held.wav", int64_t(kWavHeader + 60 * kBytesPerSecond)},
      {"render " + bad, 1, "rule 7, channel 1, note list", "c.wav", kAbsent},
      {"render " + bad + " --force --seconds 0.5", 0, "--force", "d.wav", int64_t(kWavHeader + kBytesPerSecond / 2)},
      {"render " + unreadable + " --force", 1, "not a readable tune block", "e.wav", kAbsent},
      {"render " + long_tune, 2, "38956.", "f.wav", kAbsent},
      {"render " + long_tune + " --seconds 2", 0, "", "g.wav", int64_t(kWavHeader + 2 * kBytesPerSecond)},
      {"render " + long_tune + " --seconds 24400", 2, "0 to 24347", "h.wav", kAbsent},
      {"render " + ok + " --seconds -1", 2, "--seconds takes", "i.wav", kAbsent},
      // Times refused as doubles, before they are rounded to frames (inf, NaN and 1e15 s have no
      // frame count a long holds).
      {"render " + ok + " --seconds inf", 2, "--seconds takes", "j.wav", kAbsent},
      {"render " + ok + " --seconds nan", 2, "--seconds takes", "j.wav", kAbsent},
      {"render " + ok + " --seconds 1e15", 2, "--seconds takes", "j.wav", kAbsent},
      {"render " + ok + " --to 1e20", 2, "--to takes", "j.wav", kAbsent},
      {"render " + ok + " --from inf", 2, "--from takes", "j.wav", kAbsent},
      {"render " + ok + " --from 99999999999999999999 --to 2", 2, "--from takes", "j.wav", kAbsent},
      {"render " + ok + " --stems " + ok, 2, "ok.tune: it exists and is not a directory", nullptr, 0},
      {"build " + dir_, 2, "it is a directory", "k.tune", kAbsent},
      {"render " + source_dir, 2, "it is a directory", "k.wav", kAbsent},
      {"info /dev/zero", 2, "larger than 67108864 bytes", nullptr, 0},
      {"check " + huge, 2, "larger than 67108864 bytes", nullptr, 0},
  };
  for (const Case& c : cases) {
    const std::string args = c.output ? c.args + " -o " + Out(c.output) : c.args;
    SCOPED_TRACE(args);
    const ToolRun run = Rntune(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    if (!c.output) continue;
    const int64_t size = Size(Out(c.output));
    if (c.size == kMoreThanAHeader) EXPECT_GT(size, int64_t(kWavHeader));
    else EXPECT_EQ(size, c.size);
    if (size > 0) ExpectCompleteHeader(Out(c.output));
  }
}

TEST_F(RntuneRenderTest, StatsGiveTruePeakAboveTheSamplePeak) {
  // The noise oscillator, well below the output limiter: its samples jump between a few levels,
  // and the waveform between them, oversampled, swings clearly past the largest sample. (A loud
  // tone is no test: a limiter that watches the true peak keeps the two figures together.)
  Tune noise = Saw(96);
  noise.patches[0].params[0] = 4;  // oscillator 1: noise
  const std::string path = Save("noise.tune", Write(noise));
  const ToolRun run = Rntune("render " + path + " -o " + Out("noise.wav") + " --seconds 1 --stats");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const double sample_peak = Figure(run.out, "sample peak");
  const double true_peak = Figure(run.out, "true peak");
  EXPECT_LT(sample_peak, -3.0) << run.out;
  EXPECT_GT(true_peak, sample_peak + 1.0) << run.out;
  EXPECT_LT(true_peak, sample_peak + 6.0) << run.out;
  EXPECT_LT(Figure(run.out, "integrated loudness"), 0) << run.out;
}

// rntune with its stderr on a terminal of its own (a pseudo-terminal), as a user runs it.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave = ptsname(master_);
    pid_ = fork();
    if (pid_ == 0) {
      const int terminal = open(slave.c_str(), O_RDWR);
      const int null = open("/dev/null", O_WRONLY);
      dup2(terminal, STDERR_FILENO);
      dup2(null, STDOUT_FILENO);
      std::vector<char*> argv{const_cast<char*>(RNTUNE_PATH)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(RNTUNE_PATH, argv.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads what the terminal shows until `wanted` appears, the program closes it, or time is up.
  bool ReadUntil(const std::string& wanted, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!wanted.empty() && screen_.find(wanted) != std::string::npos) return true;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[1024];
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;  // the last writer is gone
      screen_.append(buffer, size_t(n));
    }
    return false;
  }
  void Signal(int signal) const { kill(pid_, signal); }
  // The wait status, or -1 when the program did not end in time.
  int Wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      ReadUntil("", std::chrono::seconds(0));
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        ReadUntil("\x04", std::chrono::seconds(1));
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  const std::string& screen() const { return screen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string screen_;
};

// A long render on a terminal shows its progress; SIGINT or SIGTERM then ends it with the WAV
// header counting what was written, and the program ends by that signal.
TEST_F(RntuneRenderTest, ProgressOnATerminalAndSignalsThatLeaveACompleteFile) {
  Tune slow = Saw(96 * 4000);
  slow.globals = {{0, 9739154}};
  const std::string long_tune = Save("long.tune", Write(slow));
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string out = Out(signal == SIGINT ? "int.wav" : "term.wav");
    TerminalRun run({"render", long_tune, "-o", out, "--seconds", "20000"});
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(run.ReadUntil("%", std::chrono::seconds(20))) << "no progress bar: " << run.screen();
    run.Signal(signal);
    const int status = run.Wait(std::chrono::seconds(20));
    ASSERT_NE(status, -1) << "the render went on after the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_THAT(run.screen(), HasSubstr("holds the first"));
    ExpectCompleteHeader(out);
  }

  // A quick render draws no bar.
  TerminalRun quick({"render", long_tune, "-o", Out("quick.wav"), "--seconds", "1"});
  ASSERT_TRUE(quick.started());
  const int status = quick.Wait(std::chrono::seconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << quick.screen();
  EXPECT_EQ(quick.screen().find('%'), std::string::npos) << quick.screen();
}


// ---- Mixing: figures, targets, solo and mute, stems, sections, the spectrogram ----

constexpr double kRateHz = 44100;

// Writes 16-bit samples (`channels` interleaved, at `rate`) from samples at full scale +-1
// (rounded, clamped).
void WriteWav16(const std::string& path, const std::vector<float>& interleaved, uint32_t rate = 44100,
                uint16_t channels = 2) {
  std::vector<int16_t> pcm(interleaved.size());
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = int16_t(std::clamp(std::lround(interleaved[i] * 32768.0), -32768L, 32767L));
  const uint32_t data = uint32_t(pcm.size() * 2);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * 2u * channels);
  u16(uint16_t(2 * channels));
  u16(16);
  out << "data";
  u32(data);
  out.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(data));
}

// Reads a stereo WAV file, 16-bit or 32-bit float, as samples at full scale +-1.
std::vector<float> ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  int format = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const std::string id = bytes.substr(at, 4);
    const char* body = bytes.data() + at + 8;
    if (id == "fmt ") std::memcpy(&format, body, 2);
    if (id == "data") {
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / (format == 3 ? 4 : 2);
      samples.resize(n);
      for (size_t i = 0; i < n; ++i) {
        if (format == 3) {
          std::memcpy(&samples[i], body + 4 * i, 4);
        } else {
          int16_t v = 0;
          std::memcpy(&v, body + 2 * i, 2);
          samples[i] = float(v) / 32768.0f;
        }
      }
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

// Seconds from "heard length: 0:05.3 (5.34 s)".
double HeardSeconds(const std::string& out) {
  const size_t at = out.find("heard length: ");
  const size_t open = out.find('(', at);
  return at == std::string::npos || open == std::string::npos ? std::nan("") : std::strtod(out.c_str() + open + 1, nullptr);
}

// A stereo signal of `seconds`, frame by frame from f(t, &left, &right).
template <typename F>
std::vector<float> Signal(double seconds, F f) {
  std::vector<float> x(2 * size_t(seconds * kRateHz));
  for (size_t i = 0; i < x.size() / 2; ++i) f(double(i) / kRateHz, &x[2 * i], &x[2 * i + 1]);
  return x;
}

float Sine(double hz, double t) { return float(std::sin(2 * M_PI * hz * t)); }

// Uniform noise in -1..1 from a fixed seed, one stream per side.
struct Noise {
  uint32_t state;
  float operator()() {
    state = state * 1664525u + 1013904223u;
    return float(state >> 8) / float(1 << 23) - 1.0f;
  }
};

class RntuneMixTest : public RntuneRenderTest {
 protected:
  std::string Wav(const char* name, const std::vector<float>& samples) {
    WriteWav16(Out(name), samples);
    return Out(name);
  }
};

// Figures that a signal fixes: a stereo sine at -20 dBFS reads -20 LUFS (BS.1770's 1 kHz
// calibration) with correlation 1; L = -R gives -1; a centred bass under wide noise correlates
// below 120 Hz though not in full; DC, clipping, the heard length and the longest silence where
// the signal puts them.
TEST_F(RntuneMixTest, StatsOfSignalsWithKnownFigures) {
  const double a20 = std::pow(10.0, -20 / 20.0);
  Noise nl{1}, nr{2};
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<std::pair<const char*, double>> figures;  // name, value
    double tolerance;
  };
  const std::vector<Case> cases = {
      {"sine.wav", Signal(10, [&](double t, float* l, float* r) { *l = *r = float(a20) * Sine(997, t); }),
       {{"integrated loudness", -20.0}, {"sample peak", -20.0}, {"correlation", 1.0},
        {"correlation below 120 Hz", 1.0}, {"clipped samples", 0}, {"longest silence", 0}},
       0.15},
      {"antiphase.wav", Signal(10, [&](double t, float* l, float* r) { *l = float(a20) * Sine(997, t), *r = -*l; }),
       {{"integrated loudness", -20.0}, {"correlation", -1.0}, {"correlation below 120 Hz", -1.0}}, 0.15},
      // Sine power 0.005 against noise power 0.0033 a side: 0.6 in full; below 120 Hz the noise
      // keeps a half percent of its power.
      {"centred_bass.wav", Signal(10, [&](double t, float* l, float* r) {
         const float bass = 0.1f * Sine(60, t);
         *l = bass + 0.1f * nl(), *r = bass + 0.1f * nr();
       }),
       {{"correlation", 0.6}, {"correlation below 120 Hz", 0.99}}, 0.02},
      // Mean 0.01 against RMS sqrt(0.005 + 0.0001): 17.1 dB; the right side has none.
      {"dc.wav", Signal(10, [&](double t, float* l, float* r) { *l = 0.01f + 0.1f * Sine(1000, t), *r = 0.1f * Sine(1000, t); }),
       {{"DC left", 17.1}}, 0.1},
      // 2 s of tone, 1.5 s of silence, 2 s of tone, then 3 s at -70 dBFS: heard for 5.5 s.
      {"gap.wav", Signal(8.5, [&](double t, float* l, float* r) {
         *l = *r = (t < 2 || (t >= 3.5 && t < 5.5)) ? 0.3f * Sine(440, t) : t >= 5.5 ? 0.0003f * Sine(440, t) : 0.0f;
       }),
       {{"longest silence", 1.5}, {"heard", 5.5}}, 0.01},
      // A full-scale square: every sample at the rails.
      {"square.wav", Signal(1, [&](double t, float* l, float* r) { *l = *r = Sine(100, t) >= 0 ? 1.0f : -1.0f; }),
       {{"clipped samples", 2 * 44100}}, 0},
      // 10 s at -30 dBFS, then 10 s at -20: a range of nearly 10 LU.
      {"steps.wav", Signal(20, [&](double t, float* l, float* r) { *l = *r = float(t < 10 ? a20 / 3.1623 : a20) * Sine(997, t); }),
       {{"loudness range", 9.5}}, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = Rntune("stats " + Wav(c.name, c.samples));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const auto& [name, value] : c.figures) {
      const double got = std::string(name) == "heard" ? HeardSeconds(run.out) : Figure("\n" + run.out, name);
      EXPECT_NEAR(got, value, c.tolerance) << name << "\n" << run.out;
    }
    if (std::string(c.name) == "sine.wav") {
      EXPECT_GE(Figure("\n" + run.out, "true peak"), -20.01) << run.out;
      EXPECT_NEAR(HeardSeconds(run.out), 10.0, 0.01);
      EXPECT_GT(Figure("\n" + run.out, "DC left"), 90) << run.out;
    }
  }
}

// --check: a mix that meets every target exits 0; one 20 dB too quiet, or heard for 30 s where
// 1:00 was asked, exits 1 naming the target. render --check goes the same way.
TEST_F(RntuneMixTest, CheckExitCodes) {
  // A 220 Hz tone in both sides over noise of each side's own (correlation about 0.8), 6 s loud
  // and 6 s 8 dB softer in turn (range 8 LU), near -14 LUFS.
  auto mix = [](double gain) {
    Noise nl{1}, nr{2};
    return Signal(30, [&](double t, float* l, float* r) {
      const float g = float(gain * (int(t / 6) % 2 == 0 ? 1.0 : 0.398));
      const float tone = 0.21f * Sine(220, t);
      *l = g * (tone + 0.13f * nl()), *r = g * (tone + 0.13f * nr());
    });
  };
  const std::string good = Wav("good.wav", mix(1.0)), quiet = Wav("quiet.wav", mix(0.1));
  struct Case {
    std::string args;
    int exit_code;
    const char* fails;  // the target named FAIL, or nullptr
  };
  const Case cases[] = {
      {"stats " + good + " --check --length 0:30", 0, nullptr},
      {"stats " + good + " --check", 0, nullptr},
      {"stats " + quiet + " --check --length 30", 1, "FAIL  loudness"},
      {"stats " + good + " --check --length 1:00", 1, "FAIL  length"},
      {"stats " + good + " --check --length 1:75", 2, nullptr},
      // 1e20 s, past what a long holds: printed in minutes all the same.
      {"stats " + good + " --check --length 99999999999999999999", 1, "FAIL  length 0:30.0 (target 1666666666666666"},
      {"render " + Save("saw.tune", Write(Saw(48))) + " --check", 1, "FAIL  loudness"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = Rntune(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    if (c.exit_code == 2) continue;
    EXPECT_THAT(run.out, HasSubstr("PASS  true peak")) << run.out;
    if (c.fails) {
      EXPECT_THAT(run.out, HasSubstr(c.fails));
    } else {
      EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
    }
  }
}

// Three channels with reverb and delay sends, the master's low cut on and no compressor.
const char kThreeChannels[] = R"(tune "Stems"
tempo 120
channel 1 low tone
channel 2 mid tone
channel 3 high bright
globals
  reverb.level -6dB
  reverb.decay 1s
  delay.level -6dB
  delay.left 1/8
  delay.right 1/4
  delay.feedback 30%
  comp.threshold off
  master.attenuation -6dB
  master.lowcut 30Hz
end
patch tone
  osc1.wave saw
  osc1.level -12dB
  env1.sustain 100%
  env1.release 200ms
  volume 0dB
  pan 64
  reverb.send -6dB
  delay.send -6dB
end
patch bright extends tone
  osc1.wave pulse
  pan 90
end
section a bars 2
  low A2 h E2 h | A2 w
  mid E4 q G4 q A4 q r q | C5 h r h
  high C6 e r e C6 e r e E6 q r q | r w
end
)";

float LargestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float largest = a.size() == b.size() ? 0.0f : INFINITY;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

// The stems (three channels and the effects) add up to the mix within 1e-4 (-80 dBFS: the mix's
// 16-bit rounding and the low cut's float arithmetic); a muted channel leaves no stem, and the
// mix without channel 2 plus channel 2 alone is the whole mix.
TEST_F(RntuneMixTest, SoloMuteAndStemsAddUpToTheMix) {
  std::ofstream(Out("three.rtune")) << kThreeChannels;
  const std::string source = Out("three.rtune");
  ToolRun run = Rntune("render " + source + " -o " + Out("mix.wav") + " --stems " + Out("stems"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("wrote 4 stems"));
  const std::vector<float> mix = ReadWav(Out("mix.wav"));
  ASSERT_GT(mix.size(), 44100u);
  std::vector<float> sum(mix.size(), 0.0f);
  // Named after the source's channels.
  for (const char* stem : {"01-low.wav", "02-mid.wav", "03-high.wav", "effects.wav"}) {
    const std::vector<float> part = ReadWav(Out("stems") + "/" + stem);
    ASSERT_EQ(part.size(), mix.size()) << stem;
    float peak = 0;
    for (size_t i = 0; i < part.size(); ++i) sum[i] += part[i], peak = std::max(peak, std::fabs(part[i]));
    EXPECT_GT(peak, 0.01f) << stem << " is silent";
  }
  EXPECT_LT(LargestDifference(sum, mix), 1e-4f);

  run = Rntune("render " + source + " -o " + Out("without2.wav") + " --mute 2 --stems " + Out("muted"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(std::filesystem::exists(Out("muted") + "/02-mid.wav"));
  EXPECT_TRUE(std::filesystem::exists(Out("muted") + "/01-low.wav"));
  // All muted: a silent mix and silent stems add up exactly (no "within inf dB").
  run = Rntune("render " + source + " -o " + Out("silent.wav") + " --mute 1,2,3 --stems " + Out("silent"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("stems add up to the mix exactly"));
  EXPECT_THAT(run.out, Not(HasSubstr("inf")));
  run = Rntune("render " + source + " -o " + Out("only2.wav") + " --seconds 7.9 --solo 2");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<float> without2 = ReadWav(Out("without2.wav")), only2 = ReadWav(Out("only2.wav"));
  ASSERT_EQ(without2.size(), mix.size());
  ASSERT_EQ(only2.size(), mix.size());
  std::vector<float> both(mix.size());
  for (size_t i = 0; i < mix.size(); ++i) both[i] = without2[i] + only2[i];
  EXPECT_LT(LargestDifference(both, mix), 3.5f / 32768) << "two 16-bit roundings apart at most";
  EXPECT_GT(LargestDifference(only2, mix), 0.01f) << "--solo 2 played more than channel 2";

  for (const char* bad : {"--solo 0", "--mute 17", "--solo 1,,2", "--solo 2 --mute 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Rntune("render " + source + " -o " + Out("x.wav") + " " + bad).exit_code, 2);
  }
}

// --from/--to write exactly their section, cut from the whole render (not a render that starts
// there); times in seconds or m:ss.
TEST_F(RntuneMixTest, FromToWritesTheSectionOfTheWholeRender) {
  std::ofstream(Out("three.rtune")) << kThreeChannels;
  const std::string source = Out("three.rtune");
  ASSERT_EQ(Rntune("render " + source + " -o " + Out("whole.wav")).exit_code, 0);
  const std::vector<float> whole = ReadWav(Out("whole.wav"));
  struct Case {
    const char* args;
    double from, to;
  };
  const Case cases[] = {{"--from 1 --to 2.5", 1, 2.5}, {"--from 0:01.5 --to 0:03", 1.5, 3}, {"--to 0.25", 0, 0.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = Rntune("render " + source + " -o " + Out("part.wav") + " " + c.args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<float> part = ReadWav(Out("part.wav"));
    const size_t first = 2 * size_t(std::llround(c.from * kRateHz));
    ASSERT_EQ(part.size(), 2 * size_t(std::llround((c.to - c.from) * kRateHz)));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + ptrdiff_t(first)));
  }
  // A section to the end: from 2 s on, as long as the whole less 2 s.
  ASSERT_EQ(Rntune("render " + source + " -o " + Out("tail.wav") + " --from 2").exit_code, 0);
  EXPECT_EQ(ReadWav(Out("tail.wav")).size(), whole.size() - 2 * 2 * 44100);
  for (const char* bad : {"--from 3 --to 2", "--to 1:60", "--from x", "--to 2 --seconds 3"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Rntune("render " + source + " -o " + Out("x.wav") + " " + bad).exit_code, 2);
  }
}

// The spectrogram puts a tone on the row of its frequency (log scale, 20 Hz at the bottom, 20 kHz
// at the top) and across the whole width.
TEST_F(RntuneMixTest, SpectrogramDrawsAToneAtItsFrequency) {
  for (double hz : {100.0, 1000.0, 5000.0}) {
    SCOPED_TRACE(hz);
    const std::string wav = Wav("tone.wav", Signal(3, [&](double t, float* l, float* r) { *l = *r = 0.5f * Sine(hz, t); }));
    ASSERT_EQ(Rntune("stats " + wav + " --png " + Out("s.png")).exit_code, 0);
    const std::string png = Slurp(Out("s.png"));
    ASSERT_GT(png.size(), 33u);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
      return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
             uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
    };
    const uint32_t width = be32(16), height = be32(20);
    ASSERT_GT(width, 100u);
    ASSERT_EQ(height, 480u);
    // The pixel rows: one zlib stream in the IDAT chunk, compressed (a picture of one tone over
    // silence packs to a small part of its rows).
    const size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    const uint32_t packed = be32(idat - 4);
    std::string raw(size_t(height) * (width + 1) + 1, '\0');
    uLongf raw_size = uLongf(raw.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                         reinterpret_cast<const Bytef*>(png.data() + idat + 4), packed), Z_OK);
    raw.resize(raw_size);
    EXPECT_LT(packed, raw.size() / 4);
    ASSERT_EQ(raw.size(), size_t(height) * (width + 1));
    // The brightest row in the middle column: the palette's index grows with the level, and 255
    // is the guide lines' grey.
    const size_t x = width / 2;
    auto level = [&](size_t y) { return uint8_t(raw[y * (width + 1) + 1 + x]); };
    size_t best = 0;
    for (size_t y = 0; y < height; ++y)
      if (level(y) != 255 && level(y) > level(best)) best = y;
    const double expected = height - height * std::log(hz / 20) / std::log(1000.0);
    EXPECT_NEAR(double(best), expected, 3.0);
  }
}

// ---- rntune watch ----

// One sine note a bar: A3 in bars 1 and 2, then `later` in bars 3 and 4.
std::string WatchSource(const std::string& later) {
  return "tune \"Watch\"\ntempo 120\nchannel 1 lead tone\npatch tone\n  osc1.wave sine\n  osc1.level -6dB\n  env1.sustain 100%\n"
         "  volume 0dB\n  pan 64\nend\nsection a bars 4\n  lead A3 w | A3 w | " + later + " w | " + later +
         " w\nend\n";
}

// The pitch of the last `seconds` of 16-bit stereo captured so far, by zero crossings of the left
// side; 0 while there is not that much, or only silence.
// With `before`, of the `seconds` that end that much earlier.
double CapturedPitch(const std::string& path, double seconds, uint64_t* frames, double before = 0) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *frames = bytes.size() / 4;
  const size_t n = size_t(seconds * kRateHz), skip = size_t(before * kRateHz);
  if (*frames < n + skip) return 0;
  const size_t end = *frames - skip;
  int crossings = 0, peak = 0;
  int16_t previous = 0;
  for (size_t i = end - n; i < end; ++i) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + 4 * i, 2);
    peak = std::max(peak, std::abs(int(v)));
    if (i > end - n && (previous < 0) != (v < 0)) ++crossings;
    previous = v;
  }
  return peak < 100 ? 0 : crossings / 2.0 / seconds;
}

// Starts `rntune watch SOURCE OPTION` with SDL's disk audio driver capturing into `capture`, its
// output into watch.out and watch.err; returns its pid (negative when fork fails).
pid_t StartWatch(const std::string& source, const char* option, const std::string& capture) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    freopen((std::filesystem::path(capture).parent_path() / "watch.out").c_str(), "w", stdout);
    freopen((std::filesystem::path(capture).parent_path() / "watch.err").c_str(), "w", stderr);
    execl(RNTUNE_PATH, RNTUNE_PATH, "watch", source.c_str(), option, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Watching a source with SDL's disk audio driver (the device's output captured to a file in real
// time): it plays from the bar asked for, a saved edit is heard within a second, a broken save
// leaves the last good build playing, and SIGINT ends it with status 0.
TEST_F(RntuneRenderTest, WatchPlaysFromTheBarAndHearsAnEditWithinASecond) {
  const std::string source = Out("watch.rtune"), capture = Out("capture.raw");
  std::ofstream(source) << WatchSource("A5");
  const pid_t pid = StartWatch(source, "--from=3", capture);
  ASSERT_GE(pid, 0);
  struct Reaper {
    pid_t pid;
    bool done = false;
    ~Reaper() {
      if (!done) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  // Waits until the last 0.2 s sound at `hz` (within 3%); returns the captured frames then, or 0.
  auto wait_for = [&](double hz) -> uint64_t {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint64_t frames = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (std::fabs(CapturedPitch(capture, 0.2, &frames) - hz) < 0.03 * hz) return frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  };
  // Bar 3's A5 from the start, not after bars 1 and 2 (4 s of A3).
  const uint64_t first = wait_for(880);
  ASSERT_GT(first, 0u) << Slurp(Out("watch.err"));
  EXPECT_LT(double(first) / kRateHz, 2.5) << "bar 3 came late: the watch played from bar 1";

  // A half-saved file: said on stderr, and A5 plays on.
  std::ofstream(source) << "tune \"Watch\"\nsection a bars 4\n  lead A3 w |";
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  uint64_t frames = 0;
  EXPECT_NEAR(CapturedPitch(capture, 0.2, &frames), 880, 30);
  EXPECT_THAT(Slurp(Out("watch.err")), HasSubstr("watch.rtune:"));

  // The edit: A4 from bar 3; it is heard less than a second of captured sound after the save.
  uint64_t saved_at = 0;
  CapturedPitch(capture, 0.2, &saved_at);
  std::ofstream(source) << WatchSource("A4");
  const uint64_t heard_at = wait_for(440);
  ASSERT_GT(heard_at, 0u) << Slurp(Out("watch.out")) << Slurp(Out("watch.err"));
  EXPECT_LT(double(heard_at - saved_at) / kRateHz, 1.0 + 0.2) << "(the last 0.2 s must hold the new note)";
  EXPECT_THAT(Slurp(Out("watch.out")), HasSubstr("build 2: playing from bar 3"));

  kill(pid, SIGINT);
  int status = -1;
  for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reaper.done = WIFEXITED(status) || WIFSIGNALED(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_THAT(Slurp(Out("watch.out")), HasSubstr("stopped"));
}

// Bytes the process has read through system calls so far (/proc/PID/io), or -1.
long long BytesRead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// --loop 2-3 plays bar 2 (A2), bar 3 (A5) and bar 2 again, never bar 4 (A4); while nothing
// changes the watch reads no file (no build every so often); an editor's save (a new file renamed
// over the source) is heard in the loop.
TEST_F(RntuneRenderTest, WatchLoopsBarsAndBuildsOnlyOnAChange) {
  const auto tune = [](const char* third) {
    return "tune \"Loop\"\ntempo 120\nchannel 1 lead tone\npatch tone\n  osc1.wave sine\n  osc1.level -6dB\n"
           "  env1.sustain 100%\n  volume 0dB\n  pan 64\nend\nsection a bars 4\n  lead A2 w | A3 w | " +
           std::string(third) + " w | A4 w\nend\n";
  };
  const std::string source = Out("loop.rtune"), capture = Out("capture.raw");
  std::ofstream(source) << tune("A5");
  const pid_t pid = StartWatch(source, "--loop=2-3", capture);
  ASSERT_GE(pid, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() { kill(pid, SIGKILL), waitpid(pid, nullptr, 0); }
  } reaper{pid};
  // Waits until the last 0.2 s sound at `hz` (within 3%); false when 440 Hz (bar 4) comes first.
  // Bar 4 is told by two 0.1 s windows one after the other at 440 Hz: a window across a change
  // of note counts the crossings of both notes and may read anything between them.
  bool bar_four = false;
  const auto near = [](double pitch, double hz) { return std::fabs(pitch - hz) < 0.03 * hz; };
  auto wait_for = [&](double hz) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    uint64_t frames = 0;
    while (std::chrono::steady_clock::now() < end) {
      const double pitch = CapturedPitch(capture, 0.2, &frames);
      bar_four = bar_four || (near(CapturedPitch(capture, 0.1, &frames), 440) &&
                              near(CapturedPitch(capture, 0.1, &frames, 0.1), 440));
      if (near(pitch, hz)) return !bar_four;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(wait_for(110 * 2)) << Slurp(Out("watch.err"));  // A3, bar 2
  ASSERT_TRUE(wait_for(880)) << "bar 3 never came";
  const long long read_before = BytesRead(pid);
  ASSERT_TRUE(wait_for(220)) << "the loop did not go back to bar 2" << (bar_four ? " (bar 4 played)" : "");
  EXPECT_EQ(BytesRead(pid), read_before) << "files were read with nothing changed";
  EXPECT_FALSE(bar_four);

  // Saved as editors save: a new file renamed over the old one.
  std::ofstream(Out(".loop.rtune.swp")) << tune("E5");
  std::filesystem::rename(Out(".loop.rtune.swp"), source);
  ASSERT_TRUE(wait_for(659.26)) << Slurp(Out("watch.out")) << Slurp(Out("watch.err"));
  EXPECT_THAT(Slurp(Out("watch.out")), HasSubstr("build 2: playing bars 2-3 over and over"));
  EXPECT_EQ(Rntune("watch " + source + " --loop 3-2").exit_code, 2);
}

// ---- Outputs: each takes its target's place whole, or the target stays as it was ----

// A Standard MIDI File of one track: `notes` notes, each half a beat long.
std::vector<uint8_t> MidiNotes(int notes) {
  std::vector<uint8_t> track;
  for (int i = 0; i < notes; ++i) {
    const uint8_t key = uint8_t(36 + i % 48);
    track.insert(track.end(), {0x00, 0x90, key, 0x64, 0x30, 0x80, key, 0x00});
  }
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k'};
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(uint8_t(track.size() >> shift));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

// The names in `dir` that start with a dot: temporaries left behind.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename().string());
  return names;
}

class RntuneOutputTest : public RntuneMixTest {
 protected:
  void SetUp() override {
    RntuneMixTest::SetUp();
    std::filesystem::create_directory(Out("lib"));
    std::ofstream(Out("lib/synths.rtune")) << "patch tone\n  osc1.wave saw\n  osc1.level -12dB\n  env1.sustain 100%\n"
                                              "  volume 0dB\n  pan 64\nend\n";
    std::ofstream(Out("tune.rtune")) << "tune \"Included\"\ninclude \"lib/synths.rtune\"\ntempo 120\n"
                                        "channel 1 lead tone\nsection a bars 1\n  lead A3 w\nend\n";
    std::ofstream(Out("patches.rtune")) << "include \"lib/synths.rtune\"\nmidi default tone\n";
    // Three channels eight times over: a block of more than a kilobyte.
    std::ofstream(Out("big.rtune")) << kThreeChannels << "song\n  a x8\nend\n";
    Save("song.mid", MidiNotes(100));
  }
};

// Each kind of output, over a target that exists, with no room on the disk (ulimit -f: 512 bytes
// a file, room for the messages only): the run fails with exit 2, the target keeps its bytes and
// no temporary stays beside it. With room, the output replaces the target with the mode a new
// file gets under the umask.
TEST_F(RntuneOutputTest, AWriteThatFailsLeavesTheTargetAsItWas) {
  const std::string block = Out("big.rnt");
  ASSERT_EQ(Rntune("build " + Out("big.rtune") + " -o " + block).exit_code, 0);
  const std::string wav = Wav("in.wav", Signal(1, [](double t, float* l, float* r) { *l = *r = 0.5f * Sine(440, t); }));
  std::filesystem::create_directory(Out("stems"));
  struct Case {
    std::string args;
    std::string target;
  };
  const Case cases[] = {
      {"build " + Out("big.rtune") + " -o " + Out("t.rnt"), Out("t.rnt")},
      {"import " + Out("song.mid") + " --patches " + Out("patches.rtune") + " -o " + Out("t.rnt"), Out("t.rnt")},
      {"source " + block + " -o " + Out("t.rtune"), Out("t.rtune")},
      {"render " + block + " --seconds 1 -o " + Out("t.wav"), Out("t.wav")},
      {"render " + block + " --seconds 1 --stems " + Out("stems"), Out("stems/01.wav")},
      {"render " + block + " --seconds 1 --png " + Out("t.png"), Out("t.png")},
      {"stats " + wav + " --png " + Out("t.png"), Out("t.png")},
  };
  const std::string earlier = "an earlier output, whole\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string dir = std::filesystem::path(c.target).parent_path().string();
    std::ofstream(c.target, std::ios::trunc) << earlier;
    ToolRun run = Rntune(c.args, "ulimit -f 1; ");
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr("File too large"));
    EXPECT_EQ(Slurp(c.target), earlier);
    EXPECT_THAT(Temporaries(dir), ::testing::IsEmpty());

    run = Rntune(c.args, "umask 027; ");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_GT(Size(c.target), 512) << "the output fits the limit above: that case shows nothing";
    struct stat st {};
    ASSERT_EQ(stat(c.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_THAT(Temporaries(dir), ::testing::IsEmpty());
  }
}

// An error found after an output was written whole keeps every target as it was: a tune that
// ends before --from (exit 2), and stems that find the disk full while the mix still fits.
TEST_F(RntuneOutputTest, AnErrorLaterInTheRunKeepsEveryTarget) {
  std::ofstream(Out("three.rtune")) << kThreeChannels;
  std::filesystem::create_directory(Out("stems"));
  struct Case {
    std::string args;
    std::string shell;
    const char* err;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"render " + Out("three.rtune") + " -o " + Out("keep.wav") + " --from 30", "", "before --from",
       {Out("keep.wav")}},
      // 250 KiB a file: the mix's 1 s (176 kB) fits, a float stem's (353 kB) does not.
      {"render " + Out("three.rtune") + " --seconds 1 -o " + Out("keep.wav") + " --stems " + Out("stems"),
       "ulimit -f 500; ", "File too large", {Out("keep.wav"), Out("stems/01-low.wav")}},
  };
  const std::string earlier = "an earlier output, whole\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    for (const std::string& target : c.targets) std::ofstream(target, std::ios::trunc) << earlier;
    const ToolRun run = Rntune(c.args, c.shell);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    for (const std::string& target : c.targets) EXPECT_EQ(Slurp(target), earlier) << target;
    EXPECT_THAT(Temporaries(dir_), ::testing::IsEmpty());
    EXPECT_THAT(Temporaries(Out("stems")), ::testing::IsEmpty());
  }
}

// An output that is one of the command's inputs (the same file: by name, through a hard link or a
// symbolic link, or a file the source includes) is refused with exit 2 before anything is
// written, naming both.
TEST_F(RntuneOutputTest, AnOutputThatIsAnInputIsRefused) {
  const std::string block = Out("tune.rnt");
  ASSERT_EQ(Rntune("build " + Out("tune.rtune") + " -o " + block).exit_code, 0);
  std::filesystem::create_hard_link(Out("tune.rtune"), Out("hard.rtune"));
  std::filesystem::create_symlink(block, Out("link.wav"));
  std::filesystem::create_directory(Out("stems"));
  std::filesystem::copy_file(block, Out("stems/effects.wav"));
  const std::string wav = Wav("in.wav", Signal(1, [](double t, float* l, float* r) { *l = *r = 0.5f * Sine(440, t); }));
  struct Case {
    std::string args;
    std::string output;  // as the command names it
    std::string input;
  };
  const std::string source = Out("tune.rtune"), library = Out("lib/synths.rtune");
  const std::string import = "import " + Out("song.mid") + " --patches " + Out("patches.rtune") + " -o ";
  const Case cases[] = {
      {"render " + source + " -o " + source, source, source},
      {"build " + source + " -o " + source, source, source},
      {"build " + source + " -o " + library, library, library},
      {"render " + source + " --png " + library, library, library},
      {"build " + source + " -o " + Out("hard.rtune"), Out("hard.rtune"), source},
      {"render " + block + " -o " + Out("link.wav"), Out("link.wav"), block},
      {"render " + block + " --png " + block, block, block},
      {"render " + Out("stems/effects.wav") + " --stems " + Out("stems"), Out("stems/effects.wav"),
       Out("stems/effects.wav")},
      {"source " + block + " -o " + block, block, block},
      {import + Out("song.mid"), Out("song.mid"), Out("song.mid")},
      {import + Out("patches.rtune"), Out("patches.rtune"), Out("patches.rtune")},
      {import + library, library, library},
      {"stats " + wav + " --png " + wav, wav, wav},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string before = Slurp(c.input);
    ASSERT_FALSE(before.empty());
    const ToolRun run = Rntune(c.args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr("output " + c.output + " would overwrite the input "));
    EXPECT_THAT(run.err, HasSubstr(std::filesystem::path(c.input).filename().string() + "; nothing was written"));
    EXPECT_EQ(Slurp(c.input), before);
    EXPECT_THAT(Temporaries(dir_), ::testing::IsEmpty());
    EXPECT_THAT(Temporaries(Out("stems")), ::testing::IsEmpty());
  }
  // A block read from a pipe is read as ever (no file that an output could be).
  const ToolRun piped = Rntune("render /dev/stdin --seconds 0.5 -o " + Out("piped.wav"), "cat " + block + " | ");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(Size(Out("piped.wav")), int64_t(kWavHeader + kBytesPerSecond / 2));
}

// SIGINT, which the render treats as the end of the render, puts the WAV and the stems (whole
// files up to the signal) in place and leaves the picture over its target unwritten; SIGHUP,
// which it does not handle, ends it with every target as it was. Neither leaves a temporary.
TEST_F(RntuneOutputTest, SignalsLeaveWholeFilesOrNone) {
  Tune slow = Saw(96 * 4000);
  slow.globals = {{0, 9739154}};
  const std::string long_tune = Save("long.tune", Write(slow));
  const std::string earlier = "an earlier output, whole\n";
  for (int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGHUP");
    const std::string wav = Out("render.wav"), stems = Out("stems"), png = Out("render.png");
    std::filesystem::create_directory(stems);
    for (const std::string& target : {wav, stems + "/01.wav", png}) std::ofstream(target, std::ios::trunc) << earlier;
    TerminalRun run({"render", long_tune, "-o", wav, "--stems", stems, "--png", png, "--seconds", "20000"});
    ASSERT_TRUE(run.started());
    // Signalled once the stem's temporary holds a megabyte (the mix's then holds half of that).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < end) {
      for (const std::string& name : Temporaries(stems)) written = written || Size(stems + "/" + name) > (1 << 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(written) << "no stem being written: " << run.screen();
    run.Signal(signal);
    const int status = run.Wait(std::chrono::seconds(20));
    ASSERT_NE(status, -1) << "the render went on after the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_EQ(Slurp(png), earlier);
    if (signal == SIGINT) {
      ExpectCompleteHeader(wav);
      const size_t mix = ReadWav(wav).size();
      EXPECT_GT(mix, 0u);
      EXPECT_EQ(ReadWav(stems + "/01.wav").size(), mix) << "the stem is not the whole render up to the signal";
    } else {
      EXPECT_EQ(Slurp(wav), earlier);
      EXPECT_EQ(Slurp(stems + "/01.wav"), earlier);
    }
    EXPECT_THAT(Temporaries(dir_), ::testing::IsEmpty());
    EXPECT_THAT(Temporaries(stems), ::testing::IsEmpty());
  }
}
}  // namespace
}  // namespace rn::tune

namespace rn::tune {
namespace {

// ---- The command line: sources everywhere, options, formats, musical units ----

class RntuneCommandLineTest : public RntuneOutputTest {
 protected:
  void SetUp() override {
    RntuneOutputTest::SetUp();
    // "H3" is no note: an error in the tune, at line 6, column 8.
    std::ofstream(Out("bad.rtune")) << "tune \"Bad\"\ninclude \"lib/synths.rtune\"\ntempo 120\n"
                                       "channel 1 lead tone\nsection a bars 1\n  lead H3 w\nend\n";
    std::ofstream(Out("badpatches.rtune")) << "include \"lib/synths.rtune\"\nmidi default nosuch\n";
  }

  // rntune with its standard output through a pipe (as `rntune ... | flac -d -` has it); the
  // exit code is rntune's.
  ToolRun Piped(const std::string& args) {
    const std::string out = dir_ + "/out.bin", err = dir_ + "/err.txt", rc = dir_ + "/rc.txt";
    const std::string command = "{ " + std::string(RNTUNE_PATH) + " " + args + " 2>" + err + "; echo $? >" + rc +
                                "; } | cat >" + out;
    std::system(command.c_str());
    ToolRun run;
    run.exit_code = std::atoi(Slurp(rc).c_str());
    run.out = Slurp(out);
    run.err = Slurp(err);
    return run;
  }
};

// check, info, dump and source take a tune source as they take a block, compiled in memory (with
// its includes found beside it): the same moments as the built block, and the source's own
// errors at file:line:column (exit 1) or an unreadable file (exit 2). A text file without the
// .rtune name is a source too.
TEST_F(RntuneCommandLineTest, EveryCommandTakesASourceOrABlock) {
  const std::string source = Out("tune.rtune"), block = Out("tune.rnt");
  ASSERT_EQ(Rntune("build " + source + " -o " + block).exit_code, 0);
  std::filesystem::copy_file(source, Out("tune.txt"));
  const ToolRun dumped = Rntune("dump " + block);
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  const std::string bad = Out("bad.rtune");
  struct Case {
    std::string args;
    int exit_code;
    std::string out, err;
  };
  const Case cases[] = {
      {"dump " + source, 0, dumped.out, ""},
      {"dump " + Out("tune.txt"), 0, dumped.out, ""},
      {"check " + source, 0, "", ""},
      {"info " + source, 0, "channel names: 1 lead\n", ""},
      {"source " + source, 0, "channel 1 ", ""},
      {"check " + bad, 1, "", "bad.rtune:6:8: unknown word 'H3'"},
      {"info " + bad, 1, "", "bad.rtune:6:8: "},
      {"dump " + bad, 1, "", "bad.rtune:6:8: "},
      {"check " + Out("missing.rtune"), 2, "", "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = Rntune(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.args.rfind("dump", 0) == 0 && c.exit_code == 0) {
      EXPECT_EQ(run.out, c.out);
    } else {
      EXPECT_THAT(run.out, HasSubstr(c.out));
    }
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

// A MIDI file plays at once with the General MIDI bank: import without --patches says what it
// made, and render takes the file itself, sounding as the imported block does.
TEST_F(RntuneCommandLineTest, MidiFilesPlayWithTheGeneralMidiBank) {
  const ToolRun imported = Rntune("import " + Out("song.mid") + " -o " + Out("gm.rnt"));
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_THAT(imported.err, HasSubstr("100 notes, at most 1 at once, 0 stolen"));
  ASSERT_EQ(Rntune("render " + Out("gm.rnt") + " -o " + Out("block.wav")).exit_code, 0);
  const ToolRun direct = Rntune("render " + Out("song.mid") + " -o " + Out("direct.wav"));
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  const std::vector<float> block = ReadWav(Out("block.wav")), midi = ReadWav(Out("direct.wav"));
  ASSERT_GT(block.size(), 44100u);
  EXPECT_EQ(midi, block);
  float peak = 0;
  for (float v : midi) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 0.05f) << "the bank's piano is silent";
}

// `include "lib/drums.rtune"` from a folder of one's own: found through -I or $RAVELNOTE_LIB (a
// folder that holds lib/), else refused with the folders it looked in, the installed library's
// among them (PREFIX/share/ravelnote beside PREFIX/bin/rntune).
TEST_F(RntuneCommandLineTest, IncludesFromTheLibraryFolders) {
  std::filesystem::create_directories(Out("mine"));
  const std::string source = Out("mine/kit.rtune");
  std::ofstream(source) << "include \"lib/drums.rtune\"\ntune \"Kit\"\nchannel 10 kick kick\nsection m\n  kick C2 q\nend\n";
  const std::string tunes = RAVELNOTE_TUNES_DIR;
  const std::string installed = std::filesystem::path(RNTUNE_PATH).parent_path().parent_path().string() + "/share/ravelnote/";
  struct Case {
    std::string shell, args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {"", "check " + source + " -I " + tunes, 0, ""},
      {"RAVELNOTE_LIB=" + tunes + " ", "check " + source, 0, ""},
      {"RAVELNOTE_LIB= ", "check " + source, 1, "(looked in " + Out("mine/") + ", " + installed + ")"},
      {"RAVELNOTE_LIB=/nowhere ", "build " + source + " -o " + Out("kit.rnt"), 1,
       "(looked in " + Out("mine/") + ", /nowhere/, " + installed + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell + c.args);
    const ToolRun run = Rntune(c.args, c.shell);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

// getopt_long's conventions: --name=value, -oVALUE, options after the operand, --help anywhere
// (the help and nothing else); a usage error is one line and a pointer to the help, exit 2; a
// source error is exit 1 wherever it is, in the main file or in a patches file.
TEST_F(RntuneCommandLineTest, OptionsAndExitCodes) {
  const std::string source = Out("tune.rtune");
  const std::string import = "import " + Out("song.mid") + " -o " + Out("i.rnt") + " --patches ";
  struct Case {
    std::string args;
    int exit_code;
    std::string made;  // a file the run writes, or "" for none
    std::string out, err;
  };
  const Case cases[] = {
      {"render " + source + " --output=" + Out("a.wav") + " --seconds=0.1", 0, Out("a.wav"), "wrote", ""},
      {"render -o" + Out("b.wav") + " " + source + " --seconds 0.1", 0, Out("b.wav"), "wrote", ""},
      {"build --output=" + Out("c.rnt") + " -I " + Out("lib") + " " + source, 0, Out("c.rnt"), "", ""},
      {"render " + source + " -o " + Out("d.wav") + " --help", 0, "", "Usage: rntune render [OPTION]... FILE\n", ""},
      {"check --help", 0, "", "\nSources:\n  -I, --include=DIR", ""},
      {"render " + source + " -o " + Out("e.wav") + " --bogus", 2, "",
       "", "rntune render: unknown option --bogus\nTry 'rntune render --help' for more information.\n"},
      {"render " + source + " -o", 2, "", "", "rntune render: -o needs a value\nTry 'rntune render --help'"},
      {"render " + source + " -x", 2, "", "", "rntune render: unknown option -x\n"},
      // A long option's unique prefix is the option; a prefix of several is refused, naming them.
      {"render " + source + " --sec=0.1 -o " + Out("p.wav"), 0, Out("p.wav"), "wrote", ""},
      {"render " + source + " --s 1 -o " + Out("q.wav"), 2, "", "", "ambiguous option --s (--stems, --seconds"},
      {"render " + source + " --seconds=x -o " + Out("f.wav"), 2, "", "", "--seconds takes"},
      {"params extra", 2, "", "", "Try 'rntune params --help'"},
      {"build " + Out("bad.rtune") + " -o " + Out("g.rnt"), 1, "", "", "bad.rtune:6:8: "},
      {import + Out("badpatches.rtune"), 1, "", "", "badpatches.rtune:2:"},
      {import + Out("nopatches.rtune"), 2, "", "", "nopatches.rtune"},
      {import + Out("patches.rtune"), 0, Out("i.rnt"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = Rntune(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.out));
    EXPECT_THAT(run.err, HasSubstr(c.err));
    if (!c.made.empty()) {
      EXPECT_TRUE(std::filesystem::exists(c.made));
    }
  }
  // A usage error is the one line and the pointer; --help lists one option a line, in groups.
  const ToolRun wrong = Rntune("render " + source + " --bogus");
  EXPECT_EQ(std::count(wrong.err.begin(), wrong.err.end(), '\n'), 2) << wrong.err;
  const ToolRun help = Rntune("render --help");
  for (const char* line : {"\nOutput:\n", "\n  -o, --output=FILE ", "\n  -b, --bits=BITS ", "\n      --solo=CH,... ",
                           "\nFigures:\n", "\n      --stats ", "\nExit status: 0 success, 1 "})
    EXPECT_THAT(help.out, HasSubstr(line));
  EXPECT_FALSE(std::filesystem::exists(Out("d.wav"))) << "--help wrote the render";
}

// The bytes of a file from `at`, as text.
std::string Bytes(const std::string& text, size_t at, size_t count) {
  return text.size() >= at + count ? text.substr(at, count) : "";
}

// A RIFF file's fmt fields and its data size: {format tag, channels, rate, bits, data bytes}.
std::array<uint32_t, 5> WavFormat(const std::string& bytes) {
  std::array<uint32_t, 5> f{};
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    const std::string id = bytes.substr(at, 4);
    if (id == "fmt " && at + 24 <= bytes.size()) {
      uint16_t tag = 0, channels = 0, bits = 0;
      std::memcpy(&tag, bytes.data() + at + 8, 2);
      std::memcpy(&channels, bytes.data() + at + 10, 2);
      std::memcpy(&f[2], bytes.data() + at + 12, 4);
      std::memcpy(&bits, bytes.data() + at + 22, 2);
      f[0] = tag, f[1] = channels, f[3] = bits;
    }
    if (id == "data") f[4] = size;
    at += 8 + size + (size & 1);
  }
  return f;
}

// The format follows the extension (or --type), with --bits and --rate; one it cannot write, a
// name without an extension and a sample size the format cannot hold are refused with exit 2,
// naming the formats; standard output takes the formats that stream.
TEST_F(RntuneCommandLineTest, OutputFormats) {
  const std::string render = "render " + Out("tune.rtune") + " --seconds 0.5 ";
  constexpr uint32_t kPcm = 1, kFloat = 3;
  struct Case {
    std::string args, name;
    int exit_code;
    std::string magic;                 // the file's first bytes; "" for no file
    std::array<uint32_t, 5> wav;       // for a WAV: tag, channels, rate, bits, data bytes
    const char* err;
  };
  const Case cases[] = {
      {"", "a.wav", 0, "RIFF", {kPcm, 2, 44100, 16, 22050 * 4}, ""},
      {"--bits 24 --rate 48000", "b.wav", 0, "RIFF", {kPcm, 2, 48000, 24, 24000 * 6}, ""},
      {"--bits 32f", "c.wav", 0, "RIFF", {kFloat, 2, 44100, 32, 22050 * 8}, ""},
      {"-r 22050", "d.wav", 0, "RIFF", {kPcm, 2, 22050, 16, 11025 * 4}, ""},
      {"", "e.flac", 0, "fLaC", {}, ""},
      {"", "e.FLAC", 0, "fLaC", {}, ""},
      {"--bits 24", "f.flac", 0, "fLaC", {}, ""},
      {"", "g.ogg", 0, "OggS", {}, ""},
      {"", "h.aiff", 0, "FORM", {}, ""},
      {"--type flac", "noextension", 0, "fLaC", {}, ""},
      {"", "noextension", 2, "", {}, "has no extension"},
      {"", "i.xyz", 2, "", {}, "cannot write .xyz files: the formats are wav, flac, ogg"},
      {"--type xyz", "j.wav", 2, "", {}, "no format called 'xyz'"},
      {"--bits 32f", "k.flac", 2, "", {}, "flac cannot hold float samples"},
      {"--bits 24", "l.ogg", 2, "", {}, "ogg is lossy"},
      {"--bits 12", "m.wav", 2, "", {}, "--bits takes 16, 24 or 32f"},
      {"--rate 100", "n.wav", 2, "", {}, "--rate takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " -o " + c.name);
    const ToolRun run = Rntune(render + c.args + " -o " + Out(c.name.c_str()));
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    const std::string bytes = Slurp(Out(c.name.c_str()));
    if (c.magic.empty()) {
      EXPECT_FALSE(std::filesystem::exists(Out(c.name.c_str())));
      continue;
    }
    EXPECT_EQ(Bytes(bytes, 0, 4), c.magic);
    if (c.magic == "RIFF") {
      EXPECT_EQ(WavFormat(bytes), c.wav);
    }
    std::filesystem::remove(Out(c.name.c_str()));
  }
  // Standard output: FLAC and raw stream through a pipe, with what rntune says on stderr; a WAV
  // needs a file it can seek in.
  ToolRun run = Piped(render + "-o - --type flac");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Bytes(run.out, 0, 4), "fLaC");
  EXPECT_THAT(run.err, HasSubstr("wrote standard output"));
  run = Piped(render + "-o - --type raw");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.size(), 22050u * 4);
  run = Piped(render + "-o - --type wav");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("flac, ogg, mp3, au and raw stream"));
  run = Piped(render + "-o -");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("give --type"));
}

// stats reads any rate and channel count: a mono 48 kHz sine at -20 dBFS reads as a centred
// stereo one (-20 LUFS, correlation 1) and lasts its own length at its own rate.
TEST_F(RntuneCommandLineTest, StatsReadsAnyRateAndChannelCount) {
  const double amplitude = 0.1;
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
  };
  for (const Case& c : {Case{"mono48.wav", 48000, 1}, Case{"stereo32.wav", 32000, 2}, Case{"four.wav", 44100, 4}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(size_t(3 * c.rate) * c.channels);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = float(amplitude * std::sin(2 * M_PI * 997 * double(i / c.channels) / c.rate));
    WriteWav16(Out(c.name), samples, c.rate, c.channels);
    const ToolRun run = Rntune(std::string("stats ") + Out(c.name));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NEAR(Figure("\n" + run.out, "sample peak"), -20.0, 0.05) << run.out;
    EXPECT_NEAR(Figure(run.out, "integrated loudness"), -20.0, 0.2) << run.out;
    EXPECT_NEAR(Figure(run.out, "correlation"), 1.0, 0.001) << run.out;
    EXPECT_NEAR(HeardSeconds(run.out), 3.0, 0.01) << run.out;
  }
}

// Times in bars and beats of the tune's time signatures: info's latest event, through a change of
// signature and a compound metre (6/8 counts eighths).
TEST_F(RntuneCommandLineTest, TimesInBarsAndBeats) {
  struct Case {
    std::vector<GlobalEvent> globals;
    uint32_t tick;
    const char* says;
  };
  const Case cases[] = {
      {{}, 0, "bar 1, beat 1 (0 ticks)"},
      {{}, 672, "bar 2, beat 4 (672 ticks)"},
      {{{0, 500000, 3, 4}}, 288 + 48, "bar 2, beat 1.5 (336 ticks)"},
      {{{0, 500000, 4, 4}, {384, 500000, 3, 4}}, 384 + 288 + 96, "bar 3, beat 2 (768 ticks)"},
      {{{0, 500000, 6, 8}}, 288 + 5 * 48, "bar 2, beat 6 (528 ticks)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Tune tune = EmptyTune();
    tune.globals = c.globals;
    AddNotes(&tune, 1, {{c.tick, 60, 100}});
    const ToolRun run = Rntune("info " + Save("t.tune", Write(tune)));
    EXPECT_THAT(run.out, HasSubstr(std::string("latest event: ") + c.says + "\n"));
  }
}

// --solo and --mute take the source's channel names as they take numbers; a name the source does
// not have is refused, listing the names it has.
TEST_F(RntuneCommandLineTest, SoloAndMuteByName) {
  std::ofstream(Out("three.rtune")) << kThreeChannels;
  const std::string render = "render " + Out("three.rtune") + " --seconds 2 -o ";
  for (const auto& [by_number, by_name] : {std::pair("--solo 2", "--solo mid"), std::pair("--mute 1,3", "--mute low,high"),
                                          std::pair("--mute 3", "--mute=high --mute 3")}) {
    SCOPED_TRACE(by_name);
    ASSERT_EQ(Rntune(render + Out("n.wav") + " " + by_number).exit_code, 0);
    const ToolRun run = Rntune(render + Out("m.wav") + " " + by_name);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Slurp(Out("m.wav")), Slurp(Out("n.wav")));
  }
  const ToolRun run = Rntune(render + Out("x.wav") + " --mute bass");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("no channel 'bass'; give channels 1 to 16 or the source's names: low, mid, high"));
}

}  // namespace
}  // namespace rn::tune
