# Supervision of listed applications on a real main window: one tick with
# 1, 10 and 100 tracked applications, and a crashed child's way back.
find_package(benchmark QUIET)
if(benchmark_FOUND AND NOT WIN32)
    # The crashing child uses only the C library, so that its own start adds
    # next to nothing to the measured time.
    add_executable(tw-bench-crasher EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/tracking_crasher.cpp)
    target_link_libraries(tw-bench-crasher PRIVATE tendwell_common)

    # The reference that a crashed child's way back is measured against: a
    # supervisor in plain C that only forks, execs and waits.
    enable_language(C)
    add_executable(tw-bench-minimal-supervisor EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/minimal_supervisor.c)

    add_executable(bench_tracking EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_tracking.cpp)
    target_link_libraries(bench_tracking PRIVATE tendwell_core benchmark::benchmark)
    target_compile_definitions(bench_tracking PRIVATE TW_BENCH_CRASHER="$<TARGET_FILE:tw-bench-crasher>"
                                                     TW_BENCH_REFERENCE="$<TARGET_FILE:tw-bench-minimal-supervisor>")
    add_dependencies(bench_tracking tw-bench-crasher tw-bench-minimal-supervisor)
    add_dependencies(benchmarks bench_tracking)
endif()
