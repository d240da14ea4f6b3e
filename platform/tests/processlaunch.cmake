# How a process was started: both systems' command lines cut into arguments,
# and what is read from real processes (Linux; the Windows half is
# win_processlaunch in windows.cmake).
if(TARGET Qt::Core AND TARGET tw-helper AND COMMAND tendwell_add_test AND NOT WIN32)
    find_package(Qt${TENDWELL_QT_MAJOR} REQUIRED COMPONENTS Test)
    tendwell_add_test(tst_platform_processlaunch
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_processlaunch.cpp ${CMAKE_CURRENT_LIST_DIR}/commandlinecases.h
        LIBS tendwell_platform)
    target_compile_definitions(tst_platform_processlaunch PRIVATE TW_HELPER_BINARY="$<TARGET_FILE:tw-helper>")
    add_dependencies(tst_platform_processlaunch tw-helper)
endif()
