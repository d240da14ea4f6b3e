# The Wine machine that the Windows build's tests run in (cross build, see
# cmake/mingw-w64.cmake and `make test-windows`). One prefix is one machine:
# every test sees the others' processes and taskkill would end them, so the
# tests run one at a time, in one prefix and one Wine server that a fixture
# ("wine") sets up once per run and stops at its end. Every folder whose
# tests run under Wine includes this file.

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

# tendwell_wine_path(<var> <linux path>): the same file as Wine names it (drive Z:).
function(tendwell_wine_path var path)
    string(REPLACE "/" "\\" windowsPath "${path}")
    set(${var} "Z:${windowsPath}" PARENT_SCOPE)
endfunction()

# tendwell_wine_test(<name>...): runs these tests inside the fixture, one at a time.
function(tendwell_wine_test)
    set_tests_properties(${ARGN} PROPERTIES
        FIXTURES_REQUIRED wine
        RUN_SERIAL ON
        LABELS windows)
endfunction()

# The fixture itself, once per build tree.
get_property(fixtureAdded GLOBAL PROPERTY TENDWELL_WINE_FIXTURE_ADDED)
if(fixtureAdded)
    return()
endif()
set_property(GLOBAL PROPERTY TENDWELL_WINE_FIXTURE_ADDED ON)
add_test(NAME win_wine_setup COMMAND sh ${CMAKE_SOURCE_DIR}/platform/tests/wine-fixture.sh setup)
add_test(NAME win_wine_cleanup COMMAND sh ${CMAKE_SOURCE_DIR}/platform/tests/wine-fixture.sh cleanup)
set_tests_properties(win_wine_setup PROPERTIES FIXTURES_SETUP wine TIMEOUT 180)
set_tests_properties(win_wine_cleanup PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
set_tests_properties(win_wine_setup win_wine_cleanup PROPERTIES
    ENVIRONMENT "${TENDWELL_WINE_ENVIRONMENT}" RUN_SERIAL ON LABELS windows)
