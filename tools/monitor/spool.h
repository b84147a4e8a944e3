// The records a broker has not acknowledged yet, kept on disk so that what a monitor queued
// outlives it: killed, stopped during an outage or the machine losing power, the next monitor
// for the same board hands them on first.
//
// One file a board, DIR/NAME.spool, only ever appended to between compactions:
//     rtdprobe-monitor spool 1        the first line, naming the format
//     R SEQ CHECK TOPIC<tab>PAYLOAD   a record; CHECK is the FNV-1a of the rest, 8 hex digits
//     D SEQ CHECK                     that record is done (acknowledged, dropped, set aside)
// Each line goes out with one write, so a kill leaves whole lines and at most a cut last one;
// a line torn by a power loss fails its check and is skipped. When nothing is left the file is
// cut back to its first line; when done lines make most of it, the records left are written
// to a new file that takes the old one's name. NAME.lock keeps a second monitor off the spool;
// records the broker refuses go to NAME.rejects, one TOPIC<tab>PAYLOAD a line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace monitor {

struct SpoolRecord {
    uint64_t seq = 0;
    std::string topic, payload;
};

// $STATE_DIRECTORY (a systemd service's StateDirectory=) or $XDG_STATE_HOME/rtdprobe-monitor,
// $HOME/.local/state/rtdprobe-monitor without it. Empty when none of them is set.
std::string default_spool_dir();

class Spool {
  public:
    Spool() = default;
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;
    ~Spool();

    // Opens DIR/NAME.spool (making DIR), or creates it, and takes its lock. `left` gets the
    // records a previous monitor left, oldest first, numbered again from 1. False with
    // `error` when the directory or file cannot be made, read or written, is not a spool, or
    // another monitor holds it.
    bool open(const std::string &dir, const std::string &name, std::vector<SpoolRecord> &left,
              std::string &error);
    bool is_open() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    std::string rejects_path() const { return base_ + ".rejects"; }
    // Lines a previous run left that failed their check (torn by a power loss).
    uint64_t damaged() const { return damaged_; }

    // Appends a record; returns its number. A write that fails is said once (`error()`), and
    // the spool stops: the records then live in memory only.
    uint64_t append(const std::string &topic, const std::string &payload);
    // The record is acknowledged, dropped or set aside.
    void done(uint64_t seq);
    // Compacts when done lines make most of the file. `count` and `at` give the records not
    // done, oldest first; with none, the file is cut back to its first line.
    void compact(size_t count, const std::function<const SpoolRecord &(size_t)> &at);
    // Appends to NAME.rejects; false with error().
    bool reject(const SpoolRecord &r);

    // Set once a write failed: why.
    const std::string &error() const { return error_; }

  private:
    bool write_line(const std::string &line);
    void broke(const std::string &what);
    std::string base_, path_;
    int fd_ = -1, lock_fd_ = -1;
    uint64_t next_seq_ = 1, damaged_ = 0;
    uint64_t size_ = 0;          // the file's
    size_t live_ = 0, done_ = 0; // record lines not done, and done lines, in the file
    std::string error_;
    int64_t last_sync_ms_ = 0;
};

// The name of a board's spool file for topics PREFIX/BOARD/...: "PREFIX/BOARD" with "%" and
// "/" written as %25 and %2F and a leading "." as %2E.
std::string spool_name(const std::string &prefix, const std::string &board);

} // namespace monitor
