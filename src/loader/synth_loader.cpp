// Writes the embedded synthesizer to the temporary directory in a safe way and loads it (the
// binding of its entry points is synth_binding.cpp).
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
#include <string>
#include <vector>

#include "loader/loader_platform.h"

namespace rn::loader {

namespace {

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

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string DlerrorText() {
  const char* text = dlerror();
  return text ? text : "unknown dlopen error";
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

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Loads the library through an open descriptor, so that what was checked is what runs. The
// dynamic loader hands back an object already loaded under the same name without opening the
// file, so a descriptor number that an earlier load used is first moved to a fresh one.
void* LoadDescriptor(int fd, std::string* why) {
  int use = fd;
  while (void* earlier = dlopen(DescriptorPath(use).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(earlier);
    const int next = fcntl(fd, F_DUPFD_CLOEXEC, use + 1);
    if (use != fd) close(use);
    use = next;
    if (use < 0) {
      *why = ErrnoText("cannot duplicate a descriptor");
      return nullptr;
    }
  }
  void* handle = dlopen(DescriptorPath(use).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) *why = DlerrorText();
  if (use != fd) close(use);
  return handle;
}

// Opens a regular file at `path` for reading without following a link and without ever opening
// anything else: a FIFO would block the open, a device could act on it. The path is first taken
// without opening what lies there (O_PATH), and only a regular file is then opened for reading,
// through that very descriptor. -1 when there is none.
int OpenRegularFile(const std::string& path) {
#ifdef O_PATH
  const int handle = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) return -1;
  struct stat st {};
  int fd = -1;
  if (fstat(handle, &st) == 0 && S_ISREG(st.st_mode))
    fd = open(DescriptorPath(handle).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  close(handle);
  return fd;
#else
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
#endif
}

enum class FileState { kAbsentOrForeign, kOurs, kLoaded };

// Looks at the file at `path` and loads it when it is our image. kOurs: it is our image, but it
// would not load (a directory that forbids executing); writing it again would not help.
FileState LoadCheckedFile(const std::string& path, std::span<const uint8_t> image, void** handle,
                          std::string* why) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return FileState::kAbsentOrForeign;
  FileState state = FileState::kAbsentOrForeign;
  if (IsOurImage(fd, image)) {
    *handle = LoadDescriptor(fd, why);
    state = *handle ? FileState::kLoaded : FileState::kOurs;
  }
  close(fd);
  return state;
}

// Writes a fresh copy beside the path and renames it over the path in one step.
bool ReplaceFile(const std::string& directory, const std::string& path, std::span<const uint8_t> image,
                 std::string* why) {
  std::string temp = directory + ".rnsynth-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, O_EXCL
  if (fd < 0) {
    *why = ErrnoText("cannot create a file in " + directory);
    return false;
  }
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, image) && fsync(fd) == 0;
  if (!ok) *why = ErrnoText("cannot write " + temp);
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  if (ok) *why = ErrnoText("cannot replace " + path);
  unlink(temp.c_str());
  return false;
}

void* LoadFromMemory(std::span<const uint8_t> image, std::string* why) {
  const int fd = memfd_create("rnsynth.so", MFD_CLOEXEC);
  if (fd < 0) {
    *why = ErrnoText("memfd_create");
    return nullptr;
  }
  void* handle = nullptr;
  if (WriteAll(fd, image))
    handle = LoadDescriptor(fd, why);
  else
    *why = ErrnoText("cannot write the in-memory copy");
  close(fd);
  return handle;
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
  std::string file_why;
  if (path.size() >= PATH_MAX) {
    file_why = "the path " + path + " is too long";
  } else {
    FileState state = LoadCheckedFile(path, image, &result.handle, &file_why);
    if (state == FileState::kLoaded) {
      result.source = LoadSource::kExistingFile;
      return result;
    }
    // Our own image that would not load stays as it is: a new copy would not load either.
    if (state == FileState::kAbsentOrForeign && ReplaceFile(directory, path, image, &file_why)) {
      state = LoadCheckedFile(path, image, &result.handle, &file_why);
      if (state == FileState::kLoaded) {
        result.source = LoadSource::kWrittenFile;
        return result;
      }
    }
    if (state == FileState::kOurs) file_why = path + ": " + file_why;
  }
  // A foreign file we may not replace, a directory we cannot write or that forbids executing.
  std::string memory_why;
  if ((result.handle = LoadFromMemory(image, &memory_why))) {
    result.source = LoadSource::kMemory;
    return result;
  }
  result.error = "cannot load the synthesizer from memory (" + memory_why + ") nor from a file (" +
                 (file_why.empty() ? path + " was replaced but is not our image" : file_why) + ")";
  return result;
}

namespace platform {

LoadResult LoadEmbeddedLibrary() { return LoadImage(LibraryImage(), TempDirectory()); }

void* Symbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace platform

}  // namespace rn::loader
