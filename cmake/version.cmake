# The version a build names: the project's version, and when built from a git checkout the
# commit it was built from, so that a program, an image or a bug report names what it is.
#
#   0.1.0                 the commit tagged v0.1.0, or a source tree without git
#   0.1.0+57.g1a2b3c4d5e  57 commits after v0.1.0 (57 commits in all while there is no tag)
#   0.1.0+57.g1a2b3c4d5e.dirty   ... with uncommitted changes to tracked files
#
# Only the characters of a Debian version, so the package takes it as it is. Run as a script
# (cmake -P) at every build, it writes the version and the commit's time (the epoch that
# reproducible outputs date themselves by) to OUT_DIR, touching a file only when it changes,
# so that what depends on it is rebuilt only then.

function(rtdprobe_describe source_dir project_version out_version out_epoch)
    set(version ${project_version})
    set(epoch "")
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
                        WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE top
                        RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        # Only the project's own checkout: a source tree unpacked inside another repository
        # is not described by that repository's commits.
        if(NOT failed)
            file(REAL_PATH "${top}" top)
            file(REAL_PATH "${source_dir}" here)
        endif()
        if(NOT failed AND top STREQUAL here)
            execute_process(COMMAND ${GIT_EXECUTABLE} describe --long --dirty --abbrev=10
                                    --match "v[0-9]*"
                            WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE described
                            RESULT_VARIABLE no_tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(no_tag)
                execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                                WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE count
                                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
                execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=10
                                WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE hash
                                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
                set(described "v${project_version}-${count}-g${hash}")
            endif()
            if(described MATCHES "^v(.*)-([0-9]+)-g([0-9a-f]+)(-dirty)?$")
                set(tag ${CMAKE_MATCH_1})
                set(after ${CMAKE_MATCH_2})
                set(hash ${CMAKE_MATCH_3})
                set(dirty ${CMAKE_MATCH_4})
                if(NOT (tag STREQUAL project_version AND after EQUAL 0))
                    set(version "${project_version}+${after}.g${hash}")
                endif()
                if(dirty)
                    string(APPEND version ".dirty")
                endif()
            endif()
            execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                            WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE epoch
                            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        endif()
    endif()
    set(${out_version} ${version} PARENT_SCOPE)
    set(${out_epoch} "${epoch}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    rtdprobe_describe(${SOURCE_DIR} ${PROJECT_VERSION} version epoch)
    file(WRITE ${OUT_DIR}/rtdprobe_version.tmp
         "// Written by cmake/version.cmake at each build.\n"
         "#define RTDPROBE_VERSION \"${version}\"\n")
    file(COPY_FILE ${OUT_DIR}/rtdprobe_version.tmp ${OUT_DIR}/rtdprobe_version.h ONLY_IF_DIFFERENT)
    file(WRITE ${OUT_DIR}/rtdprobe_version.tmp "${version}\n")
    file(COPY_FILE ${OUT_DIR}/rtdprobe_version.tmp ${OUT_DIR}/rtdprobe_version.txt ONLY_IF_DIFFERENT)
    file(WRITE ${OUT_DIR}/rtdprobe_version.tmp "${epoch}\n")
    file(COPY_FILE ${OUT_DIR}/rtdprobe_version.tmp ${OUT_DIR}/rtdprobe_epoch.txt ONLY_IF_DIFFERENT)
    file(REMOVE ${OUT_DIR}/rtdprobe_version.tmp)
    return()
endif()

# In a build: the files above, brought up to date before anything that uses them is built.
set(RTDPROBE_VERSION_DIR ${CMAKE_BINARY_DIR}/version)
add_custom_target(rtdprobe_version_files
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DPROJECT_VERSION=${PROJECT_VERSION}
            -DOUT_DIR=${RTDPROBE_VERSION_DIR} -P ${CMAKE_CURRENT_LIST_FILE}
    BYPRODUCTS ${RTDPROBE_VERSION_DIR}/rtdprobe_version.h ${RTDPROBE_VERSION_DIR}/rtdprobe_version.txt
               ${RTDPROBE_VERSION_DIR}/rtdprobe_epoch.txt
    COMMENT ""
    VERBATIM)
file(MAKE_DIRECTORY ${RTDPROBE_VERSION_DIR})
