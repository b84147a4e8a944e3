# After the image's link (cmake -P): the .hex and .bin, and a copy of the three named with the
# version, the copies of an older version removed.
#   ELF, OBJCOPY, VERSION_FILE
file(STRINGS ${VERSION_FILE} version LIMIT_COUNT 1)
get_filename_component(dir ${ELF} DIRECTORY)
get_filename_component(stem ${ELF} NAME_WE)
execute_process(COMMAND ${OBJCOPY} -O ihex ${ELF} ${dir}/${stem}.hex COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} -O binary ${ELF} ${dir}/${stem}.bin COMMAND_ERROR_IS_FATAL ANY)
file(GLOB older ${dir}/${stem}-*.elf ${dir}/${stem}-*.hex ${dir}/${stem}-*.bin)
if(older)
    file(REMOVE ${older})
endif()
foreach(ext elf hex bin)
    file(COPY_FILE ${dir}/${stem}.${ext} ${dir}/${stem}-${version}.${ext})
endforeach()
