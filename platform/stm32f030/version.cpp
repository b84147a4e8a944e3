// The build's version in a section of the image file that is not loaded: `strings` and
// `readelf -p .rtdprobe.version` name the image, while the flash and what the board prints
// stay as they are. Retained ("R"): nothing refers to it, and the link drops what nothing does.
#include "rtdprobe_version.h"

__asm__(".pushsection .rtdprobe.version,\"R\",%progbits\n"
        ".asciz \"rtdprobe " RTDPROBE_VERSION "\"\n"
        ".popsection\n");
