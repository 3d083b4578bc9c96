// rntune: the files it writes. Each output is written under a temporary name beside its target
// and renamed over the target only once it is whole and on the disk, so that a run that fails (a
// full disk, a write error, an error found later, a signal that ends it) leaves the target as it
// was and no temporary behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rn::rntune {

class OutputFile {
 public:
  OutputFile() = default;
  // Removes the temporary unless it was committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates ".NAME.XXXXXX" in the directory of `target` (of the file it links to, for a symbolic
  // link), with the mode a new file gets. A target that exists and is not a regular file (a
  // device, a pipe) is written in place: there is nothing there to keep. False with *error set to
  // "cannot write TARGET: why".
  bool Open(const std::string& target, std::string* error);
  // Where to write, between Open and Finish.
  int fd() const { return fd_; }
  const std::string& target() const { return target_; }

  // Writes all `size` bytes at the file's current offset. False with *error on a short write.
  bool Write(const void* data, size_t size, std::string* error);
  // Puts the written bytes on the disk and closes the file: what can still fail, short of the
  // rename. False with *error; the target is untouched.
  bool Finish(std::string* error);
  // Finishes (when not yet done) and renames the temporary over the target.
  bool Commit(std::string* error);
  // Removes the temporary now (before a raise() that skips the destructors). A committed file
  // stays.
  void Discard();

 private:
  enum State { kNone, kOpen, kFinished, kCommitted };
  State state_ = kNone;
  std::string target_;
  std::string final_;  // the path renamed over: the target, or the file its link leads to
  std::string temp_;   // empty when writing in place
  int fd_ = -1;
  int slot_ = -1;  // in the table that a fatal signal empties
};

// Finishes every file, then renames each into place: an error while any is still being put on the
// disk leaves every target as it was. False with *error set.
bool CommitAll(const std::vector<OutputFile*>& files, std::string* error);

// Writes `size` bytes as the whole of `path` through an OutputFile. False with *error set.
bool WriteWholeFile(const std::string& path, const void* data, size_t size, std::string* error);
inline bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  return WriteWholeFile(path, bytes.data(), bytes.size(), error);
}

// Refuses to write over an input: an output that exists and is the same file (device and inode,
// so through hard and symbolic links) as one of `inputs`. Outputs that are not regular files
// (devices, pipes) are not compared. Returns the exit code after saying which on stderr, or -1.
int RefuseInputsAsOutputs(const char* command, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs);

// Refuses a source path that exists and is not a regular file (a directory reads as an empty
// source). Returns the exit code after saying why, or -1; a missing file is left to the compiler,
// which says so itself.
int RefuseIrregularSource(const std::string& path);

}  // namespace rn::rntune
