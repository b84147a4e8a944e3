// A record file (--csv, --jsonl) as a service keeps it for months: records buffered and
// written whole, the file named by the time (strftime fields), reopened on SIGHUP or when it
// went away from its name, and a file that cannot be written (a full disk) retried while the
// rest of the monitor goes on.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace monitor {

struct OutputSettings {
    bool local_time = false;  // strftime fields in local time instead of UTC
    double sync_seconds = 0;  // fdatasync at this period; 0 never
    double retry_seconds = 2; // a file that failed is tried again after this long
};

class Output {
  public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output();

    // `option` names the output in messages ("--csv"). `pattern` is "-" for stdout, or a file
    // name whose strftime fields (%Y-%m-%d) take the record's time. A file is created if
    // need be, a record left cut at its end (a monitor killed) is cut off, and `header` goes
    // first into a new or empty file. False with `error`.
    bool open(const char *option, const std::string &pattern, const char *header,
              const OutputSettings &settings, int64_t now_ms, std::string &error);
    bool is_open() const { return open_; }
    bool is_stdout() const { return stdout_; }

    // The buffer to append one whole record to, the record written at `ms` of the wall
    // clock; null when the record cannot be written (the file is failing; it is counted as
    // missed). Follow each record appended with end_record().
    std::string *begin_record(int64_t ms);
    void end_record();

    // Writes what is buffered, whole records only. The monitor calls it after each batch of
    // records it read, and tick() at least once a second.
    void flush();
    // Flushes, checks that the file is still the one at its name, retries a failing file and
    // syncs at the --sync period.
    void tick();
    // SIGHUP: what is buffered goes to the open file, then the name is opened again.
    void reopen();
    // Flushes, syncs and closes; says what could not be written. False when records were lost.
    bool close();

    uint64_t written() const { return written_; }
    uint64_t missed() const { return missed_; }
    bool failing() const { return failing_; }

  private:
    bool open_file(const std::string &name, std::string &error);
    void close_file();
    bool write_buffer(); // false with errno
    void failed(const char *why);
    void retry(double now);
    bool moved_away() const;
    std::string name_at(int64_t second) const;
    void say(const std::string &text) const;

    const char *option_ = "";
    std::string pattern_, name_;
    const char *header_ = nullptr;
    OutputSettings settings_;
    bool open_ = false, stdout_ = false, rotating_ = false;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int64_t name_second_ = -1;

    std::string buffer_;  // whole records, and at its start maybe a cut record's rest
    size_t buffered_ = 0; // records in buffer_
    size_t cut_rest_ = 0; // bytes at buffer_'s start that finish a record already begun
    bool failing_ = false;
    double retry_at_ = 0, last_sync_ = 0, last_check_ = 0;
    bool unsynced_ = false;
    uint64_t written_ = 0, missed_ = 0, missed_said_ = 0;
};

} // namespace monitor
