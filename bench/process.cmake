# Cost of the process list: one snapshot, and one snapshot asked many names
# (one supervision tick with 1, 10 or 100 tracked applications).
find_package(benchmark QUIET)
if(benchmark_FOUND)
    add_executable(bench_snapshot EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_snapshot.cpp)
    target_link_libraries(bench_snapshot PRIVATE tendwell_platform benchmark::benchmark)
    add_dependencies(benchmarks bench_snapshot)
endif()
