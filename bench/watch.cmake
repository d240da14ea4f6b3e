# Tracked programs' restart after a kill, and Tendwell's idle CPU and memory,
# next to a plain process-table watcher. Run: bench/bench_watch [--idle S] [--kills S]
if(TARGET tendwell_testsupport AND NOT WIN32)
    add_executable(tw-watch-sleeper EXCLUDE_FROM_ALL watch_sleeper.cpp)
    add_executable(tw-watch-reference EXCLUDE_FROM_ALL watch_reference.cpp)
    add_executable(bench_watch EXCLUDE_FROM_ALL bench_watch.cpp)
    target_link_libraries(bench_watch PRIVATE tendwell_common tendwell_testsupport)
    target_compile_definitions(bench_watch PRIVATE
        TW_WATCH_SLEEPER="$<TARGET_FILE:tw-watch-sleeper>"
        TW_WATCH_REFERENCE="$<TARGET_FILE:tw-watch-reference>")
    add_dependencies(bench_watch tw-watch-sleeper tw-watch-reference)
    add_dependencies(benchmarks bench_watch)
endif()
