/*
 * Takes in files the user names without letting a bad one hang the run or fill memory. The reader
 * opens without blocking, looks at what the descriptor really is, then gathers chunks while
 * bounding the total size, the length of each line and, for pipes and devices, the time spent in
 * silence. The other check goes by metadata alone, for a file that is opened elsewhere. Refusals
 * are thrown as OptionError, and the descriptor's holder closes it on that path too.
 */
#include "input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "options.h"

namespace run {

namespace {

[[noreturn]] void refuse(const std::string &what, const std::string &path, const std::string &why) {
    throw OptionError(what + " '" + path + "': " + why);
}

std::string mib(size_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

} // namespace

std::string read_input_file(const std::string &path, const std::string &what) {
    // Not blocking: a named pipe nobody writes to would hold the open for ever.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        refuse(what, path, std::string("cannot be read: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
        refuse(what, path, "is a directory");
    // An early refusal by the recorded size. A pipe has no such size and a file may grow while it
    // is read, so the loop below counts the bytes again.
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > kMaxInputFileBytes)
        refuse(what, path, "is larger than " + mib(kMaxInputFileBytes));

    std::string text;
    char chunk[65536];
    size_t line_length = 0;
    int line = 1;
    const bool regular = S_ISREG(st.st_mode);
    for (;;) {
        // A pipe or device is waited for, but not for ever: one silent this long is refused.
        if (!regular) {
            // The poll comes before the read because reading a named pipe that has no writer
            // returns 0 at once, which would pass for an empty file.
            pollfd p{fd.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, kSilentInputMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                refuse(what, path,
                       "sent nothing for " + std::to_string(kSilentInputMs / 1000) +
                           " s (a named pipe without a writer?)");
        }
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            refuse(what, path, std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0)
            return text;
        // The count carries over from chunk to chunk, so a line split between two reads is
        // measured whole. The newline is not counted: 4096 characters pass, 4097 are refused.
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                ++line;
                line_length = 0;
            } else if (++line_length > kMaxInputLineBytes) {
                throw OptionError(path + ":" + std::to_string(line) + ": line longer than " +
                                  std::to_string(kMaxInputLineBytes) + " characters");
            }
        }
        if (text.size() + static_cast<size_t>(n) > kMaxInputFileBytes)
            refuse(what, path, "is larger than " + mib(kMaxInputFileBytes));
        text.append(chunk, static_cast<size_t>(n));
    }
}

void check_regular_file(const std::string &path, const std::string &what, size_t max_bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        refuse(what, path, "is a directory");
    if (!S_ISREG(st.st_mode))
        refuse(what, path, "is not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
        refuse(what, path, "is larger than " + mib(max_bytes));
}

} // namespace run
