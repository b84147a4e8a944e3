# A test build of the firmware with one mode more than the tools' profile knows: the firmware's
# own sources with eighth_mode.patch applied (an AIN3 to AVSS check after the last one), as a
# developer adding a mode would change them before the profile follows. The tools must say so.
# Sets RTDPROBE_EXTRA_MODE_SOURCES and RTDPROBE_EXTRA_MODE_INCLUDES; a patch that no longer
# applies fails the build.
set(_dir ${CMAKE_BINARY_DIR}/extra_mode)
set(_patch ${CMAKE_SOURCE_DIR}/tests/extra_mode/eighth_mode.patch)
set(RTDPROBE_EXTRA_MODE_SOURCES ${RTDPROBE_FIRMWARE_SOURCES})
list(TRANSFORM RTDPROBE_EXTRA_MODE_SOURCES REPLACE "^${CMAKE_SOURCE_DIR}" ${_dir})
file(GLOB _headers ${CMAKE_SOURCE_DIR}/Inc/*.h)
add_custom_command(
    OUTPUT ${RTDPROBE_EXTRA_MODE_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/Src ${_dir}/Src
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/Inc ${_dir}/Inc
    COMMAND patch --batch --forward --no-backup-if-mismatch -s -p1 -d ${_dir} -i ${_patch}
    DEPENDS ${_patch} ${RTDPROBE_FIRMWARE_SOURCES} ${_headers}
    COMMENT "the firmware with an eighth mode (tests/extra_mode)"
    VERBATIM)
set(RTDPROBE_EXTRA_MODE_INCLUDES ${_dir}/Inc ${CMAKE_SOURCE_DIR}/platform/include)
