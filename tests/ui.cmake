# The window on the desktop: tray and hide/show rules, menu actions, start at
# login, crash dumps of the program itself.
tendwell_add_test(tst_ui_notray SOURCES tst_ui_notray.cpp tst_ui_support.h LIBS tendwell_gui tendwell_testsupport GUI)
# The table's row order and row texts, by program id.
tendwell_add_test(tst_processrows SOURCES tst_processrows.cpp LIBS tendwell_gui tendwell_testsupport)
tendwell_add_test(tst_actions SOURCES tst_actions.cpp tst_ui_support.h LIBS tendwell_gui tendwell_testsupport GUI)
# The About box names the project's own homepage and address, as the packages do.
string(REGEX REPLACE "^.*<(.*)>$" "\\1" TENDWELL_MAINTAINER_MAIL "${TENDWELL_MAINTAINER}")
target_compile_definitions(tst_actions PRIVATE TENDWELL_HOMEPAGE="${TENDWELL_HOMEPAGE}"
    TENDWELL_MAINTAINER_MAIL="${TENDWELL_MAINTAINER_MAIL}")
# The program dialog: its fields and the definition they give, File → Add program… and Edit….
tendwell_add_test(tst_programdialog SOURCES tst_programdialog.cpp tst_ui_support.h LIBS tendwell_gui tendwell_testsupport GUI)

# The tray suite needs an X display with a notification area: the wrapper
# starts a private Xvfb and a tray host for it, and ends both afterwards. (The
# Windows build's window under a tray: tests/wine.)
if(NOT WIN32)
    add_executable(tst_mainwindow_tray tst_mainwindow_tray.cpp tst_ui_support.h)
    target_link_libraries(tst_mainwindow_tray PRIVATE tendwell_common Qt::Test Qt::Widgets tendwell_gui tendwell_testsupport)
    add_test(NAME tst_mainwindow_tray
        COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/support/with-tray.sh $<TARGET_FILE:tst_mainwindow_tray>)
    set_tests_properties(tst_mainwindow_tray PROPERTIES
        ENVIRONMENT "LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_LOGGING_RULES=qt.qpa.*=false"
        TIMEOUT 240)
endif()

if(UNIX)
    tendwell_add_test(tst_autostart_e2e SOURCES tst_autostart_e2e.cpp LIBS tendwell_testsupport)
    # Label crashdump: crashes the program on purpose (left out of `make test-asan`).
    tendwell_add_test(tst_crash_e2e SOURCES tst_crash_e2e.cpp LIBS tendwell_testsupport TIMEOUT 300 LABELS crashdump)
endif()

# The tray's look, tooltip and notifications as values, with the time as an argument.
tendwell_add_test(tst_attention SOURCES tst_attention.cpp LIBS tendwell_gui tendwell_testsupport GUI)
