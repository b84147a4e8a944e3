/*
 * Buffers a stream's bytes and writes them to a file or to stdout, remembering the first error
 * instead of throwing. Once an error is held, later bytes are dropped, so a run can go on writing
 * and learn the outcome at its end, when the error is turned into a message and an exit status.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "cli.h"

namespace run {

namespace {
constexpr size_t kBufferSize = 64 * 1024;
} // namespace

Output::Output() : buffer_(kBufferSize), stream_(this) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

Output::~Output() {
    close();
}

void Output::use_stdout() {
    fd_ = STDOUT_FILENO;
    name_ = "stdout";
}

bool Output::open(const std::string &path, const char *option, const char *program) {
    // Flushes and closes an earlier file first; its error is cleared only once the new one has
    // opened.
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: cannot write '%s': %s\n", program, option, path.c_str(),
                     std::strerror(errno));
        return false;
    }
    fd_ = fd;
    name_ = std::string(option) + " " + path;
    error_ = 0;
    stream_.clear();
    return true;
}

void Output::write_out(const char *data, size_t size) {
    // write may take only part of the data, so the rest is tried again. Without a descriptor the
    // bytes are dropped and no error is set.
    while (size > 0 && error_ == 0 && fd_ >= 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? errno : EIO;
            break;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int Output::sync() {
    write_out(pbase(), static_cast<size_t>(pptr() - pbase()));
    // The buffer is emptied even after a failure, which guarantees overflow room for its
    // character.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0 ? 0 : -1;
}

int Output::overflow(int c) {
    sync();
    if (c != traits_type::eof()) {
        *pptr() = static_cast<char>(c);
        pbump(1);
    }
    return error_ == 0 ? traits_type::not_eof(c) : traits_type::eof();
}

std::streamsize Output::xsputn(const char *s, std::streamsize n) {
    const auto room = static_cast<std::streamsize>(epptr() - pptr());
    if (n <= room) {
        std::memcpy(pptr(), s, static_cast<size_t>(n));
        pbump(static_cast<int>(n));
        return n;
    }
    // What is buffered goes out first to keep the bytes in order; the large block then skips the
    // buffer.
    sync();
    write_out(s, static_cast<size_t>(n));
    return error_ == 0 ? n : 0;
}

void Output::flush() {
    sync();
}

void Output::close() {
    if (fd_ < 0)
        return;
    sync();
    // Stdout is flushed but left open. An earlier error is kept over the one from closing.
    if (fd_ != STDOUT_FILENO && ::close(fd_) != 0 && error_ == 0)
        error_ = errno; // a file system that reports the failure only now
    fd_ = -1;
}

std::string Output::failure() const {
    return name_ + ": cannot write: " + std::strerror(error_);
}

int outputs_status(const char *program, const std::vector<const Output *> &outputs, int status) {
    bool failed = false;
    for (const Output *o : outputs)
        if (o && o->failed()) {
            std::fprintf(stderr, "%s: %s\n", program, o->failure().c_str());
            failed = true;
        }
    if (!failed)
        return status;
    // A run that already failed in its own way keeps its status; only success or a broken rule
    // gives way.
    return status == 0 || status == kExitRuleBroken ? kExitOutput : status;
}

} // namespace run
