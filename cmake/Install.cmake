# What an installed Tendwell consists of, and the Debian package made of it
# (`make package`): the program, its launcher, icons and metainfo, the
# documents, and the client library with its header for other programs.
include(GNUInstallDirs)

install(TARGETS tendwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(TENDWELL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tendwell)
install(FILES README.md ${TENDWELL_COPYRIGHT_FILE} DESTINATION ${TENDWELL_DOC_DIR})
# Every document and picture of docs/, so that the README's links keep working
# beside it (tests/package/test-package.sh follows each of them).
file(GLOB TENDWELL_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
install(FILES ${TENDWELL_DOCS} DESTINATION ${TENDWELL_DOC_DIR}/docs)

# The client library: #include <tendwell/linkclient.h>, link -ltendwell_client
# (pkg-config tendwell-client gives both).
set_target_properties(tendwell_client PROPERTIES POSITION_INDEPENDENT_CODE ON PUBLIC_HEADER ${CMAKE_SOURCE_DIR}/client/linkclient.h)
install(TARGETS tendwell_client
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tendwell)
configure_file(client/tendwell-client.pc.in ${CMAKE_BINARY_DIR}/tendwell-client.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tendwell-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(TENDWELL_INSTALLED_TARGETS tendwell tendwell_client)

if(UNIX AND NOT APPLE)
    install(FILES resources/linux/tendwell.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    configure_file(resources/linux/org.example.tendwell.metainfo.xml.in
        ${CMAKE_BINARY_DIR}/org.example.tendwell.metainfo.xml @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/org.example.tendwell.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

    # The icon theme's sizes, all drawn from the one artwork of the window icon.
    set(TENDWELL_ICON_SIZES 16 22 24 32 48 64 128)
    add_executable(tendwell-icons resources/icons.cpp)
    target_link_libraries(tendwell-icons PRIVATE tendwell_common Qt::Gui)
    set(TENDWELL_ICON_FILES)
    foreach(size IN LISTS TENDWELL_ICON_SIZES)
        list(APPEND TENDWELL_ICON_FILES ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/tendwell.png)
    endforeach()
    add_custom_command(OUTPUT ${TENDWELL_ICON_FILES}
        COMMAND tendwell-icons ${CMAKE_SOURCE_DIR}/resources/img/down.png ${CMAKE_BINARY_DIR}/icons/hicolor
                ${TENDWELL_ICON_SIZES}
        DEPENDS tendwell-icons ${CMAKE_SOURCE_DIR}/resources/img/down.png
        COMMENT "Drawing the theme icons")
    add_custom_target(tendwell_icons ALL DEPENDS ${TENDWELL_ICON_FILES})
    install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
    list(APPEND TENDWELL_INSTALLED_TARGETS tendwell_icons)
endif()

# Everything the install rules take from the build folder, and nothing else
# (`make package` builds this, not the tests). Installing and cpack then build
# nothing themselves: without this they would first build every target,
# the whole test suite included.
add_custom_target(installables DEPENDS ${TENDWELL_INSTALLED_TARGETS})
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tendwell)
set(CPACK_PACKAGE_VENDOR "Tendwell developers")
set(CPACK_PACKAGE_CONTACT "${TENDWELL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TENDWELL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop watchdog that keeps your programs running")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "desktop watchdog that keeps your programs running
 Tendwell starts the programs of a list as its own children and starts them
 again when they crash, watches the process list for the programs of a second
 list and starts any that is missing, and restarts programs that link to it
 over TCP and then stop sending heartbeats. It shows what it supervises in a
 small window and in the notification area.
 .
 The package also holds the client library (static, with its header and a
 pkg-config file) for programs that link to Tendwell.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TENDWELL_HOMEPAGE})
# The libraries it links decide the dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# File -> Settings opens the data folder through it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
