// The version of this build, as every tool prints it with --version.
#pragma once

namespace run {

// "0.1.0", or with the commit of a checkout "0.1.0+57.g1a2b3c4d5e" (cmake/version.cmake).
const char *version();

} // namespace run
