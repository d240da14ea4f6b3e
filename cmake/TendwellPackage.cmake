# `make package-windows`: the bundle as a zip (Tendwell-<version>-win64.zip,
# one folder Tendwell\) and as a per-user installer built with NSIS
# (Tendwell-<version>-setup.exe, packaging/windows/tendwell.nsi).
#
#   cmake -DBUNDLE=<folder> -DOUT=<folder> -DVERSION=<x.y.z> -DNSI=<tendwell.nsi>
#         -DHOMEPAGE=<url> "-DMAINTAINER=<name <address>>"
#         -DICON=<tendwell.ico> -DMAKENSIS=<makensis> -DZIP=<zip> -P TendwellPackage.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var BUNDLE OUT VERSION NSI HOMEPAGE MAINTAINER ICON MAKENSIS ZIP)
    if(NOT ${var})
        message(FATAL_ERROR "TendwellPackage: ${var} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/Tendwell)
file(COPY ${BUNDLE}/ DESTINATION ${OUT}/Tendwell)
file(COPY ${ICON} DESTINATION ${OUT})

# What the uninstaller removes: the installed files, then their folders (deepest first).
file(GLOB_RECURSE files RELATIVE ${OUT}/Tendwell ${OUT}/Tendwell/*)
file(GLOB_RECURSE folders LIST_DIRECTORIES true RELATIVE ${OUT}/Tendwell ${OUT}/Tendwell/*)
list(REMOVE_ITEM folders ${files})
list(SORT files)
list(SORT folders ORDER DESCENDING)
set(nsh "; The bundle's files and folders (written by TendwellPackage.cmake).\n!macro UNINSTALL_FILES\n")
foreach(f IN LISTS files)
    string(REPLACE "/" "\\" f "${f}")
    string(APPEND nsh "  Delete \"$INSTDIR\\${f}\"\n")
endforeach()
string(APPEND nsh "!macroend\n!macro UNINSTALL_FOLDERS\n")
foreach(d IN LISTS folders)
    string(REPLACE "/" "\\" d "${d}")
    string(APPEND nsh "  RMDir \"$INSTDIR\\${d}\"\n")
endforeach()
string(APPEND nsh "!macroend\n")
file(WRITE ${OUT}/files.nsh "${nsh}")

set(zipName Tendwell-${VERSION}-win64.zip)
execute_process(COMMAND ${ZIP} -q -r -X ${zipName} Tendwell WORKING_DIRECTORY ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "TendwellPackage: zip failed (${result})")
endif()

set(setupName Tendwell-${VERSION}-setup.exe)
execute_process(COMMAND ${MAKENSIS} -V2 -NOCD
        -DVERSION=${VERSION} -DBUNDLE=${OUT}/Tendwell -DFILES=${OUT}/files.nsh -DOUTFILE=${OUT}/${setupName}
        -DHOMEPAGE=${HOMEPAGE} "-DMAINTAINER=${MAINTAINER}"
        ${NSI}
    WORKING_DIRECTORY ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "TendwellPackage: makensis failed (${result})")
endif()
message(STATUS "Packages: ${OUT}/${zipName}, ${OUT}/${setupName}")
