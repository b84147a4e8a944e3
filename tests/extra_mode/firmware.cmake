# A test build of the firmware with one mode more than the tools' profile knows
# (extra_mode.cpp, entered after the cycle's last check). Its main.cpp is a copy of the
# firmware's, compiled with the last check's entry renamed. Sets RTDPROBE_EXTRA_MODE_SOURCES
# and RTDPROBE_EXTRA_MODE_MAIN (the copy, for the build's own compile definitions).
set(RTDPROBE_EXTRA_MODE_MAIN ${CMAKE_BINARY_DIR}/extra_mode/main.cpp)
configure_file(${CMAKE_SOURCE_DIR}/Src/main.cpp ${RTDPROBE_EXTRA_MODE_MAIN} COPYONLY)
set(RTDPROBE_EXTRA_MODE_SOURCES ${RTDPROBE_FIRMWARE_SOURCES})
list(REMOVE_ITEM RTDPROBE_EXTRA_MODE_SOURCES ${CMAKE_SOURCE_DIR}/Src/main.cpp)
list(APPEND RTDPROBE_EXTRA_MODE_SOURCES ${RTDPROBE_EXTRA_MODE_MAIN}
     ${CMAKE_SOURCE_DIR}/tests/extra_mode/extra_mode.cpp)
set(RTDPROBE_EXTRA_MODE_RENAME
    adc_init_internal_temperature=adc_init_internal_temperature_then_extra_mode)
