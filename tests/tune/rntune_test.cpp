// Runs the built rntune binary on writer-built files: dump lines, findings, exit codes, renders.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "tune_test_util.h"

namespace rn::tune {
namespace {

using testing::AddNotes;
using testing::EmptyTune;
using ::testing::HasSubstr;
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

  ToolRun Rntune(const std::string& args) {
    const std::string out = dir_ + "/out.txt";
    const std::string err = dir_ + "/err.txt";
    // A render that does not stop dies at 128 MiB of output (sh counts 512-byte blocks) instead
    // of filling the disk.
    const std::string command =
        "ulimit -f 262144; " + std::string(RNTUNE_PATH) + " " + args + " >" + out + " 2>" + err;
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
       {"tick division: 96\n", "tempo: 413793\n", "channels with notes: 1, 3-4\n", "notes: 4\n",
        "controller events: 1 (1, 0, 0, 0, 0, 0, 0)\n", "notes per channel: 2, 0, 1, 1, 0,",
        "S: 22\n", "patch records: 2\n", "texts T: 2\n", "bytes after the end of use: 3\n",
        "moments with events: 2\n", "largest stream: 13\n", "frames before the last event: 18248\n",
        "seconds: 0.41\n"}) {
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
      {"", 2, "usage"},
      {"frobnicate x", 2, "unknown command"},
      {"dump", 2, "one FILE"},
      {"info a b", 2, "one FILE"},
      {"dump " + dir_ + "/missing", 2, "cannot open"},
      {"check " + dir_, 2, "cannot read"},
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

}  // namespace
}  // namespace rn::tune
