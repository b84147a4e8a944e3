/* STM32F030x6: 32 KiB flash, 4 KiB RAM.
 * RAM from the bottom: the 1024-byte stack, then .data, TLS and .bss. The stack grows down
 * towards 0x20000000, so an overflow leaves RAM and faults at once instead of overwriting
 * data. No heap. */
ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 32K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 4K
}

STACK_SIZE = 1024;

SECTIONS
{
    .isr_vector : ALIGN(4)
    {
        KEEP(*(.isr_vector))
    } >FLASH

    .text : ALIGN(4)
    {
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        . = ALIGN(4);
    } >FLASH

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } >FLASH

    .preinit_array : ALIGN(4)
    {
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
    } >FLASH
    .init_array : ALIGN(4)
    {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } >FLASH
    /* Never run: main does not return. Kept out of the image. */
    /DISCARD/ : { *(.fini_array*) *(.fini) }

    .stack (NOLOAD) : ALIGN(8)
    {
        . += STACK_SIZE;
        __stack_top = .;
    } >RAM

    .data : ALIGN(8)
    {
        __data_start = .;
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(8);
    } >RAM AT>FLASH
    __data_load = LOADADDR(.data);

    /* picolibc keeps errno in thread-local storage; one thread, one static block. The
     * thread pointer sits the 8-byte control block below the first variable. */
    .tdata : ALIGN(8)
    {
        __tls_base = .;
        *(.tdata .tdata.* .gnu.linkonce.td.*)
        . = ALIGN(8);
        __data_end = .;
    } >RAM AT>FLASH
    __arm32_tls_tcb_offset = 8;

    .tbss (NOLOAD) : ALIGN(8)
    {
        __bss_start = .;
        *(.tbss .tbss.* .gnu.linkonce.tb.*)
        *(.tcommon)
    } >RAM
    /* .tbss takes no address space of its own; reserve it. */
    .tbss_space (NOLOAD) : ALIGN(8)
    {
        . += SIZEOF(.tbss);
    } >RAM

    .bss (NOLOAD) : ALIGN(4)
    {
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } >RAM

    __ram_end = ORIGIN(RAM) + LENGTH(RAM);

    ASSERT(__stack_top == ORIGIN(RAM) + STACK_SIZE, "the stack must sit at the bottom of RAM")
    ASSERT(ALIGNOF(.tdata) <= 8 && ALIGNOF(.tbss) <= 8, "TLS alignment above the control block")
    ASSERT(ADDR(.tbss_space) == ADDR(.tbss), "TLS zero block misplaced")
    ASSERT(LOADADDR(.tdata) - LOADADDR(.data) == ADDR(.tdata) - ADDR(.data),
           ".data and .tdata must load as one block")
    ASSERT(LOADADDR(.data) + (__data_end - __data_start) <= ORIGIN(FLASH) + LENGTH(FLASH),
           "initial values do not fit in flash")

    /* No heap: no __heap_start/__heap_end, so linking an allocator fails. */

    .ARM.attributes 0 : { *(.ARM.attributes) }
}
