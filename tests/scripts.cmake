# The build scripts' own tests: plain shell, no Qt built.
if(UNIX AND NOT CMAKE_CROSSCOMPILING)
    add_test(NAME tst_qt_mingw_archive
        COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/scripts/test-qt-mingw-archive.sh
                ${CMAKE_SOURCE_DIR}/scripts/install-qt-mingw.sh)
    set_tests_properties(tst_qt_mingw_archive PROPERTIES TIMEOUT 300)
endif()
