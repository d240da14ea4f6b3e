# The Windows build of the whole program (cross-built with MinGW-w64, see
# cmake/mingw-w64.cmake): Tendwell.exe's resources, and the folders that run
# it without any installed Qt or MinGW:
#   bundle/    Tendwell.exe, the Qt and MinGW runtime DLLs it imports, the
#              platform plugins (windows; offscreen for the tests), the
#              style plugin, COPYRIGHT.txt and licenses\: what a Windows
#              user gets (zip and installer);
#   testbin/   the same DLLs and plugins plus QtTest, on the DLL path of the
#              Qt test suites under Wine.
enable_language(RC)

set(TENDWELL_ICON ${CMAKE_SOURCE_DIR}/resources/tendwell.ico)
configure_file(${CMAKE_SOURCE_DIR}/resources/tendwell.rc.in ${CMAKE_BINARY_DIR}/tendwell.rc @ONLY)
target_sources(tendwell PRIVATE ${CMAKE_BINARY_DIR}/tendwell.rc)
target_sources(tendwell_console PRIVATE ${CMAKE_BINARY_DIR}/tendwell.rc)
set_property(SOURCE ${CMAKE_BINARY_DIR}/tendwell.rc APPEND PROPERTY OBJECT_DEPENDS ${TENDWELL_ICON})

# Where the DLLs come from: Qt's bin folder and the MinGW runtime of the
# compiler (libstdc++, libgcc_s, winpthread).
get_target_property(TENDWELL_QMAKE Qt5::qmake IMPORTED_LOCATION)
get_filename_component(TENDWELL_QT_BIN ${TENDWELL_QMAKE} DIRECTORY)
get_filename_component(TENDWELL_QT_PREFIX ${TENDWELL_QT_BIN} DIRECTORY)
set(TENDWELL_QT_PLUGINS ${TENDWELL_QT_PREFIX}/plugins)
set(TENDWELL_DLL_DIRS ${TENDWELL_QT_BIN})
foreach(runtime libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
        OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
        message(FATAL_ERROR "The MinGW runtime ${runtime} is not found (${CMAKE_CXX_COMPILER})")
    endif()
    get_filename_component(dir ${found} DIRECTORY)
    list(APPEND TENDWELL_DLL_DIRS ${dir})
    # The Debian package it comes from, whose copyright record goes with it.
    get_filename_component(found ${found} REALPATH)
    execute_process(COMMAND dpkg-query -S ${found} OUTPUT_VARIABLE owner RESULT_VARIABLE result
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    if(NOT result EQUAL 0 OR NOT EXISTS /usr/share/doc/${owner}/copyright)
        message(FATAL_ERROR "No Debian copyright record for ${found} (dpkg-query -S: ${owner})")
    endif()
    list(APPEND TENDWELL_RUNTIME_PACKAGES ${owner})
endforeach()
list(GET TENDWELL_RUNTIME_PACKAGES 0 TENDWELL_GCC_RUNTIME_PACKAGE)
list(GET TENDWELL_RUNTIME_PACKAGES 1 TENDWELL_WINPTHREAD_PACKAGE)
list(REMOVE_DUPLICATES TENDWELL_DLL_DIRS)
# Wine's own builds of the Windows system DLLs: what any Windows has.
find_path(TENDWELL_SYSTEM_DLL_DIR kernel32.dll
    PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TENDWELL_SYSTEM_DLL_DIR)
    message(FATAL_ERROR "Wine's x86_64-windows DLL folder is not found (Debian: wine64)")
endif()

set(TENDWELL_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundle)
set(TENDWELL_TESTBIN_DIR ${CMAKE_BINARY_DIR}/testbin)
set(TENDWELL_BUNDLE_PLUGINS
    platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll)

# tendwell_bundle(<target> <folder> FILES <files...>): fills <folder> after every build.
function(tendwell_bundle target folder)
    cmake_parse_arguments(ARG "" "" "FILES;DEPENDS" ${ARGN})
    # Lists cross to the script as one argument each.
    string(REPLACE ";" "$<SEMICOLON>" files "${ARG_FILES}")
    string(REPLACE ";" "$<SEMICOLON>" plugins "${TENDWELL_BUNDLE_PLUGINS}")
    string(REPLACE ";" "$<SEMICOLON>" dllDirs "${TENDWELL_DLL_DIRS}")
    add_custom_target(${target} ALL
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${folder}
        COMMAND ${CMAKE_COMMAND}
            -DOUT=${folder}
            "-DFILES=${files}"
            "-DPLUGINS=${plugins}"
            -DPLUGIN_DIR=${TENDWELL_QT_PLUGINS}
            "-DDLL_DIRS=${dllDirs}"
            -DOBJDUMP=${CMAKE_OBJDUMP}
            -DSYSTEM_DLL_DIR=${TENDWELL_SYSTEM_DLL_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/TendwellBundle.cmake
        DEPENDS ${ARG_DEPENDS}
        COMMENT "Gathering ${folder}"
        VERBATIM)
endfunction()

tendwell_bundle(bundle ${TENDWELL_BUNDLE_DIR} FILES $<TARGET_FILE:tendwell> $<TARGET_FILE:tendwell_console>
    DEPENDS tendwell tendwell_console)

# Who holds the rights to what the bundle holds: COPYRIGHT.txt is Tendwell's
# copyright file followed by the bundled parts that are others' (Qt, the
# MinGW runtime), and licenses\ has the texts it names: Debian's copyright
# records of those parts' sources and the GPL-3 and LGPL-3.
set(TENDWELL_QT_VERSION ${Qt5Core_VERSION})
set(TENDWELL_QT_MAJOR_MINOR ${Qt5Core_VERSION_MAJOR}.${Qt5Core_VERSION_MINOR})
set(TENDWELL_NOTICES_DIR ${CMAKE_BINARY_DIR}/notices)
file(READ ${TENDWELL_COPYRIGHT_FILE} tendwellCopyright)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/bundled-copyright.in ${CMAKE_BINARY_DIR}/bundled-copyright @ONLY)
file(READ ${CMAKE_BINARY_DIR}/bundled-copyright bundledCopyright)
file(WRITE ${TENDWELL_NOTICES_DIR}/COPYRIGHT.txt "${tendwellCopyright}${bundledCopyright}")
# Debian's record of the qtbase source that Qt for MinGW is built from
# (scripts/install-qt-mingw.sh) comes with its package of Qt's core library.
set(TENDWELL_LICENSE_TEXTS
    GPL-3.txt /usr/share/common-licenses/GPL-3
    LGPL-3.txt /usr/share/common-licenses/LGPL-3
    Qt.txt /usr/share/doc/libqt5core5a/copyright
    MinGW-w64-GCC.txt /usr/share/doc/${TENDWELL_GCC_RUNTIME_PACKAGE}/copyright
    MinGW-w64.txt /usr/share/doc/${TENDWELL_WINPTHREAD_PACKAGE}/copyright)
while(TENDWELL_LICENSE_TEXTS)
    list(POP_FRONT TENDWELL_LICENSE_TEXTS name source)
    if(NOT EXISTS ${source})
        message(FATAL_ERROR "${source} is missing (scripts/install-deps-windows.sh installs its package)")
    endif()
    configure_file(${source} ${TENDWELL_NOTICES_DIR}/licenses/${name} COPYONLY)
endwhile()
add_custom_command(TARGET bundle POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${TENDWELL_NOTICES_DIR} ${TENDWELL_BUNDLE_DIR}
    VERBATIM)
tendwell_bundle(testbin ${TENDWELL_TESTBIN_DIR}
    FILES ${TENDWELL_QT_BIN}/Qt5Test.dll ${TENDWELL_QT_BIN}/Qt5Widgets.dll ${TENDWELL_QT_BIN}/Qt5Network.dll)

# package_windows (`make package-windows`): the bundle as a zip and as an
# installer (NSIS, Debian's nsis), in package/.
find_program(TENDWELL_MAKENSIS makensis)
find_program(TENDWELL_ZIP zip)
set(TENDWELL_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(TENDWELL_SETUP ${TENDWELL_PACKAGE_DIR}/Tendwell-${PROJECT_VERSION}-setup.exe)
add_custom_target(package_windows
    COMMAND ${CMAKE_COMMAND}
        -DBUNDLE=${TENDWELL_BUNDLE_DIR}
        -DOUT=${TENDWELL_PACKAGE_DIR}
        -DVERSION=${PROJECT_VERSION}
        -DNSI=${CMAKE_SOURCE_DIR}/packaging/windows/tendwell.nsi
        -DHOMEPAGE=${TENDWELL_HOMEPAGE}
        "-DMAINTAINER=${TENDWELL_MAINTAINER}"
        -DICON=${TENDWELL_ICON}
        -DMAKENSIS=${TENDWELL_MAKENSIS}
        -DZIP=${TENDWELL_ZIP}
        -P ${CMAKE_SOURCE_DIR}/cmake/TendwellPackage.cmake
    DEPENDS bundle
    COMMENT "Packaging Tendwell ${PROJECT_VERSION} for Windows"
    VERBATIM)
