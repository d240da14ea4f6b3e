# The Windows half of platform/, run on real Win32 under Wine (cross build,
# see cmake/mingw-w64.cmake and `make test-windows`), in the Wine machine of
# cmake/TendwellWine.cmake.
if(NOT WIN32)
    return()
endif()

include(${CMAKE_SOURCE_DIR}/cmake/TendwellWine.cmake)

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
        TIMEOUT ${ARG_TIMEOUT}
        SKIP_RETURN_CODE 77)
    tendwell_wine_test(${name})
endfunction()

tendwell_add_windows_test(win_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_process.cpp)
target_link_libraries(win_process PRIVATE ws2_32)
tendwell_add_windows_test(win_processlaunch SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_processlaunch.cpp)
target_link_libraries(win_processlaunch PRIVATE shell32)
tendwell_add_windows_test(win_pid_reuse SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_pid_reuse.cpp TIMEOUT 300)
tendwell_add_windows_test(win_autostart SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_autostart.cpp)
target_link_libraries(win_autostart PRIVATE advapi32)
# One full-memory dump takes about 20 s under Wine.
tendwell_add_windows_test(win_crashdump SOURCES ${CMAKE_CURRENT_LIST_DIR}/win_crashdump.cpp TIMEOUT 300
    NEEDS win_crash_victim)
