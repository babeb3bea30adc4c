# Cross-build for 64-bit Windows from Linux with Debian's MinGW-w64 compilers
# (package g++-mingw-w64-x86-64-posix: the POSIX threads flavour, which
# std::thread and std::mutex need). Use:
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The executables link their C and C++ runtimes statically, so they run on a
# bare Windows (or under Wine) without MinGW's DLLs beside them. With wine64
# found, ctest runs each test through it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kovra_mingw_prefix x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${kovra_mingw_prefix}-gcc-posix)
find_program(CMAKE_CXX_COMPILER NAMES ${kovra_mingw_prefix}-g++-posix)
find_program(CMAKE_RC_COMPILER NAMES ${kovra_mingw_prefix}-windres)
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "kovra: ${kovra_mingw_prefix}-g++-posix not found; "
                      "install g++-mingw-w64-x86-64-posix (apt-get)")
endif()

# Libraries and headers of the target come from the MinGW sysroot only;
# programs (code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${kovra_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C, C++ and threads runtimes. A DLL (the simulated platform) exports
# its own functions only: without --exclude-libs the linker's automatic export
# would also export the runtime it linked in, and every program linking the
# DLL would find those functions twice.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL")
# Windows 10 is the oldest release we support (GetSystemTimePreciseAsFileTime
# and friends).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# DWARF 4: the debug-help library of Wine reads it and names our frames from it.
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT "-O2 -g -gdwarf-4 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O2 -g -gdwarf-4 -DNDEBUG")
set(CMAKE_C_FLAGS_DEBUG_INIT "-g -gdwarf-4")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-g -gdwarf-4")

# Tests run through Wine on this machine.
find_program(KOVRA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KOVRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KOVRA_WINE}")
endif()
