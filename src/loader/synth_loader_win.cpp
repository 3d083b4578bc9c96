// Windows: writes the embedded rnsynth.dll to the temporary directory in a safe way and loads it.
// Paths are UTF-8 in our strings and UTF-16 at every Windows call.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loader/loader_platform.h"
#include "loader/synth_loader.h"

namespace rn::loader {

namespace {

// From the first moment of the process, DLLs that anything loads by name come from System32 only,
// never from the current or the program's directory.
const bool g_search_restricted = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::string ErrorText(const std::string& what, DWORD code = GetLastError()) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? Utf8FromWide(text) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return what + ": " + message;
}

// The SIDs that may write the file beside its owner: the system and the administrators.
bool IsTrustedWriter(PSID sid, PSID owner) {
  if (EqualSid(sid, owner)) return true;
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    DWORD size = sizeof buffer;
    if (CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer)) return true;
  }
  return false;
}

// True when the token's user or its default owner is `owner`.
bool OwnedByUs(PSID owner) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  UniqueHandle hold(token);
  for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token, which, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    if (!size || !GetTokenInformation(token, which, info.data(), size, &size)) continue;
    PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
    if (EqualSid(sid, owner)) return true;
  }
  return false;
}

// Owned by us, and nobody but the owner, the system and the administrators may change it.
bool SafeOwnerAndAcl(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  std::unique_ptr<void, decltype(&LocalFree)> hold(descriptor, &LocalFree);
  // A missing DACL grants everything to everyone.
  if (!owner || !dacl || !OwnedByUs(owner)) return false;
  constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                  WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return false;
    if (ace->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to children only
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWrites) && !IsTrustedWriter(&allowed->SidStart, owner)) return false;
  }
  return true;
}

bool SameBytes(HANDLE file, std::span<const uint8_t> image) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return false;
  std::vector<uint8_t> buffer(64 * 1024);
  size_t offset = 0;
  while (offset < image.size()) {
    DWORD n = 0;
    const DWORD want = DWORD(std::min(buffer.size(), image.size() - offset));
    if (!ReadFile(file, buffer.data(), want, &n, nullptr) || n == 0) return false;
    if (std::memcmp(buffer.data(), image.data() + offset, n) != 0) return false;
    offset += n;
  }
  return true;
}

// A plain file on disk with one name, ours, writable by nobody else, and holding exactly the image.
bool IsOurImage(HANDLE file, std::span<const uint8_t> image) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return false;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (info.nNumberOfLinks != 1) return false;
  const uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size != image.size()) return false;
  return SafeOwnerAndAcl(file) && SameBytes(file, image);
}

enum class FileState { kAbsentOrForeign, kBusy, kOurs, kLoaded };

// Opens the file at `path` without following a reparse point, and with others allowed to read it
// only: while the handle is held nobody can write, rename or delete it. When it is our image it
// is loaded with the handle still open, so the loaded file is the checked one.
FileState LoadCheckedFile(const std::wstring& path, std::span<const uint8_t> image, HMODULE* module,
                          std::string* why) {
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? FileState::kBusy
                                                                             : FileState::kAbsentOrForeign;
  }
  if (!IsOurImage(file.get(), image)) return FileState::kAbsentOrForeign;
  // Its dependencies come from System32; the DLL's own directory is searched for nothing else.
  *module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (*module) return FileState::kLoaded;
  *why = ErrorText("cannot load " + Utf8FromWide(path));
  return FileState::kOurs;
}

// "rnsynth.dll" -> L"rnsynth-": the start of the unique copies' names.
std::wstring UniquePrefix(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  return name.substr(0, dot) + L"-";
}
std::wstring Extension(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? L"" : name.substr(dot);
}

// A new file of its own name beside the path, written, flushed and closed. Empty when it cannot be
// made.
std::wstring WriteUniqueCopy(const std::wstring& directory, const std::wstring& name,
                             std::span<const uint8_t> image, std::string* why) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t unique[64];
    std::swprintf(unique, 64, L"%lx-%llx-%x", GetCurrentProcessId(),
                  static_cast<unsigned long long>(GetTickCount64()), counter++);
    const std::wstring path = directory + UniquePrefix(name) + unique + Extension(name);
    UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      *why = ErrorText("cannot create a file in " + Utf8FromWide(directory));
      return {};
    }
    DWORD written = 0;
    const bool ok = WriteFile(file.get(), image.data(), DWORD(image.size()), &written, nullptr) &&
                    written == image.size() && FlushFileBuffers(file.get());
    if (!ok) *why = ErrorText("cannot write " + Utf8FromWide(path));
    file.reset();
    if (ok) return path;
    DeleteFileW(path.c_str());
    return {};
  }
  *why = "no free name for a copy in " + Utf8FromWide(directory);
  return {};
}

}  // namespace

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
  return wide;
}

std::string Utf8FromWide(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

std::string TempDirectory() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  std::string dir = n && n <= MAX_PATH + 1 ? Utf8FromWide(std::wstring(buffer, n)) : ".\\";
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

int RemoveStaleCopies(const std::string& directory, const std::string& name) {
  const std::wstring dir = WideFromUtf8(directory);
  const std::wstring wname = WideFromUtf8(name);
  const std::wstring pattern = dir + UniquePrefix(wname) + L"*" + Extension(wname);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // A copy that a running instance has loaded cannot be deleted and stays.
    removed += DeleteFileW((dir + found.cFileName).c_str()) ? 1 : 0;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return removed;
}

LoadResult LoadImage(std::span<const uint8_t> image, const std::string& directory, const std::string& name) {
  LoadResult result;
  const std::wstring dir = WideFromUtf8(directory), wname = WideFromUtf8(name);
  const std::wstring path = dir + wname;
  HMODULE module = nullptr;
  std::string why;
  FileState state = LoadCheckedFile(path, image, &module, &why);
  if (state == FileState::kLoaded) {
    result.handle = module;
    result.source = LoadSource::kExistingFile;
    return result;
  }
  // Our own image that would not load stays as it is: a new copy would not load either.
  if (state != FileState::kOurs) {
    const std::wstring copy = WriteUniqueCopy(dir, wname, image, &why);
    if (!copy.empty()) {
      // In place of a foreign or damaged file; a path that is busy, or whose file we may not
      // replace, leaves the copy under its own name, and that one is loaded.
      if (state != FileState::kBusy && MoveFileExW(copy.c_str(), path.c_str(),
                                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        state = LoadCheckedFile(path, image, &module, &why);
        result.source = LoadSource::kWrittenFile;
      } else {
        state = LoadCheckedFile(copy, image, &module, &why);
        result.source = LoadSource::kUniqueFile;
        if (state != FileState::kLoaded) DeleteFileW(copy.c_str());
      }
      if (state == FileState::kLoaded) {
        result.handle = module;
        return result;
      }
    }
  }
  result.source = LoadSource::kNone;
  result.error = why.empty() ? Utf8FromWide(path) + " was written but is not our image" : why;
  return result;
}

namespace platform {

LoadResult LoadEmbeddedLibrary() {
  // Unique copies that earlier runs left behind go before the first load.
  static bool stale_removed = false;
  if (!stale_removed) {
    stale_removed = true;
    RemoveStaleCopies(TempDirectory(), "rnsynth.dll");
  }
  return LoadImage(LibraryImage(), TempDirectory());
}

void* Symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace platform

}  // namespace rn::loader
