# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model: the
# win32 one has no std::thread or std::mutex). Programs are linked statically, so a built .exe
# runs on a bare Windows 10/11 or under Wine with nothing beside it.
#
# ORVANE_WINDEPS_FILE (set by scripts/build windows) names the file that scripts/windows-deps
# wrote: where the third-party libraries built from Debian's sources were installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANE_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW}-windres)
set(CMAKE_AR ${ORVANE_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVANE_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# Wine runs the test executables (test discovery included) on the Linux build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW})
if(ORVANE_WINDEPS_FILE AND EXISTS "${ORVANE_WINDEPS_FILE}")
  include("${ORVANE_WINDEPS_FILE}")
endif()
# try_compile projects see the same libraries.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_WINDEPS_FILE)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: an import library would tie the program to a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Debian's mingw zlib, by its static archive (libz.dll.a, its import library, ends in .a too).
set(ZLIB_LIBRARY /usr/${ORVANE_MINGW}/lib/libz.a CACHE FILEPATH "")
