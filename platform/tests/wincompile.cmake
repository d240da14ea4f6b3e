# platform_windows_compile: cross-compiles the Windows half of platform/ (every
# *_win.cpp) with MinGW-w64, warnings as errors, in a build folder of its own
# inside this build tree.
#
# This file has two roles: included by platform/tests it registers the test;
# run by ctest with `cmake -P` it performs it.
if(CMAKE_SCRIPT_MODE_FILE)
    foreach(step
            "-S;${SOURCE_DIR};-B;${BINARY_DIR};-G;${GENERATOR};-DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/mingw-w64.cmake;-DTENDWELL_PLATFORM_ONLY=ON;-DTENDWELL_BUILD_TESTS=OFF;-DCMAKE_BUILD_TYPE=Release;-DCMAKE_CXX_FLAGS=-Werror"
            "--build;${BINARY_DIR};--target;tendwell_platform")
        execute_process(COMMAND ${CMAKE_COMMAND} ${step} RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "cross build step failed (${result}): cmake ${step}")
        endif()
    endforeach()
    return()
endif()

if(CMAKE_CROSSCOMPILING)
    return()
endif()
find_program(TENDWELL_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT TENDWELL_MINGW_CXX)
    return()
endif()
add_test(NAME platform_windows_compile
    COMMAND ${CMAKE_COMMAND}
        -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
        -DBINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}/windows-compile
        -DGENERATOR=${CMAKE_GENERATOR}
        -P ${CMAKE_CURRENT_LIST_FILE})
set_tests_properties(platform_windows_compile PROPERTIES TIMEOUT 600 LABELS windows)
