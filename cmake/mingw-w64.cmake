# Cross build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DCMAKE_PREFIX_PATH=$(scripts/install-qt-mingw.sh --prefix)
# (or -DTENDWELL_PLATFORM_ONLY=ON for platform/ and client/ alone, without Qt).
# The posix thread model brings std::thread and std::mutex; static linking of
# the C++ and C runtime leaves the programs without Qt importing only system
# DLLs, so they run as they are (also under Wine). The Qt programs import Qt's
# DLLs, which bring their own MinGW runtime DLLs (see TendwellWindows.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TENDWELL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TENDWELL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TENDWELL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TENDWELL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TENDWELL_MINGW_PREFIX})
# Qt for MinGW lives outside the MinGW root (scripts/install-qt-mingw.sh).
if(CMAKE_PREFIX_PATH)
    list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
