// The Windows loader under Wine: what lies at the temp path decides whether it is used, replaced
// or passed by for a copy of its own; a foreign DLL is never loaded.
#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loader/synth_loader.h"

namespace rn::loader {
namespace {

// Returns an empty vector when the file cannot be opened, so a missing file never equals the
// non-empty image. The result is trimmed to the count that ReadFile reported. Both sharing flags
// are passed so the open still works while other handles on the file allow reading and writing.
std::vector<uint8_t> ReadBytes(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return bytes;
  LARGE_INTEGER size{};
  GetFileSizeEx(f, &size);
  bytes.resize(size_t(size.QuadPart));
  DWORD n = 0;
  if (!bytes.empty()) ReadFile(f, bytes.data(), DWORD(bytes.size()), &n, nullptr);
  bytes.resize(n);
  CloseHandle(f);
  return bytes;
}

// CREATE_ALWAYS replaces any file already at the path. The result is true only when the open
// succeeded and every byte was written; the handle is opened with no sharing.
bool WriteBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok = WriteFile(f, bytes.data(), DWORD(bytes.size()), &n, nullptr) && n == bytes.size();
  CloseHandle(f);
  return ok;
}

// Copies the loader's embedded image into a vector, so tests can compare it with EXPECT_EQ or
// change bytes of it.
std::vector<uint8_t> Image() {
  std::span<const uint8_t> image = LibraryImage();
  return {image.begin(), image.end()};
}

// Reads the planted DLL, whose DllMain sets RN_PLANTED_LOADED on process attach, from the path in
// PLANTED_DLL. The result is empty if that file cannot be opened.
std::vector<uint8_t> PlantedDll() {
  std::ifstream in(PLANTED_DLL, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// With a null buffer and a size of 0, GetEnvironmentVariableW returns nonzero only when the
// variable is set. SetUp clears it, so a true result means the planted DLL ran during the current
// test.
bool PlantedWasLoaded() { return GetEnvironmentVariableW(L"RN_PLANTED_LOADED", nullptr, 0) != 0; }

// Gives the file a module was mapped from, so a test can check which file the loader actually
// loaded and read its bytes.
std::wstring ModulePath(void* handle) {
  wchar_t buffer[1024];
  const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(handle), buffer, 1024);
  return std::wstring(buffer, n);
}

// Each test has a directory of its own in the temp directory, with a name outside ASCII so the
// UTF-8/UTF-16 conversions are exercised on every path.
class LoaderWin : public ::testing::Test {
 protected:
  // The test name and the process id make the directory unique per test and per run.
  // CreateDirectoryW fails if the directory already exists, so a leftover directory fails the test
  // instead of feeding it old files.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = TempDirectory() + "rn-loader-\xC3\xBC\xE9\x9F\xB3-" + info->name() + "-" +
           std::to_string(GetCurrentProcessId()) + "\\";
    ASSERT_TRUE(CreateDirectoryW(WideFromUtf8(dir_).c_str(), nullptr)) << dir_;
    path_ = WideFromUtf8(dir_ + "rnsynth.dll");
    // The environment is process-wide, so a mark left by an earlier test is cleared here.
    SetEnvironmentVariableW(L"RN_PLANTED_LOADED", nullptr);
  }
  // Only files directly in the directory are deleted. If a loaded copy stays behind,
  // RemoveDirectoryW fails because the directory is not empty, and the directory is left in place.
  void TearDown() override {
    // Loaded copies cannot be deleted while the process runs; the rest goes.
    WIN32_FIND_DATAW found{};
    const std::wstring dir = WideFromUtf8(dir_);
    HANDLE search = FindFirstFileW((dir + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((dir + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(dir.c_str());
  }
  // Loads the real image from the test's directory and checks that the loaded module is a file
  // holding the image with the seven entry points.
  LoadResult LoadAndCheck() {
    // With no name given, LoadImage is expected to use path_ (rnsynth.dll), which is the file the
    // other tests prepare.
    LoadResult result = LoadImage(LibraryImage(), dir_);
    EXPECT_NE(result.handle, nullptr) << result.error;
    if (result.handle) {
      // The module's own file must hold exactly the image, whether that file was reused or
      // written.
      EXPECT_EQ(ReadBytes(ModulePath(result.handle)), Image());
      for (const char* name : {"Init", "Play", "Stop", "GetTime", "Close", "DoTick", "FadeOut"})
        EXPECT_NE(GetProcAddress(static_cast<HMODULE>(result.handle), name), nullptr) << name;
    }
    return result;
  }

  std::string dir_;
  std::wstring path_;
};

TEST_F(LoaderWin, WhatLiesAtThePathDecidesBetweenReuseAndReplacement) {
  std::vector<uint8_t> damaged = Image();
  // XOR with a nonzero value changes exactly one byte. For a 1000-byte image, that is byte 500.
  damaged[damaged.size() / 2] ^= 0x5A;
  std::vector<uint8_t> truncated = Image();
  // Keeps the first third, so for 1000 bytes only 333 remain.
  truncated.resize(truncated.size() / 3);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;  // empty: nothing there
    LoadSource expected;
  } cases[] = {
      {"nothing", {}, LoadSource::kWrittenFile},
      {"our image", Image(), LoadSource::kExistingFile},
      {"one byte changed", damaged, LoadSource::kWrittenFile},
      {"a truncated image", truncated, LoadSource::kWrittenFile},
      {"a foreign DLL", PlantedDll(), LoadSource::kWrittenFile},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name for each case: a loaded DLL's file cannot be replaced while it is loaded.
    const std::string name = "rnsynth" + std::to_string(n++) + ".dll";
    const std::wstring path = WideFromUtf8(dir_ + name);
    // An empty byte list writes nothing, so the "nothing" case finds no file at its path.
    if (!c.bytes.empty()) {
      ASSERT_TRUE(WriteBytes(path, c.bytes));
    }
    LoadResult result = LoadImage(LibraryImage(), dir_, name);
    ASSERT_NE(result.handle, nullptr) << result.error;
    EXPECT_EQ(result.source, c.expected);
    // In every case the file at the path ends up holding our image: either it was reused, or it
    // was rewritten over the changed, truncated or foreign file.
    EXPECT_EQ(ReadBytes(path), Image());
    EXPECT_EQ(ModulePath(result.handle), path);
  }
  EXPECT_FALSE(PlantedWasLoaded());
}

TEST_F(LoaderWin, AFileWithASecondLinkIsReplaced) {
  const std::wstring other = WideFromUtf8(dir_ + "elsewhere.dll");
  ASSERT_TRUE(WriteBytes(other, Image()));
  // Where the file system offers no hard links, the test is skipped.
  if (!CreateHardLinkW(path_.c_str(), other.c_str(), nullptr)) GTEST_SKIP() << "no hard links here";
  LoadResult result = LoadAndCheck();
  EXPECT_EQ(result.source, LoadSource::kWrittenFile);
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE f = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  GetFileInformationByHandle(f, &info);
  CloseHandle(f);
  // A link count of 1 shows path_ no longer shares its file with elsewhere.dll, so the loader
  // wrote a new file rather than writing through the link.
  EXPECT_EQ(info.nNumberOfLinks, 1u);
}

TEST_F(LoaderWin, AReparsePointIsNotFollowed) {
  // A link at the path to a planted DLL elsewhere.
  const std::wstring target = WideFromUtf8(dir_ + "planted.dll");
  ASSERT_TRUE(WriteBytes(target, PlantedDll()));
  if (!CreateSymbolicLinkW(path_.c_str(), target.c_str(), 0)) GTEST_SKIP() << "no symbolic links here";
  // This is a precondition: the link must really be a reparse point before the load.
  ASSERT_TRUE(GetFileAttributesW(path_.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  LoadResult result = LoadAndCheck();
  EXPECT_EQ(result.source, LoadSource::kWrittenFile);
  EXPECT_FALSE(GetFileAttributesW(path_.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  // The planted file must be untouched, which shows the loader did not write through the link.
  EXPECT_EQ(ReadBytes(target), PlantedDll()) << "the link's target was written through";
  EXPECT_FALSE(PlantedWasLoaded());
}

TEST_F(LoaderWin, AFileOthersMayWriteIsReplaced) {
  ASSERT_TRUE(WriteBytes(path_, Image()));
  // Everyone may write it.
  EXPLICIT_ACCESS_W access{};
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL acl = nullptr;
  // With no old ACL passed, the new ACL holds only the single Everyone entry granting all access.
  // SetEntriesInAclW allocates it, and LocalFree releases it.
  ASSERT_EQ(SetEntriesInAclW(1, &access, nullptr, &acl), DWORD(ERROR_SUCCESS));
  const DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(path_.c_str()), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  if (set != ERROR_SUCCESS) GTEST_SKIP() << "cannot set a file's ACL here";
  LoadResult result = LoadAndCheck();
  EXPECT_EQ(result.source, LoadSource::kWrittenFile);
}

TEST_F(LoaderWin, ABusyPathGetsACopyOfItsOwn) {
  ASSERT_TRUE(WriteBytes(path_, PlantedDll()));
  // Another process holds the file open and shares nothing.
  HANDLE busy = CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  LoadResult result = LoadAndCheck();
  CloseHandle(busy);
  EXPECT_EQ(result.source, LoadSource::kUniqueFile);
  const std::wstring loaded = ModulePath(result.handle);
  EXPECT_NE(loaded, path_);
  // rfind starting at position 0 returns 0 only when the loaded path begins with the directory
  // plus "rnsynth-".
  EXPECT_EQ(loaded.rfind(WideFromUtf8(dir_ + "rnsynth-"), 0), 0u) << Utf8FromWide(loaded);
  EXPECT_EQ(ReadBytes(path_), PlantedDll()) << "the busy file was left as it was";
  EXPECT_FALSE(PlantedWasLoaded());
}

TEST_F(LoaderWin, StaleUniqueCopiesAreRemovedAndNothingElse) {
  for (const char* name : {"rnsynth-1f-2a-0.dll", "rnsynth-old.dll", "rnsynth.dll", "other-1.dll", "rnsynth-1.txt"})
    ASSERT_TRUE(WriteBytes(WideFromUtf8(dir_ + name), {1, 2, 3}));
  // Only rnsynth-*.dll names count as stale copies here, so 2 of the 5 files go. The base name,
  // another prefix and a .txt file stay.
  EXPECT_EQ(RemoveStaleCopies(dir_, "rnsynth.dll"), 2);
  for (const char* name : {"rnsynth.dll", "other-1.dll", "rnsynth-1.txt"})
    EXPECT_NE(GetFileAttributesW(WideFromUtf8(dir_ + name).c_str()), INVALID_FILE_ATTRIBUTES) << name;
  for (const char* name : {"rnsynth-1f-2a-0.dll", "rnsynth-old.dll"})
    EXPECT_EQ(GetFileAttributesW(WideFromUtf8(dir_ + name).c_str()), INVALID_FILE_ATTRIBUTES) << name;
}

TEST_F(LoaderWin, AMissingDirectoryMeansNoMusicAndSaysWhy) {
  // The directory is not created, so LoadImage must fail. Its error message must name the path
  // that was missing.
  LoadResult result = LoadImage(LibraryImage(), dir_ + "missing\\");
  EXPECT_EQ(result.handle, nullptr);
  EXPECT_EQ(result.source, LoadSource::kNone);
  EXPECT_NE(result.error.find("missing"), std::string::npos) << result.error;
}

TEST(TempDirectoryWin, IsTheTempPathEndingInABackslash) {
  wchar_t buffer[MAX_PATH + 2];
  // n is the path's length without the terminator, and it must equal the UTF-16 form of
  // TempDirectory().
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  ASSERT_GT(n, 0u);
  const std::string dir = TempDirectory();
  EXPECT_EQ(WideFromUtf8(dir), std::wstring(buffer, n));
  EXPECT_EQ(dir.back(), '\\');
}

TEST(Utf8Wide, RoundTripsOutsideAscii) {
  const std::string text = "Temp \xC3\xBC \xE9\x9F\xB3 \xF0\x9F\x8E\xB5";  // u-umlaut, a CJK sign, an emoji
  const std::wstring wide = WideFromUtf8(text);
  // The last character lies outside the Basic Multilingual Plane and takes a surrogate pair in
  // UTF-16. The round trip therefore covers 2-, 3- and 4-byte UTF-8 sequences.
  EXPECT_EQ(wide, L"Temp \u00FC \u97F3 \U0001F3B5");
  EXPECT_EQ(Utf8FromWide(wide), text);
}

}  // namespace
}  // namespace rn::loader
