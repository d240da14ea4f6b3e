# The Debian package: built with CPack, installed, run, removed (tests/package/).
if(UNIX AND NOT APPLE)
    find_program(TENDWELL_DPKG_DEB dpkg-deb)
    if(TENDWELL_DPKG_DEB)
        add_test(NAME tst_package
            COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/package/test-package.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
                    ${TENDWELL_QT_MAJOR})
        # Alone: it installs into the system and packs the whole build folder's output.
        # Label package: `make test-asan` leaves it out, since a package of the
        # instrumented build is no package anyone installs.
        set_tests_properties(tst_package PROPERTIES RUN_SERIAL TRUE TIMEOUT 600 ENVIRONMENT "LANG=C.UTF-8;LC_ALL=C.UTF-8"
            LABELS package)
    endif()
endif()
