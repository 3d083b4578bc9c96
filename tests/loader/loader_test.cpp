// The loader against the states a temporary directory can be in: what is loaded, what lies on disk.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loader/synth_loader.h"
#include "tunes/tunes.h"

namespace rn::loader {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& p, const std::vector<uint8_t>& bytes, fs::perms perms = fs::perms(0600)) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  fs::permissions(p, perms);
}

std::vector<uint8_t> Image() {
  auto s = LibraryImage();
  return {s.begin(), s.end()};
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("loader-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    marker_ = dir_.string() + ".planted";
    fs::remove(marker_);
    setenv("RAVELNOTE_PLANTED_MARKER", marker_.c_str(), 1);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove(marker_);
  }
  LoadResult Load() {
    LoadResult r = LoadImage(LibraryImage(), dir_.string() + "/");
    if (r.handle) {
      // What was loaded is the synthesizer, with its entry points.
      EXPECT_NE(dlsym(r.handle, "Init"), nullptr);
      EXPECT_NE(dlsym(r.handle, "FadeOut"), nullptr);
    }
    return r;
  }
  fs::path Path() const { return dir_ / "rnsynth.so"; }
  // The file on disk is our image, a regular file of ours that nobody else may write.
  void ExpectOurFile() {
    struct stat st {};
    ASSERT_EQ(lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadBytes(Path()), Image());
    // No temporary copies are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
  bool PlantedRan() const { return fs::exists(marker_); }

  fs::path dir_;
  std::string marker_;
};

TEST_F(LoaderTest, EmptyDirectoryGetsTheImageWrittenAndLoaded) {
  LoadResult r = Load();
  EXPECT_EQ(r.source, LoadSource::kWrittenFile);
  ExpectOurFile();
}

TEST_F(LoaderTest, OurOwnFileIsReusedWithoutWriting) {
  WriteBytes(Path(), Image());
  struct stat before {};
  stat(Path().c_str(), &before);
  LoadResult r = Load();
  EXPECT_EQ(r.source, LoadSource::kExistingFile);
  struct stat after {};
  stat(Path().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  ExpectOurFile();
}

TEST_F(LoaderTest, FilesThatAreNotExactlyOursAreReplaced) {
  std::vector<uint8_t> longer = Image();
  longer.insert(longer.end(), 4096, 0xAB);  // a damaged file longer than the image
  std::vector<uint8_t> damaged = Image();
  damaged[damaged.size() / 2] ^= 0xFF;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    fs::perms perms;
  } cases[] = {
      {"a different file", {'n', 'o', 'p', 'e'}, fs::perms(0600)},
      {"a damaged file longer than the image", longer, fs::perms(0600)},
      {"a damaged file of the same length", damaged, fs::perms(0600)},
      {"our image, writable by others", Image(), fs::perms(0666)},
      {"our image, writable by the group", Image(), fs::perms(0620)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(Path(), c.bytes, c.perms);
    LoadResult r = Load();
    EXPECT_EQ(r.source, LoadSource::kWrittenFile);
    ExpectOurFile();
    fs::remove(Path());
  }
}

TEST_F(LoaderTest, PlantedForeignLibraryIsNeverLoaded) {
  for (fs::perms perms : {fs::perms(0600), fs::perms(0755), fs::perms(0777)}) {
    fs::copy_file(PLANTED_SO, Path(), fs::copy_options::overwrite_existing);
    fs::permissions(Path(), perms);
    LoadResult r = Load();
    EXPECT_NE(r.source, LoadSource::kNone);
    EXPECT_FALSE(PlantedRan());
    ExpectOurFile();
    fs::remove(Path());
  }
}

TEST_F(LoaderTest, SymlinkIsNotFollowedAndItsTargetIsUntouched) {
  // Even a link to a perfect copy of the image is not used: the link itself is replaced.
  const fs::path target = dir_.string() + ".target";
  WriteBytes(target, Image());
  fs::create_symlink(target, Path());
  LoadResult r = Load();
  EXPECT_EQ(r.source, LoadSource::kWrittenFile);
  ExpectOurFile();
  EXPECT_EQ(ReadBytes(target), Image());

  // A link to a foreign library: it never runs.
  fs::remove(Path());
  fs::create_symlink(PLANTED_SO, Path());
  r = Load();
  EXPECT_EQ(r.source, LoadSource::kWrittenFile);
  EXPECT_FALSE(PlantedRan());
  ExpectOurFile();
  fs::remove(target);
}

TEST_F(LoaderTest, FileOwnedByAnotherUserIsNeverLoaded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  WriteBytes(Path(), Image(), fs::perms(0644));
  ASSERT_EQ(chown(Path().c_str(), 65534, 65534), 0);
  LoadResult r = Load();
  // Root may replace it; a user would load from memory instead. Either way the foreign file
  // does not run.
  EXPECT_TRUE(r.source == LoadSource::kWrittenFile || r.source == LoadSource::kMemory);
  if (r.source == LoadSource::kWrittenFile) ExpectOurFile();
}

TEST_F(LoaderTest, UnusableDirectoriesLoadFromMemoryAndWriteNothing) {
  const fs::path plain_file = dir_ / "not-a-directory";
  WriteBytes(plain_file, {'x'});
  for (std::string directory : {(dir_ / "missing").string() + "/", plain_file.string() + "/",
                                std::string("/proc/")}) {
    SCOPED_TRACE(directory);
    LoadResult r = LoadImage(LibraryImage(), directory);
    EXPECT_EQ(r.source, LoadSource::kMemory);
    EXPECT_NE(r.handle, nullptr);
    EXPECT_FALSE(fs::exists(directory + "rnsynth.so"));
  }
}

TEST(TempDirectoryTest, FollowsTmpdirWhenAbsolute) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {nullptr, "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"relative/dir", "/tmp/"}, {"", "/tmp/"},
  };
  for (const Case& c : cases) {
    if (c.tmpdir) setenv("TMPDIR", c.tmpdir, 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(TempDirectory(), c.expected);
  }
  unsetenv("TMPDIR");
}

TEST(SynthInitTest, BindsAllSevenEntryPointsAndNeverCallsNullOnes) {
  // Before any load, the entry points are null and SynthPlay does nothing.
  EXPECT_EQ(Play, nullptr);
  SynthPlay();
  const std::string dir = ::testing::TempDir() + "synthinit-" + std::to_string(getpid());
  fs::create_directories(dir);
  setenv("TMPDIR", dir.c_str(), 1);
  ASSERT_TRUE(SynthInit(rn::tunes::kTunes[0].data, nullptr));
  EXPECT_NE(LibraryHandle(), nullptr);
  EXPECT_TRUE(fs::exists(dir + "/rnsynth.so"));
  for (void* fn : {reinterpret_cast<void*>(Init), reinterpret_cast<void*>(Play), reinterpret_cast<void*>(Stop),
                   reinterpret_cast<void*>(GetTime), reinterpret_cast<void*>(Close),
                   reinterpret_cast<void*>(DoTick), reinterpret_cast<void*>(FadeOut)})
    EXPECT_NE(fn, nullptr);
  SynthPlay();
  Close();
  // Once loaded, later calls touch no file: the library stays loaded even with the file gone.
  fs::remove(dir + "/rnsynth.so");
  void* handle = LibraryHandle();
  ASSERT_TRUE(SynthInit(rn::tunes::kTunes[1].data, nullptr));
  EXPECT_EQ(LibraryHandle(), handle);
  EXPECT_FALSE(fs::exists(dir + "/rnsynth.so"));
  Close();
  unsetenv("TMPDIR");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rn::loader

namespace rn::loader {
namespace {

TEST(LibraryImageTest, IsTheStrippedLibraryAndAtMost128KB) {
  const auto image = LibraryImage();
  ASSERT_GT(image.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + 1, 3), "ELF");
#if defined(NDEBUG) && !defined(RAVELNOTE_SANITIZED)
  // The program carries this image: it must stay small. (Debug and sanitizer builds are larger.)
  EXPECT_LE(image.size(), 128u * 1024u);
#endif
}

}  // namespace
}  // namespace rn::loader
