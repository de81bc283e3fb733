/* com.ld: a tiny-model .COM: one segment, code from offset 0x100, no relocations. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    __psp = 0;
    . = 0x100;
    .text : {
        KEEP(*(.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Nothing may need running before dos_start: no constructors at all. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.* .preinit_array) }
    ASSERT(SIZEOF(.init_array) == 0, "a global constructor would need running")
    __bss_start = .;
    .bss : { *(.bss .bss.* COMMON) }
    __bss_end = .;
    ASSERT(__bss_end < 0xC000, "code and data leave too little for heap and stack")
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
