tendwell_add_test(tst_settings SOURCES tst_settings.cpp LIBS tendwell_core tendwell_testsupport)
# The log writer, partly through the real program ended by signals (the
# Windows build's log: tests/wine).
if(NOT WIN32)
    tendwell_add_test(tst_logwriter SOURCES tst_logwriter.cpp LIBS tendwell_core tendwell_testsupport)
endif()
# Each program's output file: stamped lines, rotation within a bound.
tendwell_add_test(tst_programoutput SOURCES tst_programoutput.cpp LIBS tendwell_core)
# The Windows build runs its end-to-end tests from Linux (tests/wine).
if(NOT WIN32)
    tendwell_add_test(tst_entry_e2e SOURCES tst_entry_e2e.cpp LIBS tendwell_gui tendwell_testsupport GUI)
endif()
tendwell_add_test(tst_mainwindow SOURCES tst_mainwindow.cpp LIBS tendwell_gui tendwell_testsupport GUI)
# Which day folders of the event log are due, and what their removal deletes.
tendwell_add_test(tst_logretention SOURCES tst_logretention.cpp LIBS tendwell_core)
# What the event log makes of text from outside; repeated lines kept bounded.
tendwell_add_test(tst_logtext SOURCES tst_logtext.cpp LIBS tendwell_core)
