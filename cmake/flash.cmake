# The flash target (cmake -P): OpenOCD is looked for when the board is programmed, not when the
# build was configured, so one installed since then is found.
#   ELF
find_program(openocd openocd)
if(NOT openocd)
    message(FATAL_ERROR "OpenOCD is not installed: scripts/install-deps flash installs it (and "
                        "stlink-tools: st-flash --reset write rtdprobe.bin 0x08000000)")
endif()
execute_process(COMMAND ${openocd} -f interface/stlink.cfg -f target/stm32f0x.cfg
                        -c "program ${ELF} verify reset exit"
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "OpenOCD could not program the board (exit ${failed})")
endif()
