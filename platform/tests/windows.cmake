# The Windows half of platform/, run on real Win32 under Wine (cross build,
# see cmake/mingw-w64.cmake and `make test-windows`). One prefix is one
# machine: every test sees the others' processes and taskkill would end them,
# so the tests run one at a time, in one prefix and one Wine server that a
# fixture sets up once per run and stops at its end.
if(NOT WIN32)
    return()
endif()

# Wine is not on PATH in Debian's packages. An emulator given on the command
# line (CMAKE_CROSSCOMPILING_EMULATOR) is taken as wine64.
if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(TENDWELL_WINE64_DEFAULT ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
    set(TENDWELL_WINE64_DEFAULT /usr/lib/wine/wine64)
endif()
set(TENDWELL_WINE64 ${TENDWELL_WINE64_DEFAULT} CACHE FILEPATH "wine64, which runs the Windows tests")
get_filename_component(TENDWELL_WINE_FOLDER ${TENDWELL_WINE64} DIRECTORY)
set(TENDWELL_WINESERVER ${TENDWELL_WINE_FOLDER}/wineserver CACHE FILEPATH "The Wine server of TENDWELL_WINE64")
set(TENDWELL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The Wine prefix the Windows tests run in")

# The environment of every step: Wine's debugger off (it would catch the crash
# tests' crashes), no Mono or Gecko installers, no Wine chatter, no display.
set(TENDWELL_WINE_ENVIRONMENT
    "WINEPREFIX=${TENDWELL_WINEPREFIX}"
    "WINEDEBUG=-all"
    "WINEDLLOVERRIDES=winedbg.exe,mscoree,mshtml="
    "DISPLAY="
    "WAYLAND_DISPLAY="
    "TENDWELL_WINE64=${TENDWELL_WINE64}"
    "TENDWELL_WINESERVER=${TENDWELL_WINESERVER}")

add_test(NAME win_wine_setup COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine-fixture.sh setup)
add_test(NAME win_wine_cleanup COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine-fixture.sh cleanup)
set_tests_properties(win_wine_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 180)
set_tests_properties(win_wine_cleanup PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
set_tests_properties(win_wine_setup win_wine_cleanup PROPERTIES
    ENVIRONMENT "${TENDWELL_WINE_ENVIRONMENT}" RUN_SERIAL ON LABELS windows)

# The stand-ins the tests start; the tests find them beside themselves.
add_executable(win_helper ${CMAKE_CURRENT_LIST_DIR}/win_helper.cpp)
target_link_libraries(win_helper PRIVATE tendwell_common ws2_32)
add_executable(win_crash_victim ${CMAKE_CURRENT_LIST_DIR}/win_crash_victim.cpp)
target_link_libraries(win_crash_victim PRIVATE tendwell_platform shell32)

# tendwell_add_windows_test(<name> SOURCES ... [TIMEOUT s] [NEEDS targets...])
function(tendwell_add_windows_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;NEEDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE tendwell_platform)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${TENDWELL_WINE64})
    add_dependencies(${name} win_helper ${ARG_NEEDS})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "${TENDWELL_WINE_ENVIRONMENT}"
        FIXTURES_REQUIRED wine
        RUN_SERIAL ON
        TIMEOUT ${ARG_TIMEOUT}
        SKIP_RETURN_CODE 77
        LABELS windows)
endfunction()

tendwell_add_windows_test(win_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_process.cpp)
target_link_libraries(win_process PRIVATE ws2_32)
tendwell_add_windows_test(win_pid_reuse SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_pid_reuse.cpp TIMEOUT 300)
tendwell_add_windows_test(win_autostart SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_autostart.cpp)
target_link_libraries(win_autostart PRIVATE advapi32)
# One full-memory dump takes about 20 s under Wine.
tendwell_add_windows_test(win_crashdump SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_crashdump.cpp TIMEOUT 300
    NEEDS win_crash_victim)
