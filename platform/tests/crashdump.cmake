# Crash dump handler (Linux): crash_victim installs the handler and crashes on
# purpose; tst_crashdump opens its dumps with readelf and gdb.
if(NOT WIN32)
    find_package(Threads REQUIRED)
    add_executable(crash_victim crash_victim.cpp)
    target_link_libraries(crash_victim PRIVATE tendwell_platform Threads::Threads)
    # gdb has to name the crashing functions and read their variables.
    target_compile_options(crash_victim PRIVATE -g -O0)
endif()

# QtTest exists only in the full build, not in a cross build of platform/.
if(TARGET Qt::Core AND NOT WIN32)
    find_package(Qt${TENDWELL_QT_MAJOR} REQUIRED COMPONENTS Test)
    include(${CMAKE_SOURCE_DIR}/cmake/TendwellTesting.cmake)
    find_program(TENDWELL_GDB gdb REQUIRED)
    find_program(TENDWELL_READELF readelf REQUIRED)
    # Label crashdump: it crashes a program on purpose, so `make test-asan`
    # leaves it out (the sanitizers' own fatal-signal handling stands in the way).
    tendwell_add_test(tst_crashdump SOURCES tst_crashdump.cpp LIBS tendwell_platform TIMEOUT 300 LABELS crashdump)
    target_compile_definitions(tst_crashdump PRIVATE
        CRASH_VICTIM="$<TARGET_FILE:crash_victim>"
        GDB_PROGRAM="${TENDWELL_GDB}"
        READELF_PROGRAM="${TENDWELL_READELF}")
    add_dependencies(tst_crashdump crash_victim)
endif()
