# GDB settings for the emulated board (rtdprobe-emu --gdb PORT). Load it with
#   gdb-multiarch -x docs/gdb/rtdprobe-emu.gdb build/stm32f030-debug/rtdprobe.elf \
#       -ex 'target remote localhost:3333'
# The VS Code configuration (docs/vscode/launch.json) and tests/emu/gdb_session.py load it too.

set pagination off

# `monitor reset` restarts the whole board, but a monitor command is only text to GDB: it keeps
# the registers and frames it read before. The remote protocol has no message by which the
# server could say the core changed while halted (a stop reply GDB did not ask for aborts GDB
# 13), so GDB drops its copy itself after every monitor command; it reads them again when asked.
define hookpost-monitor
  maintenance flush register-cache
end
