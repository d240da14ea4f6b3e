# Autostart entry (Linux: the XDG autostart desktop entry). QtTest exists only
# in the full build, not in a cross build of platform/.
if(TARGET Qt::Core AND NOT WIN32)
    find_package(Qt${TENDWELL_QT_MAJOR} REQUIRED COMPONENTS Test)
    include(${CMAKE_SOURCE_DIR}/cmake/TendwellTesting.cmake)
    tendwell_add_test(tst_autostart SOURCES tst_autostart.cpp LIBS tendwell_platform)
endif()
