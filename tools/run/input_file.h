// Files the user names on the command line for the board to read: replayed results, scenarios
// and the emulator's image. A directory, an endless device or a huge file is refused with a
// message naming it, and nothing beyond the bound is ever read into memory.
#pragma once

#include <cstddef>
#include <string>

namespace run {

// Far above any real input: a replay of 16 MiB holds over two million results (about 30 hours
// of conversions), a scenario of 16 MiB over half a million steps.
constexpr size_t kMaxInputFileBytes = 16u << 20;
// Far above any valid line: the longest replay or scenario step without a comment is a few
// dozen characters, a typed text a few hundred.
constexpr size_t kMaxInputLineBytes = 4096;
// A pipe (a named pipe, `<(...)`) that sends nothing for this long is refused rather than
// waited for: a run's input comes from a program that is already writing.
constexpr int kSilentInputMs = 2000;

// The whole text file; throws OptionError "WHAT 'PATH': why" if it cannot be read, is a
// directory or holds more than kMaxInputFileBytes, and "PATH:LINE: ..." for a line longer than
// kMaxInputLineBytes.
std::string read_input_file(const std::string &path, const std::string &what);

// Throws OptionError "WHAT 'PATH': why" if `path` exists but is a directory, is not a regular
// file (a device, a pipe) or is larger than `max_bytes`. A path that does not exist passes:
// whoever opens it says so.
void check_regular_file(const std::string &path, const std::string &what, size_t max_bytes);

} // namespace run
