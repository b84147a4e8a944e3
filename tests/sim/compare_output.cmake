# Runs the simulator with ARGS (a ;-list) and compares its stdout byte for byte with EXPECTED.
# After an intended change of output, regenerate an expected file with the command in the
# scenario's header comment, e.g.
#   build/host/tools/sim/rtdprobe-sim --cycles 3 \
#       --scenario examples/scenarios/sensor-open.scn > examples/scenarios/sensor-open.expected
execute_process(COMMAND ${SIM} ${ARGS} WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "rtdprobe-sim ${ARGS} exited with ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED}
                RESULT_VARIABLE differ)
if(differ)
    message(FATAL_ERROR "stdout of rtdprobe-sim ${ARGS} differs from ${EXPECTED}; see ${OUTPUT}")
endif()
