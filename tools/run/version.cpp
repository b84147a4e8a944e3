// Apart from the tools' own code, so that a new commit rebuilds this file alone.
#include "version.h"

#include "rtdprobe_version.h"

namespace run {

const char *version() {
    return RTDPROBE_VERSION;
}

} // namespace run
