# Process list, termination, identity and connection ownership, tested on real
# processes (Linux; the Windows half has its win_* suites).
if(TARGET Qt::Core AND TARGET tw-helper AND COMMAND tendwell_add_test AND NOT WIN32)
    find_package(Qt${TENDWELL_QT_MAJOR} REQUIRED COMPONENTS Test Network)

    add_executable(tw-process-probe ${CMAKE_CURRENT_LIST_DIR}/process_probe.cpp)
    target_link_libraries(tw-process-probe PRIVATE tendwell_platform)

    tendwell_add_test(tst_platform_process
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_process.cpp
        LIBS tendwell_platform Qt::Network
        TIMEOUT 120)
    target_compile_definitions(tst_platform_process PRIVATE
        TW_HELPER_BINARY="$<TARGET_FILE:tw-helper>"
        PROCESS_PROBE_BINARY="$<TARGET_FILE:tw-process-probe>")
    add_dependencies(tst_platform_process tw-helper tw-process-probe)
endif()

# Which script a command line runs: pure rules, the same on every system.
if(TARGET Qt::Core AND COMMAND tendwell_add_test)
    find_package(Qt${TENDWELL_QT_MAJOR} REQUIRED COMPONENTS Test)
    tendwell_add_test(tst_platform_process_commandline
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_process_commandline.cpp
        LIBS tendwell_platform)
endif()
