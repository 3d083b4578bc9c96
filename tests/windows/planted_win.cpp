// A foreign rnsynth.dll that someone else could plant in the temporary directory: loading it at
// all runs DllMain, which leaves a mark in the environment that the loader's tests look for.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) SetEnvironmentVariableW(L"RN_PLANTED_LOADED", L"1");
  return TRUE;
}

extern "C" __declspec(dllexport) void Init(const void*, void*) {}
extern "C" __declspec(dllexport) void Play() {}
