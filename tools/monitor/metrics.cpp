/*
 * Keeps the monitor's running figures and serves them over HTTP as Prometheus text. The recording
 * thread pushes in each record and, once per pass, the totals, while the HTTP server's own thread
 * calls text() for each request to /metrics. The two threads meet only in the members guarded by
 * m_, which the updating methods and text() lock. Figures that have no source, such as a silent
 * channel's value or a broker that is not used, are left out of the page instead of being shown as
 * 0.
 */
#include "metrics.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

namespace monitor {

namespace {

// Sizes each channel's counters, so SpiError has to stay the last verdict. One added after it
// would be counted beyond the end of the vector.
constexpr int kVerdicts = static_cast<int>(report::Verdict::SpiError) + 1;

// A label value as the text format writes it.
std::string label(std::string_view v) {
    std::string out;
    for (char c : v) {
        // A bare quote would end the label value early, so a"b is written as a\"b. A newline
        // becomes a backslash and an n, because a real one would split the sample into two lines.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Counts as integers, times to the millisecond.
void number(std::string &out, double v) {
    // 5 gives "5" and 2.25 gives "2.250"; neither format falls back to an exponent for large
    // values. The cast needs a finite v within int64_t, which is why text() skips a board time
    // that is NaN before it gets here.
    char text[40];
    std::snprintf(text, sizeof text,
                  v == static_cast<double>(static_cast<int64_t>(v)) ? "%.0f" : "%.3f", v);
    out += text;
}

// Called on the server's thread for each request. cls is the Metrics object that serve() handed
// over, used as const, so a request can read the figures but not change them.
MHD_Result answer(void *cls, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, size_t *, void **) {
    const Metrics &metrics = *static_cast<const Metrics *>(cls);
    // HEAD takes the same path as GET; libmicrohttpd sends the headers and leaves the body out.
    const bool get = std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0;
    std::string body;
    unsigned status = MHD_HTTP_OK;
    const char *type = "text/plain; version=0.0.4; charset=utf-8";
    if (!get) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "only GET\n";
    } else if (std::strcmp(url, "/metrics") == 0) {
        body = metrics.text();
    } else if (std::strcmp(url, "/") == 0) {
        type = "text/html; charset=utf-8";
        body = "<html><body><a href=\"/metrics\">rtdprobe-monitor metrics</a></body></html>\n";
    } else {
        status = MHD_HTTP_NOT_FOUND;
        body = "not found: the figures are at /metrics\n";
    }
    // The library has to copy the body, because the string is gone when this function returns and
    // the sending may happen after that.
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, "Content-Type", type);
    const MHD_Result r = MHD_queue_response(connection, status, response);
    // The queued response holds its own reference, so this gives up only the one held here.
    // Without it each request would leak a response.
    MHD_destroy_response(response);
    return r;
}

} // namespace

bool parse_listen_address(const std::string &text, std::string &host, int &port,
                          std::string &error) {
    std::string port_text = text;
    host = "127.0.0.1";
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The length is tested before the character after the bracket is read, so "[::1]" without
        // a port is refused and not read past its end. In "[::1]:9100" the bracket closes at 4:
        // the host is characters 1 to 3 and the port starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "'" + text + "': an IPv6 address goes as [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        if (colon > 0)
            host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    char *end = nullptr;
    errno = 0;
    // For an empty port strtol is not called and `end` stays null, so the empty test below has to
    // come before *end. strtol also takes a sign and leading blanks; the digits test refuses
    // those, as in "+80".
    const long p = port_text.empty() ? -1 : std::strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || errno != 0 || p < 1 || p > 65535 ||
        port_text.find_first_not_of("0123456789") != std::string::npos) {
        error = "'" + text + "': the port must be a number from 1 to 65535 (HOST:PORT)";
        return false;
    }
    port = static_cast<int>(p);
    return true;
}

// All counters exist from the start, one vector for each channel, so on_record can index by
// channel and verdict without growing anything.
Metrics::Metrics(std::string board)
    : board_(std::move(board)), started_ms_(now_ms()),
      channels_(static_cast<size_t>(report::channel_count())) {
    for (Channel &c : channels_)
        c.verdicts.assign(kVerdicts, 0);
}

// Stopping the daemon waits for its thread, so no request is still reading the members when they
// are destroyed after this.
Metrics::~Metrics() {
    if (daemon_)
        MHD_stop_daemon(daemon_);
}

// On failure `error` holds the reason and no server runs. The object must stay where it is while
// the server runs, because the thread keeps a pointer to it.
bool Metrics::serve(const std::string &where, std::string &error) {
    std::string host;
    int port = 0;
    if (!parse_listen_address(where, host, port, error))
        return false;
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = host + ": " + gai_strerror(rc);
        return false;
    }
    // Large enough for an IPv4 or an IPv6 address. The first address found is copied out, so the
    // list can be freed before the server starts; its family decides the IPv6 flag.
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    const bool v6 = found->ai_family == AF_INET6;
    freeaddrinfo(found);
    // The server's thread leaves the stop and hang-up signals to the recording thread.
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&block, s);
    // A new thread inherits the mask of the one that creates it, so the signals are blocked just
    // around the start and the old mask is put back afterwards, whether or not the start worked.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    errno = 0;
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | (v6 ? MHD_USE_IPv6 : 0),
        static_cast<uint16_t>(port), nullptr, nullptr, answer, this, MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_END);
    // Saved at once, before another call can change it. As errno was set to 0 before the start, a
    // 0 here means the system gave no reason and the message says "refused".
    const int start_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!daemon_) {
        error = where + ": cannot listen: " +
                (start_errno ? std::strerror(start_errno) : std::string("refused"));
        return false;
    }
    return true;
}

void Metrics::on_record(const Record &r, int64_t ms) {
    using report::Kind;
    std::lock_guard<std::mutex> lock(m_);
    ++records_;
    last_record_ms_ = ms;
    const Kind k = r.line.kind;
    if (k == Kind::Garbled)
        ++garbled_;
    // A line without a channel counts as a record but must stop here, as its channel number is no
    // index into channels_.
    if ((k != Kind::Report && k != Kind::Error) || r.line.channel == report::kNoChannel)
        return;
    Channel &c = channels_[static_cast<size_t>(r.line.channel)];
    ++c.verdicts[static_cast<size_t>(r.line.verdict)];
    std::string_view v = report::main_value(r.line);
    // An error line without a value raises its verdict's count but leaves the last value and both
    // its times as they were. A leading plus is dropped, so +25.3 is kept as 25.3.
    if (!v.empty()) {
        if (v.front() == '+')
            v.remove_prefix(1);
        c.seen = true;
        c.value.assign(v);
        c.value_ms = ms;
        c.value_board_s = r.board_s;
    }
}

void Metrics::on_whole_cycles(uint64_t whole) {
    std::lock_guard<std::mutex> lock(m_);
    // Set and not added: the caller passes its running total on every pass.
    cycles_ = whole;
}

void Metrics::set_not_written(const char *output, uint64_t records) {
    std::lock_guard<std::mutex> lock(m_);
    // Any name other than --csv falls into the second slot. The order matches the names text()
    // prints, csv and then jsonl.
    const int i = std::strcmp(output, "--csv") == 0 ? 0 : 1;
    outputs_[i] = true;
    not_written_[i] = records;
}

void Metrics::set_broker(bool connected, size_t queued) {
    std::lock_guard<std::mutex> lock(m_);
    // Stays set from the first call on; until then the page has no MQTT figures at all.
    broker_ = true;
    broker_connected_ = connected;
    broker_queued_ = queued;
}

std::string Metrics::text() const {
    // Held until the page is complete, so its figures belong to one moment. The recording thread
    // waits for that time if it has an update.
    std::lock_guard<std::mutex> lock(m_);
    const std::string b = "board=\"" + label(board_) + "\"";
    std::string out;
    auto family = [&](const char *name, const char *type, const char *help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    };
    // Takes the value as text, so a channel's reading appears with the digits the board printed.
    // `sample` goes through number() and is for counts and times.
    auto sample_text = [&](const char *name, const std::string &labels, std::string_view v) {
        out += name;
        out += '{';
        out += labels;
        out += "} ";
        out += v;
        out += '\n';
    };
    auto sample = [&](const char *name, const std::string &labels, double v) {
        std::string text;
        number(text, v);
        sample_text(name, labels, text);
    };
    family("rtdprobe_value", "gauge",
           "The last value a channel reported, in its unit (degC or V).");
    for (size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].seen) {
            const report::Channel ch = static_cast<int>(i);
            sample_text("rtdprobe_value",
                        b + ",channel=\"" + report::channel_name(ch) + "\",unit=\"" +
                            (std::strcmp(report::unit_of(ch), "dC") == 0 ? "degC" : "V") + "\"",
                        channels_[i].value);
        }
    family("rtdprobe_value_timestamp_seconds", "gauge",
           "When the monitor took a channel's last value, host clock, seconds since the epoch.");
    for (size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].seen)
            sample("rtdprobe_value_timestamp_seconds",
                   b + ",channel=\"" + report::channel_name(static_cast<int>(i)) + "\"",
                   static_cast<double>(channels_[i].value_ms) / 1000.0);
    family("rtdprobe_value_board_seconds", "gauge",
           "The board's time of a channel's last value: seconds since its start-up line.");
    // A value that came without a board time has NaN here and gets no sample, though its value and
    // host time are still shown.
    for (size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].seen && !std::isnan(channels_[i].value_board_s))
            sample("rtdprobe_value_board_seconds",
                   b + ",channel=\"" + report::channel_name(static_cast<int>(i)) + "\"",
                   channels_[i].value_board_s);
    family("rtdprobe_reports_total", "counter",
           "Report and error lines of a channel, by the verdict the firmware printed.");
    for (size_t i = 0; i < channels_.size(); ++i)
        for (int v = 1; v < kVerdicts; ++v) {
            const uint64_t n = channels_[i].verdicts[static_cast<size_t>(v)];
            // The in-range count is printed even at 0, so each channel has a series from the
            // start; other verdicts appear once they have occurred. The loop begins at 1, so the
            // verdict numbered 0 is not exported.
            if (n == 0 && v != static_cast<int>(report::Verdict::InRange))
                continue;
            sample("rtdprobe_reports_total",
                   b + ",channel=\"" + report::channel_name(static_cast<int>(i)) + "\",verdict=\"" +
                       report::verdict_name(static_cast<report::Verdict>(v)) + "\"",
                   static_cast<double>(n));
        }
    family("rtdprobe_records_total", "counter", "Lines the monitor read from the board.");
    sample("rtdprobe_records_total", b, static_cast<double>(records_));
    family("rtdprobe_garbled_lines_total", "counter",
           "Lines in no form the board prints: noise, cut lines, values that disagree.");
    sample("rtdprobe_garbled_lines_total", b, static_cast<double>(garbled_));
    family("rtdprobe_cycles_total", "counter", "Whole measurement cycles read.");
    sample("rtdprobe_cycles_total", b, static_cast<double>(cycles_));
    family("rtdprobe_last_record_timestamp_seconds", "gauge",
           "When the last line arrived, host clock, seconds since the epoch (0 before any).");
    sample("rtdprobe_last_record_timestamp_seconds", b,
           static_cast<double>(last_record_ms_) / 1000.0);
    // The heading is printed only if a record file is in use, and then one sample for each file in
    // use, also when it missed nothing.
    if (outputs_[0] || outputs_[1]) {
        family("rtdprobe_records_not_written_total", "counter",
               "Records a record file missed (a full disk, a file that cannot be written).");
        const char *names[2] = {"csv", "jsonl"};
        for (int i = 0; i < 2; ++i)
            if (outputs_[i])
                sample("rtdprobe_records_not_written_total", b + ",output=\"" + names[i] + "\"",
                       static_cast<double>(not_written_[i]));
    }
    if (broker_) {
        family("rtdprobe_mqtt_connected", "gauge", "1 while the MQTT broker is connected.");
        sample("rtdprobe_mqtt_connected", b, broker_connected_ ? 1 : 0);
        family("rtdprobe_mqtt_queue_depth", "gauge",
               "Records waiting for the broker to acknowledge them.");
        sample("rtdprobe_mqtt_queue_depth", b, static_cast<double>(broker_queued_));
    }
    family("rtdprobe_monitor_start_time_seconds", "gauge",
           "When the monitor started, host clock, seconds since the epoch.");
    sample("rtdprobe_monitor_start_time_seconds", b, static_cast<double>(started_ms_) / 1000.0);
    return out;
}

} // namespace monitor
