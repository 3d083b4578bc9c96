// Golden renders: one driver for every case that golden/cases.txt lists. A case is a tune block
// (golden/cases/NAME.rnt) and its expected render (NAME.flac); the driver plays the block for
// the listed number of seconds and compares, sample by sample, within 4 LSB (-78 dBFS).
//
// On a mismatch the actual render goes into the build tree (golden-actual/NAME.flac) and the
// message names it, the first sample out of tolerance and the largest difference.
// RAVELNOTE_REGEN_GOLDEN=1 rewrites the expected renders instead of comparing; the build target
// rn_regen_golden rewrites the blocks too (see docs/synth-golden.md).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "synth/player.h"
#include "synth_test_util.h"
#include "tune/checker.h"

namespace rn::synth {
namespace {

namespace fs = std::filesystem;

constexpr int kToleranceLsb = 4;
const fs::path kGoldenDir = RN_GOLDEN_DIR;
const fs::path kCasesDir = kGoldenDir / "cases";
const fs::path kActualDir = RN_GOLDEN_ACTUAL_DIR;

struct GoldenCase {
  std::string name;
  double seconds = 0;
  int line = 0;
};

void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.name;
}

// The manifest: "NAME SECONDS what it shows" a line; '#' starts a comment. A line that does not
// parse becomes a case with seconds <= 0, which fails with its line number.
std::vector<GoldenCase> ReadManifest() {
  std::vector<GoldenCase> cases;
  std::ifstream in(kGoldenDir / "cases.txt");
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    text = text.substr(0, text.find('#'));
    std::istringstream fields(text);
    GoldenCase c;
    c.line = line;
    if (!(fields >> c.name)) continue;
    if (!(fields >> c.seconds)) c.seconds = 0;
    cases.push_back(c);
  }
  return cases;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Plays a block from its first tick; checks it as the program checks its own tunes first.
::testing::AssertionResult RenderBlock(const std::vector<uint8_t>& bytes, double seconds,
                                       std::vector<int16_t>* pcm) {
  const auto findings = tune::CheckBlock(bytes.data(), bytes.size());
  if (!findings.empty()) return ::testing::AssertionFailure() << tune::FormatFinding(findings[0]);
  tune::Block block;
  std::string error;
  if (!tune::ReadBlock(bytes.data(), bytes.size(), &block, &error))
    return ::testing::AssertionFailure() << error;
  auto player = std::make_unique<Player>();
  player->Load(block);
  player->Start();
  const auto frames = static_cast<uint32_t>(seconds * kSampleRate + 0.5);
  pcm->assign(2 * static_cast<size_t>(frames), 0);
  player->Render(pcm->data(), frames);
  return ::testing::AssertionSuccess();
}

// Where two renders part, in words; empty when they agree within the tolerance.
std::string Differences(const std::vector<int16_t>& expected, const std::vector<int16_t>& actual) {
  std::ostringstream out;
  if (expected.size() != actual.size())
    out << expected.size() / 2 << " frames expected, " << actual.size() / 2 << " rendered; ";
  size_t first = SIZE_MAX, largest = 0, count = 0;
  int largest_lsb = 0;
  const size_t n = std::min(expected.size(), actual.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = std::abs(expected[i] - actual[i]);
    if (d <= kToleranceLsb) continue;
    ++count;
    if (first == SIZE_MAX) first = i;
    if (d > largest_lsb) {
      largest_lsb = d;
      largest = i;
    }
  }
  auto at = [&](size_t i) {
    std::ostringstream s;
    s << "frame " << i / 2 << " (" << static_cast<double>(i / 2) / kSampleRate << " s) "
      << (i % 2 ? "right" : "left") << ": " << expected[i] << " expected, " << actual[i]
      << " rendered";
    return s.str();
  };
  if (count > 0)
    out << count << " samples differ by more than " << kToleranceLsb << " LSB; first at "
        << at(first) << "; largest " << largest_lsb << " LSB at " << at(largest);
  return out.str();
}

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, MatchesTheExpectedRender) {
  const GoldenCase& c = GetParam();
  ASSERT_GT(c.seconds, 0) << "cases.txt line " << c.line << ": NAME SECONDS expected";
  const fs::path block_path = kCasesDir / (c.name + ".rnt");
  const fs::path expected_path = kCasesDir / (c.name + ".flac");
  const fs::path actual_path = kActualDir / (c.name + ".flac");
  const auto bytes = ReadBytes(block_path);
  ASSERT_FALSE(bytes.empty()) << "missing " << block_path << "; run make_golden_cases";
  std::vector<int16_t> actual;
  ASSERT_TRUE(RenderBlock(bytes, c.seconds, &actual)) << block_path;
  // A case that plays silence would match a silent render and prove nothing.
  int peak = 0;
  for (int16_t v : actual) peak = std::max(peak, std::abs(static_cast<int>(v)));
  ASSERT_GT(peak, 1000) << c.name << " renders (nearly) silence";

  std::vector<int16_t> expected;
  const bool have_expected = testing::ReadFlac16(expected_path.string(), &expected);
  const char* regen = std::getenv("RAVELNOTE_REGEN_GOLDEN");
  if (regen && std::string(regen) == "1") {
    // An unchanged render leaves its file untouched.
    if (!have_expected || expected != actual) {
      ASSERT_TRUE(testing::WriteFlac16(expected_path.string(), actual)) << expected_path;
    }
    GTEST_SKIP() << "regenerated " << expected_path;
  }
  ASSERT_TRUE(have_expected) << "missing " << expected_path
                             << "; run with RAVELNOTE_REGEN_GOLDEN=1 to create it";
  const std::string differences = Differences(expected, actual);
  if (differences.empty()) {
    fs::remove(actual_path);  // a render left by an earlier failure
    return;
  }
  fs::create_directories(kActualDir);
  const bool written = testing::WriteFlac16(actual_path.string(), actual);
  ADD_FAILURE() << c.name << ": " << differences << ".\nExpected: " << expected_path.string()
                << "\nRendered: " << (written ? actual_path.string() : "(could not be written)");
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(ReadManifest()),
                         [](const auto& param_info) { return param_info.param.name; });

// Every block in cases/ is listed, once, so that none is silently left out of the run.
TEST(GoldenManifestTest, ListsEveryBlockOnce) {
  const auto cases = ReadManifest();
  ASSERT_FALSE(cases.empty()) << kGoldenDir / "cases.txt";
  std::set<std::string> listed;
  for (const GoldenCase& c : cases)
    EXPECT_TRUE(listed.insert(c.name).second) << c.name << " listed twice (line " << c.line << ")";
  for (const auto& entry : fs::directory_iterator(kCasesDir)) {
    if (entry.path().extension() != ".rnt") continue;
    EXPECT_TRUE(listed.count(entry.path().stem().string()))
        << entry.path() << " is not listed in cases.txt";
  }
}

}  // namespace
}  // namespace rn::synth
