// The monitor's figures for Prometheus: --metrics HOST:PORT serves /metrics in the text
// exposition format (libmicrohttpd, a thread of its own), per board and channel the last
// value and its verdicts, the records and garbled lines, the record files' losses and the
// broker's state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records.h"

struct MHD_Daemon;

namespace monitor {

// "HOST:PORT", "[V6]:PORT", ":PORT" or "PORT"; the host 127.0.0.1 unless given. False with
// `error`.
bool parse_listen_address(const std::string &text, std::string &host, int &port,
                          std::string &error);

class Metrics {
  public:
    explicit Metrics(std::string board);
    ~Metrics();
    // Listens; false with `error` (the address in use, a host that does not resolve).
    bool serve(const std::string &where, std::string &error);

    void on_record(const Record &r, int64_t ms);
    void on_whole_cycles(uint64_t whole);
    void set_not_written(const char *output, uint64_t records);
    void set_broker(bool connected, size_t queued);

    // The exposition text.
    std::string text() const;

  private:
    struct Channel {
        bool seen = false;
        std::string value; // as printed, without a plus sign
        int64_t value_ms = 0;
        double value_board_s = 0; // NaN when the board time is not known
        std::vector<uint64_t> verdicts;
    };
    mutable std::mutex m_;
    std::string board_;
    int64_t started_ms_ = 0, last_record_ms_ = 0;
    uint64_t records_ = 0, garbled_ = 0, cycles_ = 0;
    std::vector<Channel> channels_;
    uint64_t not_written_[2] = {0, 0}; // --csv, --jsonl
    bool outputs_[2] = {false, false};
    bool broker_ = false, broker_connected_ = false;
    size_t broker_queued_ = 0;
    MHD_Daemon *daemon_ = nullptr;
};

} // namespace monitor
