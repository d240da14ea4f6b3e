# tendwell_add_test(<name> SOURCES <files...> [LIBS <targets...>] [GUI] [SERIAL]
#                   [TIMEOUT <s>] [LABELS <labels...>])
# Builds one QtTest executable and registers it with ctest. Every test runs
# with the offscreen platform, a UTF-8 locale and its own temporary folder.
# In the Windows build the suite runs under Wine, in the Wine machine of
# TendwellWine.cmake (one at a time), with Qt's DLLs from testbin/.
if(WIN32 AND CMAKE_CROSSCOMPILING)
    include(${CMAKE_CURRENT_LIST_DIR}/TendwellWine.cmake)
endif()
function(tendwell_add_test name)
    cmake_parse_arguments(T "GUI;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE tendwell_common Qt::Test ${T_LIBS})
    if(T_GUI)
        target_link_libraries(${name} PRIVATE Qt::Widgets)
    endif()
    if(WIN32 AND CMAKE_CROSSCOMPILING)
        # Under Wine, through a script that prints the suite's report.
        add_test(NAME ${name} COMMAND sh ${CMAKE_SOURCE_DIR}/tests/support/wine-qtest.sh $<TARGET_FILE:${name}>)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 240)
    endif()
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;QT_LOGGING_RULES=qt.qpa.*=false"
        TIMEOUT ${T_TIMEOUT})
    if(WIN32 AND CMAKE_CROSSCOMPILING)
        tendwell_wine_path(dlls ${CMAKE_BINARY_DIR}/testbin)
        add_dependencies(${name} testbin)
        # Wine hands the program no QT_* (nor XDG_*) variable of Linux; WINEQT_* reach it as QT_*.
        set_tests_properties(${name} PROPERTIES ENVIRONMENT
            "${TENDWELL_WINE_ENVIRONMENT};WINEPATH=${dlls};WINEQT_PLUGIN_PATH=${dlls};WINEQT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;WINEQT_LOGGING_RULES=qt.qpa.*=false")
        tendwell_wine_test(${name})
    endif()
    if(T_SERIAL)
        set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()
