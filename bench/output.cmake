# What a program's output costs: stamping its lines and writing them with rotation.
find_package(benchmark QUIET)
if(benchmark_FOUND)
    add_executable(bench_output EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/bench_output.cpp)
    target_link_libraries(bench_output PRIVATE tendwell_core benchmark::benchmark)
    add_dependencies(benchmarks bench_output)
endif()
