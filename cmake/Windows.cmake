# The Windows build, cross-built with mingw-w64 (cmake/mingw-w64-x86_64.cmake): the libraries come
# from the prefix that scripts/windows-deps.sh fills, linked statically, and the build's host tools
# (the tune compiler, the image embedder) come from a Linux build of the same tree.
set(RAVELNOTE_WIN_DEPS "/work/win-deps" CACHE PATH "Prefix of the Windows libraries (scripts/windows-deps.sh)")
set(RAVELNOTE_HOST_TOOLS "" CACHE PATH "A Linux build directory of this tree that has rntune and embed_image")
list(APPEND CMAKE_PREFIX_PATH ${RAVELNOTE_WIN_DEPS})
list(APPEND CMAKE_FIND_ROOT_PATH ${RAVELNOTE_WIN_DEPS})

find_package(SDL2 CONFIG REQUIRED)
find_package(SDL2_ttf CONFIG REQUIRED)
find_package(Freetype REQUIRED)

# The Linux build's names for the libraries, so that every module links the same way on both.
add_library(PkgConfig::SDL2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::SDL2 PROPERTIES INTERFACE_LINK_LIBRARIES SDL2::SDL2-static)
add_library(PkgConfig::SDL2_TTF INTERFACE IMPORTED)
set_target_properties(PkgConfig::SDL2_TTF PROPERTIES
  INTERFACE_LINK_LIBRARIES "SDL2_ttf::SDL2_ttf-static;Freetype::Freetype")
# Fonts come from GDI by family name: no fontconfig.
add_library(PkgConfig::FONTCONFIG INTERFACE IMPORTED)
set_target_properties(PkgConfig::FONTCONFIG PROPERTIES INTERFACE_LINK_LIBRARIES gdi32)

# Nothing but system DLLs: the C and C++ runtimes and winpthreads go into each binary.
add_link_options(-static -static-libgcc -static-libstdc++)

# The host tools, run by the build.
if(NOT RAVELNOTE_HOST_TOOLS)
  message(FATAL_ERROR "RAVELNOTE_HOST_TOOLS must name a Linux build of this tree (for rntune and embed_image)")
endif()
foreach(_tool rntune embed_image)
  find_program(_rn_host_${_tool} ${_tool} PATHS ${RAVELNOTE_HOST_TOOLS}/tools ${RAVELNOTE_HOST_TOOLS}/src/loader
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endforeach()
set(RAVELNOTE_RNTUNE ${_rn_host_rntune})
add_executable(embed_image IMPORTED GLOBAL)
set_target_properties(embed_image PROPERTIES IMPORTED_LOCATION ${_rn_host_embed_image})


# The test suites that run under Wine (tests/windows holds the Windows-only ones).
set(RAVELNOTE_WIN_TEST_DIRS blobs windows)

# mingw's math.h names M_PI and its kin only on request (glibc's does under _GNU_SOURCE).
add_compile_definitions(_USE_MATH_DEFINES)
# The test lists are read when ctest runs, under Wine, not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
