# A tool's man page from its --help and --version, by help2man (cmake -P). Dated by the commit
# (SOURCE_DATE_EPOCH, which help2man honours), so that the same commit gives the same page.
#   HELP2MAN, PROGRAM, NAME (the one-line description), EPOCH_FILE, OUT
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    file(STRINGS ${EPOCH_FILE} epoch LIMIT_COUNT 1)
    if(epoch)
        set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    endif()
endif()
execute_process(COMMAND ${HELP2MAN} --no-info --name=${NAME} --output=${OUT}.tmp ${PROGRAM}
                COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${OUT}.tmp ${OUT})
