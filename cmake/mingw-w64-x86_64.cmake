# Cross build for Windows x86-64 with Debian's mingw-w64 (the posix-thread compilers: the win32
# ones have no std::thread).
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DRAVELNOTE_WIN_DEPS=/work/win-deps -DRAVELNOTE_HOST_TOOLS=build
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_rn_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_rn_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_rn_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_rn_triple}-windres)
set(CMAKE_AR ${_rn_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_rn_triple}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${_rn_triple}-strip CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${_rn_triple}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${_rn_triple})
if(RAVELNOTE_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${RAVELNOTE_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (ctest and gtest_discover_tests use this).
find_program(_rn_wine NAMES wine wine64 NO_CMAKE_FIND_ROOT_PATH)
if(_rn_wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_rn_wine})
endif()
