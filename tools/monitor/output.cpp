/*
 * Collects text records in a buffer and appends them to a file, to a series of files named by
 * time, or to standard output, counting the records that are lost. A caller takes the buffer from
 * begin_record(), adds one line ending in a newline and calls end_record(); flush(), also run by
 * tick(), writes the buffer out. A failed open or write puts the object in a failing state, in
 * which begin_record() returns null until retry() succeeds. The counts rely on one newline per
 * record.
 */
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

namespace monitor {

namespace {

// A buffer this full is written at the next record's end, whatever the batch.
constexpr size_t kFlushAt = 1 << 20;

// Seconds on a clock that setting the wall time does not move, so the retry, check and sync
// intervals hold.
double monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Writes all of `size` bytes, through interruptions, until the monitor is stopped and its time
// for writing is up. Returns the bytes written; errno says why when short.
size_t write_all(int fd, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (out_of_time())
                return done;
            continue;
        }
        // A write() that returns 0 sets no errno, so one is supplied for the caller's message.
        if (n == 0)
            errno = EIO;
        return done;
    }
    return done;
}

} // namespace

// Closes the file but does not write what is still buffered: close() has to run first for the last
// records to go out.
Output::~Output() {
    close_file();
}

void Output::say(const std::string &text) const {
    std::fprintf(stderr, "rtdprobe-monitor: %s: %s: %s\n", option_,
                 stdout_ ? "stdout" : name_.c_str(), text.c_str());
}

// strftime() returns 0 when the result is empty or does not fit, so both cases give an empty
// string, which open() rejects.
std::string Output::name_at(int64_t second) const {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    if (settings_.local_time)
        localtime_r(&t, &tm);
    else
        gmtime_r(&t, &tm);
    char name[4096];
    const size_t n = std::strftime(name, sizeof name, pattern_.c_str(), &tm);
    return std::string(name, n);
}

bool Output::open(const char *option, const std::string &pattern, const char *header,
                  const OutputSettings &settings, int64_t now_ms, std::string &error) {
    option_ = option;
    pattern_ = pattern;
    header_ = header;
    settings_ = settings;
    last_sync_ = last_check_ = monotonic();
    if (pattern == "-") {
        open_ = stdout_ = true;
        fd_ = 1;
        if (header && write_all(1, header, std::strlen(header)) != std::strlen(header)) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }
    // One '%' anywhere makes the name a time pattern; without it the name is used as given and
    // begin_record() never changes files.
    rotating_ = pattern.find('%') != std::string::npos;
    name_second_ = now_ms / 1000;
    const std::string name = rotating_ ? name_at(name_second_) : pattern;
    if (name.empty()) {
        error = "the name's time fields give an empty name";
        return false;
    }
    if (!open_file(name, error))
        return false;
    open_ = true;
    return true;
}

bool Output::open_file(const std::string &name, std::string &error) {
    close_file();
    name_ = name;
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Find the end of the last whole line: a record cut by a crash is dropped.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    off_t keep = size;
    char buf[4096];
    // Searches backwards in blocks of at most 4096 bytes. For 10000 bytes the first block starts
    // at 5904; a newline at offset 9000 gives keep = 9001, and the 999 bytes after it are cut.
    // With no newline in that block the next one starts at 1808.
    while (keep > 0) {
        const off_t from = keep > static_cast<off_t>(sizeof buf) ? keep - sizeof buf : 0;
        const ssize_t n = ::pread(fd, buf, static_cast<size_t>(keep - from), from);
        if (n <= 0)
            break;
        const char *nl = static_cast<const char *>(memrchr(buf, '\n', static_cast<size_t>(n)));
        if (nl) {
            keep = from + (nl - buf) + 1;
            break;
        }
        keep = from;
    }
    if (keep != size && ::ftruncate(fd, keep) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Rows appended under another header (an older monitor's, with other columns) would be
    // read by that header's names.
    if (keep > 0 && header_) {
        const size_t n = std::strlen(header_);
        std::string first(n, '\0');
        if (::pread(fd, first.data(), n, 0) != static_cast<ssize_t>(n) || first != header_) {
            error = "its first line is not the header " +
                    std::string(header_, n > 0 && header_[n - 1] == '\n' ? n - 1 : n) +
                    " (another program's file, or an older monitor's columns): name a new file";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    // The first descriptor was for reading and truncating. With O_APPEND each write lands at the
    // file's current end, even if its size was changed from outside.
    fd_ = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        error = std::strerror(errno);
        close_file();
        return false;
    }
    // Device and inode identify the opened file, so moved_away() can tell when the name leads to
    // another one.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (keep == 0 && header_) {
        const size_t n = std::strlen(header_);
        if (write_all(fd_, header_, n) != n) {
            error = std::strerror(errno);
            close_file();
            return false;
        }
    }
    return true;
}

void Output::close_file() {
    // Standard output is descriptor 1 and is left open. A file is synced before it is closed, so a
    // change of files leaves nothing unsynced behind when syncing is on.
    if (fd_ > 1) {
        if (settings_.sync_seconds > 0 && unsynced_)
            ::fdatasync(fd_);
        ::close(fd_);
    }
    if (!stdout_)
        fd_ = -1;
    unsynced_ = false;
}

// Null means the record is already counted as missed: the caller skips it and does not call
// end_record(). While failing, a retry is made here once it is due, so recovery does not depend on
// tick() alone.
std::string *Output::begin_record(int64_t ms) {
    if (failing_) {
        const double now = monotonic();
        if (now >= retry_at_)
            retry(now);
        if (failing_) {
            ++missed_;
            return nullptr;
        }
    }
    // The name is formatted only when the record's second changes, and the file is switched only
    // when the name differs: an hourly pattern formats each second but opens a file once an hour.
    if (rotating_ && ms / 1000 != name_second_) {
        std::string name = name_at(ms / 1000);
        if (name != name_) {
            // The old file's records go first; a cut one is finished there at the retry.
            flush();
            if (failing_) {
                ++missed_;
                return nullptr;
            }
            std::string error;
            if (!open_file(name, error)) {
                failed(error.c_str());
                ++missed_;
                return nullptr;
            }
        }
        name_second_ = ms / 1000;
    }
    return &buffer_;
}

void Output::end_record() {
    ++buffered_;
    if (buffer_.size() >= kFlushAt)
        flush();
}

bool Output::moved_away() const {
    struct stat st {};
    return ::stat(name_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_;
}

// With three 10-byte records and 14 bytes written, one newline has gone out, so one record counts
// as written and two stay buffered. The next newline is at 19, so cut_rest_ = 19 + 1 - 14 = 6, the
// bytes the second record still needs.
bool Output::write_buffer() {
    const size_t n = write_all(fd_, buffer_.data(), buffer_.size());
    // Kept because the buffer work below may change errno, which callers read to learn why the
    // write fell short.
    const int err = errno;
    // Counted only when cut short: a whole buffer is all its records.
    const size_t ended =
        n == buffer_.size()
            ? buffered_
            : static_cast<size_t>(std::count(
                  buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n), '\n'));
    written_ += ended;
    buffered_ -= ended;
    if (n > 0) {
        unsynced_ = true;
        // A record cut at `n` keeps its rest at the buffer's start, to go first.
        cut_rest_ = buffer_[n - 1] == '\n' ? 0 : buffer_.find('\n', n) + 1 - n;
        buffer_.erase(0, n);
    }
    if (buffer_.empty())
        return true;
    errno = err;
    return false;
}

// In the example of write_buffer(), the third record is counted as missed, while the second stays
// as 6 bytes with buffered_ = 1. When no record was cut, the buffer ends up empty. Only the first
// failure of an outage is printed.
void Output::failed(const char *why) {
    // The whole records waiting are lost; a cut record's rest waits so the file ends whole.
    const size_t cut = cut_rest_ > 0 ? 1 : 0;
    missed_ += buffered_ - cut;
    buffered_ = cut;
    buffer_.resize(cut_rest_);
    if (!failing_) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "cannot write: %s; trying again every %g s, the records missed meanwhile "
                      "counted",
                      why, settings_.retry_seconds);
        say(text);
    }
    failing_ = true;
    retry_at_ = monotonic() + settings_.retry_seconds;
}

// A descriptor still open is used again, so a cut record's rest goes right behind its beginning.
// The failing state ends only once that rest is out; until then each attempt just sets the next
// time, without a message.
void Output::retry(double now) {
    if (fd_ < 0) {
        std::string error;
        if (!open_file(name_, error)) {
            retry_at_ = now + settings_.retry_seconds;
            return;
        }
    }
    if (!buffer_.empty() && !write_buffer()) {
        retry_at_ = now + settings_.retry_seconds;
        return;
    }
    failing_ = false;
    // Only this outage's losses are told: after 5 missed earlier and 3 now it says 3, while
    // close() reports 8.
    say("writing again, " + std::to_string(missed_ - missed_said_) + " records missed");
    missed_said_ = missed_;
}

void Output::flush() {
    if (!open_ || failing_ || buffer_.empty())
        return;
    // Checked before the write, since the open descriptor still leads to the removed or renamed
    // file and the records would follow it there.
    if (!stdout_ && moved_away()) {
        say("the file was removed or renamed; the records go on in a new file at its name");
        std::string error;
        if (!open_file(name_, error)) {
            failed(error.c_str());
            return;
        }
        last_check_ = monotonic();
    }
    if (!write_buffer()) {
        // Running out of time while stopping is not a fault of the file, so the records are
        // counted as missed and no retry is planned. Clearing the buffer keeps close() from trying
        // again.
        if (stopping() && errno == EINTR) {
            say("stopped with " + std::to_string(buffered_) + " records not written");
            missed_ += buffered_;
            buffered_ = cut_rest_ = 0;
            buffer_.clear();
            return;
        }
        failed(std::strerror(errno));
    }
}

void Output::tick() {
    if (!open_)
        return;
    const double now = monotonic();
    if (failing_) {
        if (now >= retry_at_)
            retry(now);
        return;
    }
    flush();
    // flush() returns early on an empty buffer, so this check finds a moved file while no records
    // arrive.
    if (!stdout_ && now - last_check_ >= 1.0) {
        last_check_ = now;
        if (moved_away()) {
            say("the file was removed or renamed; the records go on in a new file at its name");
            std::string error;
            if (!open_file(name_, error))
                failed(error.c_str());
        }
    }
    // last_sync_ moves only when a sync is made, so the first write after a long quiet spell is
    // synced in the same tick.
    if (settings_.sync_seconds > 0 && unsynced_ && fd_ >= 0 &&
        now - last_sync_ >= settings_.sync_seconds) {
        ::fdatasync(fd_);
        unsynced_ = false;
        last_sync_ = now;
    }
}

// Calls write_buffer() directly because flush() would notice the rename and send the old records
// to the new file. If the object was failing, a successful open is followed by a retry at once,
// without waiting for retry_at_.
void Output::reopen() {
    if (!open_ || stdout_)
        return;
    // Everything before the signal belongs to the file as it was (logrotate has moved it).
    if (!failing_ && !buffer_.empty() && !write_buffer())
        failed(std::strerror(errno));
    if (cut_rest_ > 0)
        return; // the cut record is finished in the file it was begun in, at the retry
    std::string error;
    if (!open_file(name_, error))
        failed(error.c_str());
    else if (failing_)
        retry(monotonic());
}

// Returns true only when no record was missed since open(), or when nothing is open. While
// failing, flush() does nothing, so at most a cut record is left to count.
bool Output::close() {
    if (!open_)
        return true;
    flush();
    if (failing_)
        missed_ += buffered_; // a cut record's rest never went
    if (missed_ > 0)
        say(std::to_string(missed_) + " records were not written in all");
    close_file();
    open_ = false;
    return missed_ == 0;
}

} // namespace monitor
