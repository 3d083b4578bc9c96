// Writes the embedded synthesizer to the temporary directory in a safe way, loads it, binds it.
#include "loader/synth_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace rn::loader {

InitFn Init = nullptr;
PlayFn Play = nullptr;
StopFn Stop = nullptr;
GetTimeFn GetTime = nullptr;
CloseFn Close = nullptr;
DoTickFn DoTick = nullptr;
FadeOutFn FadeOut = nullptr;

namespace {

void* g_library = nullptr;

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// True when the open file is a regular file of ours that nobody else may write and that holds
// exactly the image.
bool IsOurImage(int fd, std::span<const uint8_t> image) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
  if (st.st_size != off_t(image.size())) return false;
  std::vector<uint8_t> buffer(64 * 1024);
  size_t offset = 0;
  while (offset < image.size()) {
    const ssize_t n = pread(fd, buffer.data(), std::min(buffer.size(), image.size() - offset), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memcmp(buffer.data(), image.data() + offset, size_t(n)) != 0) return false;
    offset += size_t(n);
  }
  return true;
}

// Loads the library through an open descriptor, so that what was checked is what runs.
void* LoadDescriptor(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Opens the file at `path` without following a link and loads it when it is our image.
void* LoadCheckedFile(const std::string& path, std::span<const uint8_t> image) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void* handle = IsOurImage(fd, image) ? LoadDescriptor(fd) : nullptr;
  close(fd);
  return handle;
}

// Writes a fresh copy beside the path and renames it over the path in one step.
bool ReplaceFile(const std::string& directory, const std::string& path, std::span<const uint8_t> image) {
  std::string temp = directory + ".rnsynth-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, O_EXCL
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, image) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

void* LoadFromMemory(std::span<const uint8_t> image) {
  const int fd = memfd_create("rnsynth.so", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* handle = WriteAll(fd, image) ? LoadDescriptor(fd) : nullptr;
  close(fd);
  return handle;
}

template <class Fn>
Fn Bind(const char* name) {
  return reinterpret_cast<Fn>(dlsym(g_library, name));
}

}  // namespace

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && env[0] == '/' ? env : "/tmp/";
  if (dir.back() != '/') dir += '/';
  return dir;
}

LoadResult LoadImage(std::span<const uint8_t> image, const std::string& directory, const std::string& name) {
  LoadResult result;
  const std::string path = directory + name;
  if (path.size() < PATH_MAX) {
    if ((result.handle = LoadCheckedFile(path, image))) {
      result.source = LoadSource::kExistingFile;
      return result;
    }
    if (ReplaceFile(directory, path, image) && (result.handle = LoadCheckedFile(path, image))) {
      result.source = LoadSource::kWrittenFile;
      return result;
    }
  }
  // A foreign file we may not replace, a directory we cannot write or that forbids executing.
  if ((result.handle = LoadFromMemory(image))) result.source = LoadSource::kMemory;
  return result;
}

void* LibraryHandle() { return g_library; }

bool SynthInit(const void* tune, void* window) {
  if (!g_library) g_library = LoadImage(LibraryImage(), TempDirectory()).handle;
  if (!g_library) return false;
  Init = Bind<InitFn>("Init");
  Play = Bind<PlayFn>("Play");
  Stop = Bind<StopFn>("Stop");
  GetTime = Bind<GetTimeFn>("GetTime");
  Close = Bind<CloseFn>("Close");
  DoTick = Bind<DoTickFn>("DoTick");
  FadeOut = Bind<FadeOutFn>("FadeOut");
  if (Init) Init(tune, window);
  return true;
}

void SynthPlay() {
  if (Play) Play();
}

}  // namespace rn::loader
