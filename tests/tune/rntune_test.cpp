// Runs the built rntune binary on writer-built files: dump lines, findings and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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
    const std::string command = std::string(RNTUNE_PATH) + " " + args + " >" + out + " 2>" + err;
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
