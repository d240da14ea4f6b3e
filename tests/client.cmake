# The client library and tendwell-link against a real server on 127.0.0.1.
tendwell_add_test(tst_client SOURCES tst_client.cpp LIBS tendwell_client tendwell_core)
target_compile_definitions(tst_client PRIVATE
    TENDWELL_LINK_BINARY="$<TARGET_FILE:tendwell-link>"
    TENDWELL_CLIENT_LINK_DOC="${CMAKE_CURRENT_LIST_DIR}/../docs/client-link.md")
add_dependencies(tst_client tendwell-link)
