/*
 * Keeps topic and payload records in an append-only text file with a check on each line, so that a
 * restarted process can pick up what was left. Spool::open comes first: it takes the lock, replays
 * the old file, renumbers the records not done and swaps in a clean copy. After that append and
 * done each add a line through write_line, and compact shrinks the file; they share fd_, size_ and
 * done_. A failed write, sync or compaction goes through broke, which closes fd_, and from then on
 * append still hands out numbers but nothing more reaches the spool file.
 */
#include "spool.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace monitor {

namespace {

const char kHeader[] = "rtdprobe-monitor spool 1\n";
// Leaves out the terminating NUL that sizeof counts: 26 - 1 = 25 bytes, newline included.
// compact() cuts the file back to this length.
constexpr size_t kHeaderSize = sizeof kHeader - 1;
constexpr uint64_t kCompactBytes = 1u << 20; // below this a spool is left to grow
constexpr int64_t kSyncEveryMs = 1000;       // what a power loss may take at most

// Bytes are taken as unsigned: a signed char above 127 would be sign-extended into h and change
// the check. The multiplication wraps at 32 bits, as the hash requires.
uint32_t fnv1a(const std::string &s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string hex8(uint32_t v) {
    char out[9];
    std::snprintf(out, sizeof out, "%08x", v);
    return out;
}

// For seq 7 the check covers the text from the 7 through the payload, without the leading R.
// open() splits at newlines and at the first tab, so a topic must hold neither and a payload no
// newline; tabs in a payload survive.
std::string record_line(uint64_t seq, const std::string &topic, const std::string &payload) {
    const std::string body = std::to_string(seq) + " " + topic + "\t" + payload;
    return "R " + std::to_string(seq) + " " + hex8(fnv1a(body)) + " " + topic + "\t" + payload +
           "\n";
}

std::string done_line(uint64_t seq) {
    const std::string body = "D " + std::to_string(seq);
    return body + " " + hex8(fnv1a(body)) + "\n";
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Leaves pos on the space that must follow the digits. At most 19 digits are taken, as
// 9999999999999999999 still fits in 64 bits; a 20th stands where the space should be and fails the
// parse.
bool parse_seq(const std::string &s, size_t &pos, uint64_t &seq) {
    const size_t start = pos;
    seq = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 19)
        seq = seq * 10 + static_cast<uint64_t>(s[pos++] - '0');
    return pos > start && pos < s.size() && s[pos] == ' ';
}

// Makes each parent in turn: for /a/b first /a, then /a/b. The search starts at offset 1, so a
// leading slash gives no empty step.
bool make_dirs(const std::string &dir, std::string &error) {
    std::string sofar;
    size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        sofar = dir.substr(0, at);
        if (sofar.empty())
            continue;
        if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
            error = sofar + ": " + std::strerror(errno);
            return false;
        }
    }
    // mkdir also reports EEXIST when a plain file has the name, so the full path is checked. An
    // empty dir fails here too.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + ": not a directory";
        return false;
    }
    return true;
}

// Carries on after a short write, so a failure can leave part of the data in the file.
bool write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string default_spool_dir() {
    if (const char *state = std::getenv("STATE_DIRECTORY"); state && *state) {
        const std::string dirs = state; // several, colon-separated, when the unit names several
        return dirs.substr(0, dirs.find(':'));
    }
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/rtdprobe-monitor";
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.local/state/rtdprobe-monitor";
    return "";
}

// "%" is escaped as well so that different inputs keep different names: lab/b1 becomes lab%2Fb1,
// while a literal lab%2Fb1 becomes lab%252Fb1.
std::string spool_name(const std::string &prefix, const std::string &board) {
    const std::string whole = prefix + "/" + board;
    std::string out;
    for (size_t i = 0; i < whole.size(); ++i) {
        const char c = whole[i];
        if (c == '%')
            out += "%25";
        else if (c == '/')
            out += "%2F";
        else if (c == '.' && i == 0)
            out += "%2E";
        else
            out += c;
    }
    return out;
}

Spool::~Spool() {
    if (fd_ >= 0) {
        ::fdatasync(fd_);
        ::close(fd_);
    }
    // Closing this descriptor releases the lock, so it comes after the spool is synced and closed.
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

bool Spool::open(const std::string &dir, const std::string &name, std::vector<SpoolRecord> &left,
                 std::string &error) {
    if (!make_dirs(dir, error))
        return false;
    base_ = dir + "/" + name;
    path_ = base_ + ".spool";
    const std::string lock_path = base_ + ".lock";
    // The lock has a file of its own because the spool file is replaced by rename, and a lock on
    // it would stay with the replaced file.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        error = lock_path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        error = path_ + " is in use by another monitor of this board";
        return false;
    }

    // What a previous monitor left: the records without a done line, in order.
    std::map<uint64_t, SpoolRecord> kept;
    std::FILE *in = std::fopen(path_.c_str(), "re");
    if (!in && errno != ENOENT) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    bool any = false;
    if (in) {
        char *buf = nullptr;
        size_t cap = 0;
        ssize_t n;
        bool first = true;
        while ((n = ::getline(&buf, &cap, in)) > 0) {
            std::string line(buf, static_cast<size_t>(n));
            if (line.back() != '\n')
                break; // cut by a kill while it was written
            any = true;
            if (first) {
                first = false;
                if (line != kHeader) {
                    std::free(buf);
                    std::fclose(in);
                    error = path_ + " is not a spool of rtdprobe-monitor";
                    return false;
                }
                continue;
            }
            line.pop_back();
            uint64_t seq = 0;
            size_t pos = 2;
            // In "R 7 89abcdef t", pos ends at 3, the check fills 4 to 11, a space stands at 12
            // (pos + 9) and the topic starts at 13 (pos + 10). A done line ends right after its
            // check.
            const bool shaped = line.size() > 2 && line[1] == ' ' && parse_seq(line, pos, seq) &&
                                line.size() >= pos + 9 &&
                                (line.size() == pos + 9 || line[pos + 9] == ' ');
            const std::string check = shaped ? line.substr(pos + 1, 8) : "";
            if (shaped && line[0] == 'R' && line.size() > pos + 10) {
                const std::string rest = line.substr(pos + 10);
                const size_t tab = rest.find('\t');
                if (tab != std::string::npos &&
                    hex8(fnv1a(std::to_string(seq) + " " + rest)) == check) {
                    kept[seq] = {seq, rest.substr(0, tab), rest.substr(tab + 1)};
                    continue;
                }
            } else if (shaped && line[0] == 'D' && line.size() == pos + 9 &&
                       hex8(fnv1a(line.substr(0, pos))) == check) {
                // If a done line is damaged, its record stays in kept and is handed on again: a
                // repeat is possible, a silent loss is not.
                kept.erase(seq);
                continue;
            }
            ++damaged_;
        }
        std::free(buf);
        std::fclose(in);
    }
    // The map is ordered by the old numbers, so records left as 5 and 9 become 1 and 2 in the same
    // order, and append() goes on from 3.
    for (auto &[seq, r] : kept) {
        r.seq = next_seq_++;
        left.push_back(std::move(r));
    }

    // Written again from what was kept: numbered from 1, without done or damaged lines.
    const std::string fresh = path_ + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = fresh + ": " + std::strerror(errno);
        return false;
    }
    std::string text = kHeader;
    for (const SpoolRecord &r : left) {
        text += record_line(r.seq, r.topic, r.payload);
        if (text.size() > (1u << 16)) {
            if (!write_all(fd, text))
                break;
            size_ += text.size();
            text.clear();
        }
    }
    // The copy is synced before it takes the old file's name, so a power loss should not leave
    // that name on unwritten data. A spool with no complete line before has nothing to protect and
    // skips the sync.
    const bool written = write_all(fd, text) && (!any || ::fdatasync(fd) == 0);
    size_ += text.size();
    if (!written || ::rename(fresh.c_str(), path_.c_str()) != 0) {
        error = path_ + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(fresh.c_str());
        return false;
    }
    // The descriptor follows the file through the rename, so later appends land in path_.
    fd_ = fd;
    live_ = left.size();
    last_sync_ms_ = now_ms();
    return true;
}

// Reads errno, so it must run before another call can change it. Only the first failure's text is
// kept.
void Spool::broke(const std::string &what) {
    if (error_.empty())
        error_ = path_ + ": cannot " + what + ": " + std::strerror(errno);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool Spool::write_line(const std::string &line) {
    if (fd_ < 0)
        return false;
    // One write a line: a kill leaves it whole or not there.
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
        if (n > 0) {
            errno = ENOSPC;
            // A part written is cut off again, so what follows starts a line of its own.
            (void)!::ftruncate(fd_, static_cast<off_t>(size_));
        }
        broke("write");
        return false;
    }
    // size_ must match the file's length after each whole line, because a partly written line is
    // cut back to it.
    size_ += line.size();
    const int64_t now = now_ms();
    if (now - last_sync_ms_ >= kSyncEveryMs) {
        last_sync_ms_ = now;
        if (::fdatasync(fd_) != 0)
            broke("sync");
    }
    return true;
}

uint64_t Spool::append(const std::string &topic, const std::string &payload) {
    // The number is used up even when the write fails, so the caller can still tell its records
    // apart in memory.
    const uint64_t seq = next_seq_++;
    if (write_line(record_line(seq, topic, payload)))
        ++live_;
    return seq;
}

void Spool::done(uint64_t seq) {
    if (write_line(done_line(seq))) {
        ++done_;
        if (live_ > 0)
            --live_;
    }
}

// `at` must cover every record not done: one left out is gone from the file after a rewrite.
void Spool::compact(size_t count, const std::function<const SpoolRecord &(size_t)> &at) {
    if (fd_ < 0 || done_ == 0)
        return;
    if (count == 0) {
        // Everything taken: back to the first line; the next record follows it.
        if (::ftruncate(fd_, static_cast<off_t>(kHeaderSize)) != 0) {
            broke("truncate");
            return;
        }
        size_ = kHeaderSize;
        live_ = done_ = 0;
        return;
    }
    // With 100 records left, a rewrite waits for 200 done lines; the file then holds about 500
    // record and done lines, of which 400 can go.
    if (size_ < kCompactBytes || done_ < 2 * count)
        return;
    const std::string fresh = path_ + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        broke("compact");
        return;
    }
    std::string text = kHeader;
    uint64_t size = 0;
    bool ok = true;
    for (size_t i = 0; i < count && ok; ++i) {
        const SpoolRecord &r = at(i);
        // Numbers are kept here, unlike in open(), because the caller will still pass them to
        // done().
        text += record_line(r.seq, r.topic, r.payload);
        if (text.size() > (1u << 16) || i + 1 == count) {
            ok = write_all(fd, text);
            size += text.size();
            text.clear();
        }
    }
    if (!ok || ::fdatasync(fd) != 0 || ::rename(fresh.c_str(), path_.c_str()) != 0) {
        ::close(fd);
        ::unlink(fresh.c_str());
        broke("compact");
        return;
    }
    ::close(fd_);
    fd_ = fd;
    size_ = size;
    live_ = count;
    done_ = 0;
}

// Opens its own descriptor for each record, so it can still work after the spool itself has
// stopped.
bool Spool::reject(const SpoolRecord &r) {
    const std::string path = rejects_path();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = write_all(fd, r.topic + "\t" + r.payload + "\n");
    ::close(fd);
    return ok;
}

} // namespace monitor
