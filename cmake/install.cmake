# What `cmake --install` puts in place, under any prefix: the three programs in bin/, the image
# and the examples in share/rtdprobe/ (where an installed rtdprobe-emu looks for the image), the
# documentation, the monitor's systemd unit and the programs' man pages.
include(GNUInstallDirs)

install(TARGETS rtdprobe-sim rtdprobe-emu rtdprobe-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The image is the cross build's (preset stm32f030): installed if it has been built.
get_filename_component(image_dir ${RTDPROBE_IMAGE} DIRECTORY)
get_filename_component(image_stem ${RTDPROBE_IMAGE} NAME_WE)
install(FILES ${image_dir}/${image_stem}.elf ${image_dir}/${image_stem}.hex
              ${image_dir}/${image_stem}.bin
        DESTINATION ${CMAKE_INSTALL_DATADIR}/rtdprobe OPTIONAL)
install(CODE "
    if(NOT EXISTS \"${RTDPROBE_IMAGE}\")
        message(WARNING \"no firmware image at ${RTDPROBE_IMAGE} to install: build the preset stm32f030 first\")
    endif()")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/rtdprobe/examples)
file(GLOB docs ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# GDB's settings for the emulator's server and the editor's debug configuration that uses them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/gdb ${CMAKE_SOURCE_DIR}/docs/vscode
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit starts the monitor where this installation puts it.
set(unit "rtdprobe-monitor@.service")
install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/docs/${unit}\" unit)
    string(REPLACE \"ExecStart=/usr/local/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" unit \"\${unit}\")
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    message(STATUS \"Installing: \${dir}/${unit}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    file(WRITE \"\${dir}/${unit}\" \"\${unit}\")")

# Each program names the version it was built as.
foreach(program rtdprobe-sim rtdprobe-emu rtdprobe-monitor)
    add_test(NAME ${program}.version COMMAND ${program} --version)
    string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
    set_tests_properties(${program}.version PROPERTIES
                         PASS_REGULAR_EXPRESSION "^${program} ${version_pattern}(\\+[0-9]+\\.g[0-9a-f]+)?(\\.dirty)?\n$")
endforeach()

# Man pages from the programs' --help (help2man), built with the programs.
find_program(RTDPROBE_HELP2MAN help2man)
if(RTDPROBE_HELP2MAN)
    set(man_names
        "rtdprobe-sim=run the rtdprobe firmware on a simulated board"
        "rtdprobe-emu=run the rtdprobe firmware image on an emulated Cortex-M0 and board"
        "rtdprobe-monitor=record, show, plot and check the reports of an rtdprobe board")
    set(pages)
    foreach(entry IN LISTS man_names)
        string(REPLACE "=" ";" entry "${entry}")
        list(GET entry 0 program)
        list(GET entry 1 name)
        set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
        add_custom_command(OUTPUT ${page}
            COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${RTDPROBE_HELP2MAN}
                    -DPROGRAM=$<TARGET_FILE:${program}> "-DNAME=${name}"
                    -DEPOCH_FILE=${RTDPROBE_VERSION_DIR}/rtdprobe_epoch.txt -DOUT=${page}
                    -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
            DEPENDS ${program} ${RTDPROBE_VERSION_DIR}/rtdprobe_epoch.txt
                    ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
            COMMENT "man page of ${program}"
            VERBATIM)
        list(APPEND pages ${page})
    endforeach()
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
    add_custom_target(man-pages ALL DEPENDS ${pages})
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    message(STATUS "help2man not found: no man pages (scripts/install-deps run installs it)")
endif()
