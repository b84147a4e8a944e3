// Prints the firmware's profile as one JSON object, for the scripts that check the two
// programs against it: the modes in cycle order with their numbers, register images, dwells
// and report periods, the entry wait and the cycle's length.
#include <cstdio>

#include "profile.h"

int main() {
    std::printf("{\"entry_wait_ms\": %u, \"cycle_seconds\": %.3f, \"modes\": [",
                static_cast<unsigned>(profile::kEntryWaitMs), profile::cycle_seconds());
    const char *comma = "";
    for (const profile::Mode &m : profile::modes()) {
        std::printf("%s\n  {\"number\": %d, \"name\": \"%s\", \"image\": [%u, %u, %u, %u], "
                    "\"dwell_ms\": %u, \"report_period\": %d}",
                    comma, m.number, m.name, m.image[0], m.image[1], m.image[2], m.image[3],
                    static_cast<unsigned>(m.dwell_ms), m.report_period);
        comma = ",";
    }
    std::printf("\n]}\n");
    return 0;
}
