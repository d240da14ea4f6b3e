# The command line against the real program: signals, /proc and users of
# Linux (the Windows build's end-to-end tests are in tests/wine).
if(NOT WIN32)
    tendwell_add_test(tst_cli_e2e SOURCES tst_cli_e2e.cpp LIBS tendwell_core tendwell_testsupport Qt::Network)
    target_compile_definitions(tst_cli_e2e PRIVATE TENDWELL_LINK_BINARY="$<TARGET_FILE:tendwell-link>")
    add_dependencies(tst_cli_e2e tendwell-link)
endif()
