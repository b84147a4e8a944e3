# Cross toolchain for the STM32F030x6 (Cortex-M0): Debian's gcc-arm-none-eabi with picolibc.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(RTDPROBE_TRIPLE arm-none-eabi)
find_program(CMAKE_C_COMPILER ${RTDPROBE_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${RTDPROBE_TRIPLE}-g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_OBJCOPY ${RTDPROBE_TRIPLE}-objcopy REQUIRED)
find_program(CMAKE_SIZE ${RTDPROBE_TRIPLE}-size REQUIRED)
find_program(CMAKE_NM ${RTDPROBE_TRIPLE}-nm REQUIRED)

# The compiler checks cannot run a hosted program on a bare chip.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -mcpu alone selects both architecture and tuning; no -march beside it.
set(RTDPROBE_CPU_FLAGS "-mcpu=cortex-m0 -mthumb")
# picolibc's double-precision printf is the default variant of its specs file. Data stays in
# shared sections: link-time optimisation drops unused data anyway, and globals that share a
# section are reached from one anchor address instead of a literal each (about 100 bytes).
set(RTDPROBE_COMMON_FLAGS
    "${RTDPROBE_CPU_FLAGS} --specs=picolibc.specs -ffunction-sections -fno-tree-loop-distribute-patterns")

set(CMAKE_C_FLAGS_INIT "${RTDPROBE_COMMON_FLAGS}")
# No exceptions, no RTTI, and no guard calls around local statics: one core, no threads.
set(CMAKE_CXX_FLAGS_INIT
    "${RTDPROBE_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${RTDPROBE_CPU_FLAGS}")
# The compile flags (CPU, specs) reach the link line too. Our own start-up replaces picolibc's
# crt0.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--gc-sections")

# Size-optimised in every build type but Debug; debug information costs no flash. Debug (preset
# stm32f030-debug) is for the emulator and the bench: -Og keeps locals and lines where the
# source has them, -g3 adds the macros.
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_C_FLAGS_${config}_INIT "-Os -g")
    set(CMAKE_CXX_FLAGS_${config}_INIT "-Os -g")
endforeach()
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g3")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g3")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
