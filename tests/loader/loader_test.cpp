// The loader against the states a temporary directory can be in: what is loaded, what lies on disk.
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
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

// Something planted at the path that is not a regular file. Nothing of it is ever opened for
// reading: a FIFO would block the open until a writer comes (the disc would never start), a device
// could act on being opened.
TEST_F(LoaderTest, NonRegularFilesNeverBlockAndAreReplacedOrAvoided) {
  struct Case {
    const char* what;
    std::function<int(const char* path)> plant;  // 0, or an errno when it cannot be made here
    LoadSource expected;
  } cases[] = {
      {"a FIFO", [](const char* p) { return mkfifo(p, 0666) == 0 ? 0 : errno; }, LoadSource::kWrittenFile},
      {"a socket",
       [](const char* p) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p);
         const int error = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
         close(s);
         return error;
       },
       LoadSource::kWrittenFile},
      {"a character device (/dev/null's numbers)",
       [](const char* p) { return mknod(p, S_IFCHR | 0666, makedev(1, 3)) == 0 ? 0 : errno; },
       LoadSource::kWrittenFile},
      // A directory cannot be renamed over: the image comes from memory and the directory stays.
      {"a directory", [](const char* p) { return mkdir(p, 0700) == 0 ? 0 : errno; }, LoadSource::kMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (const int error = c.plant(Path().c_str()); error != 0) {
      // Making a device node needs a privilege that a user or a container may lack.
      std::printf("skipped %s: %s\n", c.what, std::strerror(error));
      continue;
    }
    // A writer waits on the FIFO: its open returns only when someone opens the FIFO for reading,
    // which the loader must never do (even a non-blocking open that reads nothing). A second name
    // keeps the FIFO reachable after the loader has replaced it, so that the writer can be let go.
    const bool fifo = fs::is_fifo(Path());
    const std::string kept = Path().string() + ".fifo";
    std::atomic<bool> writer_let_in{false};
    std::thread writer;
    if (fifo) {
      ASSERT_EQ(link(Path().c_str(), kept.c_str()), 0) << std::strerror(errno);
      writer = std::thread([&] {
        const int fd = open(kept.c_str(), O_WRONLY | O_CLOEXEC);
        writer_let_in = true;
        if (fd >= 0) close(fd);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer waits in open()
    }
    auto load = std::async(std::launch::async, [this] { return Load(); });
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a loader stuck in open() on the FIFO go, so that the test ends and says so.
      close(open(Path().c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "loading blocked on " << c.what;
    }
    const LoadResult r = load.get();
    if (fifo) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(writer_let_in) << "the loader opened the FIFO for reading";
      const int reader = open(kept.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
      writer.join();
      if (reader >= 0) close(reader);
      fs::remove(kept);
    }
    EXPECT_EQ(r.source, c.expected);
    if (c.expected == LoadSource::kWrittenFile) ExpectOurFile();
    else EXPECT_TRUE(fs::is_directory(Path()));
    fs::remove_all(Path());
  }
}

// A temporary directory that forbids executing: the image is written once (the disc cannot know
// before), loads from memory, and a later start finds our byte-identical file and leaves it as it
// is instead of writing and syncing it again. Made real with a noexec tmpfs in a mount namespace
// of this process.
TEST_F(LoaderTest, NoexecDirectoryLoadsFromMemoryAndKeepsOurFileUnwritten) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("rn-noexec", dir_.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a noexec tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir_.string()};

  LoadResult r = Load();
  EXPECT_EQ(r.source, LoadSource::kMemory);
  ExpectOurFile();
  struct stat before {};
  ASSERT_EQ(stat(Path().c_str(), &before), 0);

  r = Load();
  EXPECT_EQ(r.source, LoadSource::kMemory);
  struct stat after {};
  ASSERT_EQ(stat(Path().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "our file was replaced";
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "our file was written again";
  ExpectOurFile();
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

namespace rn::loader {
namespace {

// What the process writes on stderr while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

int CountLines(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

TEST(SilentFailureTest, ALibraryThatCannotLoadIsExplainedOnceOnStderr) {
  if (LibraryHandle() != nullptr) GTEST_SKIP() << "the library is already loaded in this process";
  static const uint8_t kNotALibrary[] = {'n', 'o', 't', ' ', 'e', 'l', 'f'};
  SetLibraryImageForTesting(kNotALibrary);
  setenv("TMPDIR", "/proc/", 1);
  StderrCapture capture;
  for (int track = 0; track < 3; ++track) EXPECT_FALSE(SynthInit(rn::tunes::kTunes[track].data, nullptr));
  const std::string text = capture.Text();
  unsetenv("TMPDIR");
  SetLibraryImageForTesting({});
  // One line for the three tries, naming both routes and why each failed.
  EXPECT_EQ(CountLines(text), 1) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("without music"));
  EXPECT_THAT(text, ::testing::HasSubstr("cannot create a file in /proc/"));
  EXPECT_THAT(text, ::testing::HasSubstr("/proc/self/fd/")) << "the in-memory load's reason is missing";
}

TEST(SilentFailureTest, AnAudioOutputThatCannotOpenIsExplainedOnceOnStderr) {
  const std::string dir = ::testing::TempDir() + "nodevice-" + std::to_string(getpid());
  fs::create_directories(dir);
  setenv("TMPDIR", dir.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  StderrCapture capture;
  // Start-up and two selections: the library loads, every Init finds no device.
  ASSERT_TRUE(SynthInit(rn::tunes::kTunes[0].data, nullptr));
  SynthPlay();
  for (int track = 1; track < 3; ++track) {
    Close();
    ASSERT_TRUE(SynthInit(rn::tunes::kTunes[track].data, nullptr));
    SynthPlay();
  }
  Close();
  const std::string text = capture.Text();
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  unsetenv("TMPDIR");
  fs::remove_all(dir);
  EXPECT_EQ(CountLines(text), 1) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("playing silently"));
  EXPECT_THAT(text, ::testing::HasSubstr("no-such-driver")) << "SDL's reason is missing";
}

}  // namespace
}  // namespace rn::loader
