# Watch lists, child applications and process-list tracking.
tendwell_add_test(tst_watchlist SOURCES tst_watchlist.cpp LIBS tendwell_core)
target_compile_definitions(tst_watchlist PRIVATE TENDWELL_TEMPLATE_DIR="${CMAKE_SOURCE_DIR}/resources/template/${TENDWELL_SYSTEM_SUFFIX}")

# These look at processes through /proc and signals.
if(UNIX)
    tendwell_add_test(tst_supervisor SOURCES tst_supervisor.cpp LIBS tendwell_gui tendwell_testsupport)
    target_compile_definitions(tst_supervisor PRIVATE TENDWELL_TEMPLATE_DIR="${CMAKE_SOURCE_DIR}/resources/template/${TENDWELL_SYSTEM_SUFFIX}")
    tendwell_add_test(tst_supervision_e2e SOURCES tst_supervision_e2e.cpp LIBS tendwell_testsupport)
    tendwell_add_test(tst_restart_e2e SOURCES tst_restart_e2e.cpp LIBS tendwell_testsupport)
    # A child's whole process tree: workers, double forks, daemons.
    tendwell_add_test(tst_processtree_e2e SOURCES tst_processtree_e2e.cpp LIBS tendwell_testsupport)
    # Each child's output in its own file, within its bound.
    tendwell_add_test(tst_output_e2e SOURCES tst_output_e2e.cpp LIBS tendwell_core tendwell_testsupport)
endif()
# The restart policy and the words of a child's end.
tendwell_add_test(tst_restartpolicy SOURCES tst_restartpolicy.cpp LIBS tendwell_core)
# The table of a program's life: states, events, the next state and what to do.
tendwell_add_test(tst_lifecycle SOURCES tst_lifecycle.cpp LIBS tendwell_core tendwell_testsupport)
tendwell_add_test(tst_definitions SOURCES tst_definitions.cpp LIBS tendwell_core tendwell_testsupport)
# Which arguments and folder a linked client is started again with.
tendwell_add_test(tst_clientlaunch SOURCES tst_clientlaunch.cpp LIBS tendwell_core)
