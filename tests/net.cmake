# The client link, the freeze test, the restart queue and the HTTP status page.
tendwell_add_test(tst_status SOURCES tst_status.cpp LIBS tendwell_core)
# The link's listener and connection set use POSIX sockets in their tests.
if(NOT WIN32)
    tendwell_add_test(tst_tcplistener SOURCES tst_tcplistener.cpp LIBS tendwell_core)
    tendwell_add_test(tst_linkwatch SOURCES tst_linkwatch.cpp LIBS tendwell_core)
    tendwell_add_test(tst_linkconnections SOURCES tst_linkconnections.cpp LIBS tendwell_core)
endif()
tendwell_add_test(tst_httpserver SOURCES tst_httpserver.cpp LIBS tendwell_core tendwell_testsupport)

# In-process: the supervision engine with real sockets and real peer
# processes, steered by POSIX signals (Windows: tests/wine).
if(NOT WIN32)
    tendwell_add_test(tst_link_engine SOURCES tst_link_engine.cpp LIBS tendwell_gui tendwell_testsupport)
    target_compile_definitions(tst_link_engine PRIVATE
        TENDWELL_LINK_BINARY="$<TARGET_FILE:tendwell-link>"
        TW_HELPER_BINARY="$<TARGET_FILE:tw-helper>")
    add_dependencies(tst_link_engine tendwell-link tw-helper)
endif()

# End to end: the real program in a sandbox, tendwell-link as the peer (the
# Windows build runs its end-to-end tests from Linux, tests/wine).
if(NOT WIN32)
    tendwell_add_test(tst_link_e2e SOURCES tst_link_e2e.cpp LIBS tendwell_core tendwell_testsupport Qt::Network)
    target_compile_definitions(tst_link_e2e PRIVATE TENDWELL_LINK_BINARY="$<TARGET_FILE:tendwell-link>")
    add_dependencies(tst_link_e2e tendwell-link tw-helper)
    tendwell_add_test(tst_http_e2e SOURCES tst_http_e2e.cpp LIBS tendwell_testsupport Qt::Network)
    target_compile_definitions(tst_http_e2e PRIVATE TENDWELL_LINK_BINARY="$<TARGET_FILE:tendwell-link>")
    add_dependencies(tst_http_e2e tendwell-link)
endif()

# The status page's HTTP rules and its two pages, by value.
tendwell_add_test(tst_httpprotocol SOURCES tst_httpprotocol.cpp LIBS tendwell_core)
tendwell_add_test(tst_httppages SOURCES tst_httppages.cpp LIBS tendwell_core)

# End to end with a real Prometheus server and promtool (Debian's prometheus; Linux).
if(NOT WIN32)
    tendwell_add_test(tst_prometheus_e2e SOURCES tst_prometheus_e2e.cpp LIBS tendwell_testsupport Qt::Network)
    target_compile_definitions(tst_prometheus_e2e PRIVATE
        TENDWELL_LINK_BINARY="$<TARGET_FILE:tendwell-link>"
        TENDWELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_dependencies(tst_prometheus_e2e tendwell-link)

    # End to end under load: hundreds of linked clients from tw-link-swarm. Alone,
    # since it keeps the machine busy.
    tendwell_add_test(tst_link_load_e2e SOURCES tst_link_load_e2e.cpp LIBS tendwell_testsupport Qt::Network
        SERIAL TIMEOUT 300)
    target_compile_definitions(tst_link_load_e2e PRIVATE TW_LINK_SWARM_BINARY="$<TARGET_FILE:tw-link-swarm>")
    add_dependencies(tst_link_load_e2e tw-link-swarm)

    # The status page under hostile load: floods of held connections at the
    # descriptor limit, heads sent a byte at a time. Alone, like the above.
    tendwell_add_test(tst_http_load_e2e SOURCES tst_http_load_e2e.cpp LIBS tendwell_testsupport Qt::Network
        SERIAL TIMEOUT 300)
    target_compile_definitions(tst_http_load_e2e PRIVATE TW_LINK_SWARM_BINARY="$<TARGET_FILE:tw-link-swarm>")
    add_dependencies(tst_http_load_e2e tw-link-swarm tw-helper)
endif()
