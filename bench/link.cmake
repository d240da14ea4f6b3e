# The client link under load: CPU use with many heartbeating clients and the
# restart latency of a frozen one. Run: bench/bench_link [--clients N]
if(TARGET tendwell_testsupport)
    add_executable(bench_link EXCLUDE_FROM_ALL bench_link.cpp)
    target_link_libraries(bench_link PRIVATE tendwell_common tendwell_core tendwell_testsupport Qt::Network)
    target_compile_definitions(bench_link PRIVATE TENDWELL_LINK_BINARY="$<TARGET_FILE:tendwell-link>")
    add_dependencies(bench_link tendwell-link tw-helper)
    add_dependencies(benchmarks bench_link)
endif()
