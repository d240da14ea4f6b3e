# Gathers a folder that runs on a clean Windows: the given programs, the Qt
# plugins asked for (in their subfolders, beside the programs, where Qt looks
# first), and every DLL that any of them imports, found in DLL_DIRS (Qt's bin
# folder and the MinGW runtime). An import that is found there is copied; one
# that is not must be a system DLL of Windows (Wine's set of them stands in
# for the list); anything else stops the build with its name.
#
#   cmake -DOUT=<folder> "-DFILES=a.exe;b.dll" "-DPLUGINS=platforms/qwindows.dll;..."
#         -DPLUGIN_DIR=<Qt plugins> "-DDLL_DIRS=<dirs>" -DOBJDUMP=<objdump>
#         -DSYSTEM_DLL_DIR=<Wine's x86_64-windows> -P TendwellBundle.cmake
cmake_minimum_required(VERSION 3.16)

foreach(var OUT OBJDUMP SYSTEM_DLL_DIR)
    if(NOT ${var})
        message(FATAL_ERROR "TendwellBundle: ${var} is not set")
    endif()
endforeach()

file(MAKE_DIRECTORY ${OUT})
set(queue "")
foreach(f IN LISTS FILES)
    file(COPY ${f} DESTINATION ${OUT})
    get_filename_component(name ${f} NAME)
    list(APPEND queue ${OUT}/${name})
endforeach()
foreach(p IN LISTS PLUGINS)
    get_filename_component(sub ${p} DIRECTORY)
    file(COPY ${PLUGIN_DIR}/${p} DESTINATION ${OUT}/${sub})
    list(APPEND queue ${OUT}/${p})
endforeach()

set(seen "")
set(copied "")
while(queue)
    list(POP_FRONT queue image)
    execute_process(COMMAND ${OBJDUMP} -p ${image} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "TendwellBundle: cannot read the imports of ${image}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
    foreach(line IN LISTS imports)
        string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
        string(STRIP "${dll}" dll)
        string(TOLOWER "${dll}" key)
        if(key IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${key})
        set(found "")
        foreach(dir IN LISTS DLL_DIRS)
            if(EXISTS ${dir}/${dll})
                set(found ${dir}/${dll})
                break()
            endif()
        endforeach()
        if(found)
            file(COPY ${found} DESTINATION ${OUT})
            list(APPEND queue ${OUT}/${dll})
            list(APPEND copied ${dll})
        elseif(NOT key MATCHES "^api-ms-win-" AND NOT EXISTS ${SYSTEM_DLL_DIR}/${key})
            message(FATAL_ERROR "TendwellBundle: ${image} needs ${dll}, which is neither bundled nor a system DLL")
        endif()
    endforeach()
endwhile()
list(SORT copied)
string(REPLACE ";" " " copied "${copied}")
message(STATUS "Bundle ${OUT}: ${copied}")
