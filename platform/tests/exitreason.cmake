# The names of exit codes and signals: pure rules, the same on every system
# (run on Linux and, in the Windows build, under Wine).
if(TARGET Qt::Core AND COMMAND tendwell_add_test)
    find_package(Qt${TENDWELL_QT_MAJOR} REQUIRED COMPONENTS Test)
    tendwell_add_test(tst_platform_exitreason
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_exitreason.cpp
        LIBS tendwell_platform)
endif()
