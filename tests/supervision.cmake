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

# The hang watch on a private X display (Xvfb, through with-tray.sh): windows
# that stop answering _NET_WM_PING are restarted (tests/helpers/tw_x11_window.cpp).
if(UNIX AND TARGET tw-x11-window)
    add_executable(tst_hang_e2e tst_hang_e2e.cpp)
    target_link_libraries(tst_hang_e2e PRIVATE tendwell_common Qt::Test tendwell_testsupport)
    target_compile_definitions(tst_hang_e2e PRIVATE TW_X11_WINDOW="$<TARGET_FILE:tw-x11-window>")
    add_dependencies(tst_hang_e2e tw-x11-window)
    add_test(NAME tst_hang_e2e
        COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/with-tray.sh $<TARGET_FILE:tst_hang_e2e>)
    set_tests_properties(tst_hang_e2e PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_LOGGING_RULES=qt.qpa.*=false"
        TIMEOUT 300)
endif()
