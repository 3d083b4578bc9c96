// rntune: outputs written beside their targets and renamed into place once whole.
#include "rntune_output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "rntune.h"

namespace rn::rntune {
namespace {

// The temporaries that exist, for a signal that ends the program before they are renamed or
// removed: the handler removes them, then the default action ends the program. The render's own
// SIGINT/SIGTERM handling (a graceful stop) stands in front of this while it renders.
struct Slot {
  char path[PATH_MAX];
  volatile std::sig_atomic_t used;
};
Slot g_slots[32];  // the render's most: a WAV, a picture and 17 stems

extern "C" void RemoveTemporaries(int signal) {
  for (Slot& slot : g_slots)
    if (slot.used) unlink(slot.path);
  // SA_RESETHAND has put back the default action; the signal, blocked in here, ends the program
  // as soon as the handler returns.
  raise(signal);
}

// Installed where a signal still has its default action: one the caller ignores stays ignored,
// and one with a handler of its own keeps it.
void InstallRemover() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
      continue;
    struct sigaction action {};
    action.sa_handler = RemoveTemporaries;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
}

int Register(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < int(std::size(g_slots)); ++i) {
    Slot& slot = g_slots[i];
    if (slot.used) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.used = 1;  // only once the path is whole
    InstallRemover();
    return i;
  }
  return -1;  // still written and renamed as any other; only a signal would leave it behind
}

void Unregister(int* slot) {
  if (*slot >= 0) g_slots[*slot].used = 0;
  *slot = -1;
}

// What open(..., 0666) would give a new file under the umask (read once: reading it sets it).
mode_t NewFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return mode_t(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& target, std::string* error) {
  Discard();
  target_ = target;
  const auto fail = [&](int err) {
    *error = "cannot write " + target + ": " + std::strerror(err);
    return false;
  };
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      fd_ = open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return fail(errno);
      state_ = kOpen;
      return true;
    }
    // Through a symbolic link: the file it leads to is replaced, and the link stays.
    char* real = realpath(target.c_str(), nullptr);
    final_ = real != nullptr ? real : target;
    std::free(real);
  } else {
    final_ = target;
  }
  const size_t slash = final_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : final_.substr(0, slash);
  const std::string name = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  if (name.empty()) return fail(EISDIR);
  // A name near the longest a directory takes leaves room for the dot and the suffix.
  std::string temp = dir + "/." + name.substr(0, 200) + ".XXXXXX";
  fd_ = mkostemp(temp.data(), O_CLOEXEC);
  if (fd_ < 0) return fail(errno);
  temp_ = temp;
  slot_ = Register(temp_);
  state_ = kOpen;
  if (fchmod(fd_, NewFileMode()) != 0) {
    const int err = errno;
    Discard();
    return fail(err);
  }
  return true;
}

bool OutputFile::Write(const void* data, size_t size, std::string* error) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = state_ == kOpen ? write(fd_, at, size) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + target_ + ": " + std::strerror(state_ != kOpen ? EBADF : n < 0 ? errno : ENOSPC);
      return false;
    }
    at += n;
    size -= size_t(n);
  }
  return true;
}

bool OutputFile::Finish(std::string* error) {
  if (state_ == kFinished || state_ == kCommitted) return true;
  if (state_ != kOpen) {
    *error = "cannot write " + target_ + ": " + std::strerror(EBADF);
    return false;
  }
  int err = 0;
  // A device or a pipe written in place has nothing to sync.
  if (!temp_.empty() && fsync(fd_) != 0) err = errno;
  if (close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err != 0) {
    *error = "cannot write " + target_ + ": " + std::strerror(err);
    Discard();
    return false;
  }
  state_ = temp_.empty() ? kCommitted : kFinished;
  return true;
}

bool OutputFile::Commit(std::string* error) {
  if (!Finish(error)) return false;
  if (state_ == kCommitted) return true;
  if (std::rename(temp_.c_str(), final_.c_str()) != 0) {
    *error = "cannot write " + target_ + ": " + std::strerror(errno);
    Discard();
    return false;
  }
  Unregister(&slot_);
  temp_.clear();
  state_ = kCommitted;
  return true;
}

void OutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty() && state_ != kCommitted) unlink(temp_.c_str());
  temp_.clear();
  Unregister(&slot_);
  state_ = kNone;
}

bool CommitAll(const std::vector<OutputFile*>& files, std::string* error) {
  for (OutputFile* file : files)
    if (!file->Finish(error)) return false;
  for (OutputFile* file : files)
    if (!file->Commit(error)) return false;
  return true;
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string* error) {
  OutputFile file;
  return file.Open(path, error) && file.Write(data, size, error) && file.Commit(error);
}

int RefuseInputsAsOutputs(const char* command, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs) {
  for (const std::string& output : outputs) {
    struct stat out {};
    if (stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) continue;
    for (const std::string& input : inputs) {
      struct stat in {};
      if (stat(input.c_str(), &in) != 0 || in.st_dev != out.st_dev || in.st_ino != out.st_ino) continue;
      Complain(std::string(command) + ": the output " + output + " would overwrite the input " + input +
               "; nothing was written");
      return kExitUsage;
    }
  }
  return -1;
}

int RefuseIrregularSource(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return -1;
  Complain("cannot read " + path + ": it is " + (S_ISDIR(st.st_mode) ? "a directory" : "not a regular file"));
  return kExitUsage;
}

}  // namespace rn::rntune
