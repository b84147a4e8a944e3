/*
 * Publishes records to an MQTT broker with QoS 1, keeping each in a queue backed by a spool on
 * disk until the broker acknowledges it or it is dropped or set aside. Publisher::start checks the
 * options, loads what an earlier run left and starts one network thread, which makes and serves
 * connections in a loop. The recording thread queues records through publish and wakes the network
 * thread with an eventfd; acknowledgements shorten the queue and signal whoever waits for room.
 * One mutex guards what both threads change. Call finish after the last publish, as it drains the
 * queue and then lets the thread leave.
 */
#include "mqtt.h"
#include "signals.h"

#include "spool.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <libserialport.h>
#include <mosquitto.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// MQTT has the broker cut a client off after one and a half keepalive intervals without a packet,
// so 20 s gives the 30 s named here.
constexpr int kKeepaliveSeconds = 20; // the broker's last will comes within 30 s of a drop
constexpr auto kFirstRetry = 500ms;   // then twice as long each time, up to kLastRetry,
constexpr auto kLastRetry = 30s;      // unless --mqtt-backoff says otherwise
constexpr auto kFinishRetry = 500ms;  // at the end, however long the back-off had grown
constexpr auto kConnackWait = 10s;    // for the broker's answer to a connection
constexpr auto kStartWait = 5s;       // for the first attempt's outcome before recording
// This is also the patience of publish when --mqtt-queue is given with a file or pipe: after ten
// seconds without an acknowledgement it stops waiting for room.
constexpr auto kDrainPatience = 10s;  // at the end: without a record taken, give up
constexpr auto kGoodbyeWait = 2s;     // for the broker to take "offline"
// hand_on stays within this, so records wait in the queue here, where the oldest can still be
// dropped, and not inside the library.
constexpr int kLibraryInFlight = 20;  // libmosquitto's own limit of unacknowledged messages
// A broker closes a client's connection when another client connects with the same id; two
// monitors given one board name take it from each other at each retry. Connections that end
// this soon after the broker's answer, this many times with no failed attempt between, are
// said to be that.
constexpr auto kShortConnection = 2s;
constexpr int kShortConnectionsSaid = 3;
// A broker drops the connection on a record it will not take (larger than its packet size
// limit, or one its configuration refuses): sent again first on every connection, it would
// stop the stream for good. A record the connection dropped on this many times in a row, sent
// alone, is set aside.
constexpr int kPoisonStrikes = 3;

// MQTT topic names must be UTF-8; a bad byte is caught at start rather than by a publish that
// fails later.
bool is_topic_text_ok(const std::string &s) {
    return mosquitto_validate_utf8(s.data(), static_cast<int>(s.size())) == MOSQ_ERR_SUCCESS;
}

// The cast matters: where char is signed, the UTF-8 byte 0xC3 would be -61 and count as below
// 0x20, and a name with an accented letter would be refused.
bool has_control(const std::string &s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// The broker's reason for refusing a connection, in MQTT 3.1.1's return codes.
std::string connack_reason(int code) {
    // Called for non-zero codes, as 0 means accepted. A code outside 1 to 5 gets the library's
    // wording.
    switch (code) {
    case 1:
        return "it does not speak MQTT 3.1.1";
    case 2:
        return "client identifier rejected";
    case 3:
        return "server unavailable";
    case 4:
        return "bad user name or password";
    case 5:
        return "not authorised";
    }
    return mosquitto_connack_string(code);
}

} // namespace

bool parse_mqtt_url(const std::string &url, MqttTarget &target, std::string &error) {
    MqttTarget t;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        t.tls = true;
        t.port = 8883;
    } else {
        error = "not an mqtt:// or mqtts:// URL";
        return false;
    }
    // With no slash, find gives npos and substr(0, npos) takes the whole rest as the authority;
    // the path is then empty.
    const size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // The @ is looked for in the authority alone, so a prefix may contain one.
    if (authority.find('@') != std::string::npos) {
        error = "no user or password in the URL: give --mqtt-user and --mqtt-password-file";
        return false;
    }
    std::string port_text;
    // Brackets separate an IPv6 address's own colons from the port's: [::1]:1884 gives host ::1
    // and port text 1884. Without them the first colon ends the host, so fe80::1 leaves ":1" as
    // the port text and is refused.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "an IPv6 address without its closing ]";
            return false;
        }
        t.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            error = "text after the IPv6 address";
            return false;
        }
        if (!after.empty())
            port_text = after.substr(1);
        // A colon with nothing after it becomes "-", which fails the digit check below. Left
        // empty, it would pass as no port given.
        if (after == ":")
            port_text = "-";
    } else {
        const size_t colon = authority.find(':');
        t.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port_text = colon + 1 < authority.size() ? authority.substr(colon + 1) : "-";
    }
    if (t.host.empty()) {
        error = "no host";
        return false;
    }
    if (has_control(t.host) || t.host.find_first_of(" ") != std::string::npos) {
        error = "a host name with spaces or control characters";
        return false;
    }
    if (!port_text.empty()) {
        // At most five digits reach stoi, so it can neither throw nor overflow: 99999 parses and
        // the range check refuses it. Text that is not digits becomes 0 and is refused the same
        // way.
        const bool digits =
            port_text.size() <= 5 && std::all_of(port_text.begin(), port_text.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
        const int port = digits ? std::stoi(port_text) : 0;
        if (port < 1 || port > 65535) {
            error = "port " + port_text + " is not 1 to 65535";
            return false;
        }
        t.port = port;
    }
    // Trailing slashes go before the checks, so site/ means the prefix site, and a lone / keeps
    // the default prefix.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (!path.empty()) {
        // The prefix starts the topics that records are published on. MQTT forbids + and # in a
        // topic name, and topics that start with $ are kept for the broker's own use.
        if (path.find("//") != std::string::npos || path.find_first_of("+#") != std::string::npos ||
            path.front() == '$' || has_control(path) || !is_topic_text_ok(path)) {
            error = "prefix \"" + path +
                    "\" is not topic levels (no empty level, no + or #, no $ at the start)";
            return false;
        }
        t.prefix = path;
    }
    target = t;
    return true;
}

// Returns an empty string for a usable name. The name has to be a single topic level: a/b would
// give PREFIX/a/b/CHANNEL, where a subscriber to PREFIX/+/CHANNEL no longer finds it.
std::string board_name_problem(const std::string &name) {
    if (name.empty())
        return "an empty board name";
    if (name.find_first_of("/+#") != std::string::npos)
        return "board name \"" + name + "\" has a /, + or # (topic separators and wildcards)";
    if (has_control(name))
        return "board name has control characters";
    if (!is_topic_text_ok(name))
        return "board name is not UTF-8";
    return "";
}

// Standard input is "stdin", a USB adapter gives its serial number, and the rest the last part of
// the path: /dev/ttyS0 becomes ttyS0. The result is not checked here; start passes it to
// board_name_problem, since a serial number or file name may hold characters that a topic cannot.
std::string default_board_name(const std::string &source_path) {
    if (source_path == "-")
        return "stdin";
    sp_port *port = nullptr;
    if (sp_get_port_by_name(source_path.c_str(), &port) == SP_OK) {
        const char *serial = sp_get_port_transport(port) == SP_TRANSPORT_USB
                                 ? sp_get_port_usb_serial(port)
                                 : nullptr;
        // Copied before sp_free_port, because the serial number's string belongs to the port and
        // is freed with it.
        std::string out = serial ? serial : "";
        sp_free_port(port);
        if (!out.empty())
            return out;
    }
    const size_t slash = source_path.find_last_of('/');
    return slash == std::string::npos ? source_path : source_path.substr(slash + 1);
}

namespace {

std::string json_text(std::string_view v) {
    std::string out = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + '"';
}

// A discovery topic level allows letters, digits, '_' and '-' only.
std::string object_id(std::string_view v) {
    // Works byte by byte: lab.1 gives lab_1, and in the C locale a two-byte UTF-8 letter gives two
    // underscores.
    std::string out;
    for (char c : v)
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return out;
}

} // namespace

// Returns one topic and payload pair per channel. Ids and config topics use the object_id form of
// the names, but the state and availability topics keep the board name as given, because they must
// equal the topics that publish and serve send to. For board lab.1 and a channel named T, the
// config topic ends in /sensor/lab_1_T/config and the state topic in /lab.1/T.
std::vector<std::pair<std::string, std::string>>
discovery_configs(const std::string &discovery_prefix, const std::string &prefix,
                  const std::string &board, const std::string &version) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string base = prefix + "/" + board + "/", device_id = "rtdprobe_" + object_id(board);
    const std::string device = "{\"identifiers\":[" + json_text(device_id) +
                               "],\"name\":" + json_text("rtdprobe " + board) +
                               ",\"manufacturer\":\"rtdprobe\",\"model\":\"rtdprobe board\","
                               "\"sw_version\":" +
                               json_text(version) + "}";
    for (int i = 0; i < report::channel_count(); ++i) {
        const report::Channel ch = i;
        const std::string name = report::channel_name(ch);
        // The unit decides which field of the record's JSON the sensor reads, degc or volt, and
        // with it the device class.
        const bool celsius = std::string_view(report::unit_of(ch)) == "dC";
        const std::string id = device_id + "_" + object_id(name);
        std::string payload = "{\"name\":" + json_text(report::channel_title(ch));
        payload += ",\"has_entity_name\":true";
        payload += ",\"unique_id\":" + json_text(id) + ",\"object_id\":" + json_text(id);
        payload += ",\"state_topic\":" + json_text(base + name);
        payload += celsius
                       ? ",\"value_template\":\"{{ value_json.degc }}\""
                         ",\"device_class\":\"temperature\",\"unit_of_measurement\":\"\\u00b0C\""
                       : ",\"value_template\":\"{{ value_json.volt }}\""
                         ",\"device_class\":\"voltage\",\"unit_of_measurement\":\"V\"";
        payload += ",\"state_class\":\"measurement\"";
        // This is the topic that serve sets to online and that goodbye or the last will sets to
        // offline, so the sensors become unavailable when the monitor is gone.
        payload += ",\"availability_topic\":" + json_text(base + "status") +
                   ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"";
        payload += ",\"device\":" + device + "}";
        out.emplace_back(discovery_prefix + "/sensor/" + object_id(board) + "_" + object_id(name) +
                             "/config",
                         std::move(payload));
    }
    return out;
}

// A report or error that names a channel goes to that channel's topic. The rest goes to "event",
// including an error without a channel, so a subscriber to a channel topic sees lines about that
// channel only.
std::string topic_level(const Record &r) {
    const report::Kind k = r.line.kind;
    if ((k == report::Kind::Report || k == report::Kind::Error) &&
        r.line.channel != report::kNoChannel)
        return report::channel_name(r.line.channel);
    return "event";
}

// "10" gives 0.5 and 10, "1-60" gives 1 and 60, and "0.2" gives 0.2 and 0.2. The outputs may have
// been written even when it returns false, so use them on success only.
bool parse_backoff(const std::string &text, double &first, double &last, std::string &error) {
    // Whole milliseconds at least, up to an hour; a person writes seconds.
    auto seconds = [](const std::string &t, double &v) {
        size_t used = 0;
        try {
            v = std::stod(t, &used);
        } catch (const std::exception &) {
            return false;
        }
        // stod by itself would take 1e3, inf, hexadecimal, a leading space, or 5x as 5. The count
        // of used characters and the allowed set leave plain decimals such as 0.5.
        return used == t.size() && t.find_first_not_of("0123456789.") == std::string::npos &&
               v >= 0.001 && v <= 3600;
    };
    const size_t dash = text.find('-');
    first = std::chrono::duration<double>(kFirstRetry).count();
    bool ok = dash == std::string::npos
                  ? seconds(text, last)
                  : seconds(text.substr(0, dash), first) && seconds(text.substr(dash + 1), last);
    if (!ok) {
        error = "'" + text + "' must be MAX or FIRST-MAX, seconds from 0.001 to 3600";
        return false;
    }
    if (first > last) {
        if (dash != std::string::npos) {
            error = "'" + text + "': the first wait is longer than the longest";
            return false;
        }
        first = last; // a cap below the usual first wait caps that too
    }
    return true;
}

// The pointer is set by add_mqtt_options and the option belongs to the app, so the app must still
// exist when this is called.
bool MqttOptions::wanted() const {
    return url_option && url_option->count() > 0;
}

// The app writes into o while parsing, so o must live at least until then. The option pointers
// kept in o let start tell a value that was given from a default. The other options need --mqtt,
// the password file by way of --mqtt-user.
void add_mqtt_options(CLI::App &app, MqttOptions &o) {
    auto *url = app.add_option("--mqtt", o.url,
                               "Publish every record to this MQTT broker, QoS 1: "
                               "mqtt://HOST[:PORT][/PREFIX] (port 1883, prefix rtdprobe), "
                               "mqtts:// for TLS (port 8883)");
    o.board_option =
        app.add_option("--board", o.board,
                       "The board's name in the topics PREFIX/BOARD/... (default: the USB "
                       "adapter's serial number, else the source's file name)")
            ->needs(url);
    auto *user = app.add_option("--mqtt-user", o.user, "User name for the broker")->needs(url);
    app.add_option("--mqtt-password-file", o.password_file,
                   "File whose first line is the broker password")
        ->needs(user);
    app.add_option("--mqtt-cafile", o.cafile,
                   "CA certificate to trust for an mqtts:// broker (default: the system's)")
        ->needs(url);
    app.add_option("--mqtt-backoff", o.backoff,
                   "Waits between attempts to reach a broker that is away: the first FIRST "
                   "seconds, then twice as long each time up to MAX (default 0.5-30)")
        ->type_name("[FIRST-]MAX")
        ->check(CLI::Validator(
            [](std::string &text) {
                // The numbers are thrown away here and only the verdict is kept; start parses the
                // text again.
                double first = 0, last = 0;
                std::string error;
                return parse_backoff(text, first, last, error) ? std::string() : error;
            },
            ""))
        ->needs(url);
    app.add_option("--mqtt-discovery", o.discovery,
                   "Publish Home Assistant discovery configs, retained, one sensor a channel, "
                   "under this prefix (default homeassistant; give it as "
                   "--mqtt-discovery=PREFIX)")
        ->type_name("[PREFIX]")
        ->expected(0, 1)
        ->default_str("homeassistant")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // start takes an empty prefix to mean no discovery, so the option given without a
                // value must not stay empty. The validator changes the text in place for that.
                if (text.empty())
                    text = "homeassistant";
                for (char c : text)
                    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
                        return "'" + text +
                               "' is not a discovery prefix (letters, digits, _ and -); give "
                               "it as --mqtt-discovery=PREFIX";
                return "";
            },
            ""))
        ->needs(url);
    // The lower bound of 10 keeps the in-flight limit that start derives, half the queue, at 5 or
    // more.
    o.queue_option =
        app.add_option("--mqtt-queue", o.queue,
                       "Records kept while the broker is away (default 20000); from a serial "
                       "port the oldest go first when it is full; a file or pipe waits for the "
                       "broker unless this is given")
            ->check(CLI::Range(size_t{10}, size_t{10000000}))
            ->needs(url);
    app.add_option("--mqtt-spool", o.spool,
                   "Directory of the spool that keeps the records the broker has not taken "
                   "yet, across restarts (default $STATE_DIRECTORY, else "
                   "$XDG_STATE_HOME/rtdprobe-monitor)")
        ->needs(url);
    o.url_option = url;
}

// The queue and the connection's state, shared by the recording thread (publish, finish) and
// the network thread, which alone calls libmosquitto.
struct Publisher::State {
    // From here down to in_flight_limit the fields are set by start before the thread exists and
    // stay as they are, so both threads read them without the lock.
    MqttTarget target;
    std::string board, client_id, user, password, cafile, where;
    std::vector<std::pair<std::string, std::string>> discovery; // (topic, payload), retained
    size_t limit = 0;
    Clock::duration first_retry = kFirstRetry, last_retry = kLastRetry;
    bool recording = false; // a file or pipe: wait for room while the broker takes records
    bool patient = false;   // ... and however long it is away
    const volatile std::sig_atomic_t *stop = nullptr;
    int in_flight_limit = kLibraryInFlight;

    // mid counts for the current connection only and on_lost resets it, since the next client
    // numbers its messages anew. acked marks a record acknowledged before an older one; it stays
    // queued until those ahead of it have gone.
    struct Pending : SpoolRecord {
        int mid = -1; // handed to the current connection
        bool acked = false;
    };
    Spool spool;
    uint64_t next_seq = 1; // without a spool
    bool spool_said = false;
    std::mutex m;
    std::condition_variable changed; // for the recording thread and the retry wait
    int wake_fd = -1;                // for the network thread's wait on the socket
    ~State() {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }
    // The eventfd keeps a count, so a wake sent before the network thread reaches its poll is not
    // lost: that poll returns at once.
    void wake() {
        const uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
    std::deque<Pending> queue; // oldest first; the first `handed` are on the current connection
    // The handed part may hold acknowledged records behind one still open, and in_flight counts
    // the open ones only. So in_flight <= handed <= queue.size() holds whenever the lock is free.
    size_t handed = 0;
    int in_flight = 0;
    // delivered is also the sign of progress that publish and finish watch. dropped runs on to the
    // end, while dropped_in_outage starts from zero at each connection, for the "is back" message.
    uint64_t delivered = 0, dropped = 0, dropped_in_outage = 0;
    // Cleared at each connection, so a full queue is reported at most once between two
    // connections.
    bool full_said = false;

    // Records the connection drops on: after a loss with records in flight they go one at a
    // time (`careful`) until those have gone, so the one it drops on is known.
    bool careful = false, lost_on_record = false, struck = false, reject_said = false;
    uint64_t careful_until = 0, strike_seq = 0, rejected = 0;
    int strikes = 0;

    // The outcome of the first attempt, which start waits for. It leaves Pending once and then
    // stays, and a refusal or TLS failure becomes Fatal from Pending only: after a first success
    // or a broker that was down, the same failure is retried like an outage.
    enum class First { Pending, Connected, Down, Fatal } first = First::Pending;
    std::string first_error;
    bool connected = false, down_said = false;
    Clock::time_point connected_at;
    // finishing lets the network thread leave once the queue is empty, abort makes it leave with
    // records still queued, and done is its answer that it will send no more records.
    bool finishing = false, abort = false, done = false;

    // Filled by the callbacks, within mosquitto_loop on the network thread.
    int connack = -1;
    bool lost = false;
    int goodbye_mid = -1;
    bool goodbye_acked = false;

    std::string topic(const std::string &level) const {
        return target.prefix + "/" + board + "/" + level;
    }
    void say(const std::string &text) const {
        std::fprintf(stderr, "rtdprobe-monitor: broker %s %s\n", where.c_str(), text.c_str());
    }

    void run();
    // One connection from attempt to loss. False when it ended before the broker's answer.
    bool connect_and_serve(std::string &why);
    void serve(mosquitto *mosq);
    void hand_on(mosquitto *mosq);
    void on_ack(int mid);
    void on_lost();
    void set_aside(size_t index);
    void done_with(uint64_t seq);
    void compact();
    void goodbye(mosquitto *mosq);
};

namespace {

// Runs inside mosquitto_loop on the network thread. No other thread touches connack and lost, so
// this callback and the next take no lock.
void on_connect(mosquitto *, void *obj, int rc) {
    static_cast<Publisher::State *>(obj)->connack = rc;
}

void on_disconnect(mosquitto *, void *obj, int) {
    static_cast<Publisher::State *>(obj)->lost = true;
}

} // namespace

// Acknowledgements need not come in queue order, so a record is marked first and then the
// acknowledged run at the front is removed. With A, B and C handed on, an answer for B removes
// nothing; when A's follows, A and B go and handed falls from 3 to 1. A mid that matches no
// record, such as that of the "online" message, changes no count.
void Publisher::State::on_ack(int mid) {
    std::lock_guard<std::mutex> lock(m);
    if (mid == goodbye_mid) {
        goodbye_acked = true;
        return;
    }
    for (size_t i = 0; i < handed; ++i) {
        if (queue[i].mid == mid && !queue[i].acked) {
            queue[i].acked = true;
            --in_flight;
            ++delivered;
            done_with(queue[i].seq);
            // The broker took the suspect record after all, so its drops are no longer in a row.
            if (queue[i].seq == strike_seq)
                strikes = 0;
            break;
        }
    }
    while (handed > 0 && queue.front().acked) {
        queue.pop_front();
        --handed;
    }
    compact();
    changed.notify_all();
}

void Publisher::State::done_with(uint64_t seq) {
    if (spool.is_open())
        spool.done(seq);
}

// Offers the spool the queue as it now stands, read by index. Once the network thread runs, the
// caller must hold the lock. A spool error is printed once, not at each later call.
void Publisher::State::compact() {
    if (!spool.is_open())
        return;
    spool.compact(queue.size(), [this](size_t i) -> const SpoolRecord & { return queue[i]; });
    if (!spool_said && !spool.error().empty()) {
        spool_said = true;
        std::fprintf(stderr,
                     "rtdprobe-monitor: --mqtt-spool %s; the queue goes on in memory only\n",
                     spool.error().c_str());
    }
}

// Called with the lock held, the connection lost: queue[index] goes to the rejects file.
void Publisher::State::set_aside(size_t index) {
    Pending &p = queue[index];
    // The rejects file is tried before done_with lets the record go from the spool.
    const bool kept = spool.is_open() && spool.reject(p);
    ++rejected;
    if (!reject_said) {
        reject_said = true;
        say("dropped the connection on one record " + std::to_string(kPoisonStrikes) +
            " times in a row (" + std::to_string(p.payload.size()) + " bytes on " + p.topic +
            "): " + (kept ? "set aside in " + spool.rejects_path() : std::string("dropped")) +
            ", the others go on. Does the broker limit the packet size (max_packet_size) or "
            "refuse the topic (its ACL, a client limit)?");
    }
    // This must come before the erase, after which p no longer refers to this record.
    done_with(p.seq);
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(index));
    --handed;
    --in_flight;
    strikes = 0;
}

namespace {

void on_publish(mosquitto *, void *obj, int mid) {
    static_cast<Publisher::State *>(obj)->on_ack(mid);
}

} // namespace

// Fills the connection up to the in-flight limit, in queue order from queue[handed]: with a limit
// of 20 and 18 open, two more go. The acknowledgements arrive later, inside mosquitto_loop, by way
// of on_ack. That takes the same lock, so the lock must be free again by then.
void Publisher::State::hand_on(mosquitto *mosq) {
    std::lock_guard<std::mutex> lock(m);
    // Relies on seq rising along the queue: once the front is past careful_until, the records that
    // were under suspicion have all gone and full speed returns.
    if (careful && (queue.empty() || queue.front().seq > careful_until))
        careful = false;
    while (handed < queue.size() && in_flight < (careful ? 1 : in_flight_limit)) {
        Pending &p = queue[handed];
        int mid = 0;
        const int rc =
            mosquitto_publish(mosq, &mid, p.topic.c_str(), static_cast<int>(p.payload.size()),
                              p.payload.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            // A failed publish ends the connection like a loss. The record was not counted as
            // handed, so it stays queued for the next connection.
            lost = true;
            return;
        }
        p.mid = mid;
        ++handed;
        ++in_flight;
    }
}

// What was handed on and not acknowledged goes again on the next connection: QoS 1 allows
// the broker to see a record twice, never to miss one.
void Publisher::State::on_lost() {
    std::lock_guard<std::mutex> lock(m);
    // With nothing open, the loss cannot be a record's doing. run then counts the connection, if
    // it was short, towards the warning about a second client with the same id.
    lost_on_record = in_flight > 0;
    struck = false;
    if (lost_on_record) {
        size_t first = 0;
        while (first < handed && queue[first].acked)
            ++first;
        // The first loss cannot tell which open record caused it, so it only switches to sending
        // one at a time, up to the last record handed on. With 5 to 9 open and 7 the one refused,
        // 5 and 6 then pass alone, and 7 is set aside when the connection has dropped on it three
        // times running.
        if (!careful) {
            careful = true;
            careful_until = queue[handed - 1].seq;
        } else if (first < handed) {
            // Sent alone: it is the record the connection dropped on.
            const uint64_t seq = queue[first].seq;
            struck = true;
            strikes = seq == strike_seq ? strikes + 1 : 1;
            strike_seq = seq;
            if (strikes >= kPoisonStrikes)
                set_aside(first);
        }
    }
    std::deque<Pending> kept;
    for (size_t i = 0; i < queue.size(); ++i) {
        // These were acknowledged but held behind an older open record; sending them again would
        // only make duplicates. The others become unsent again, in the same order.
        if (i < handed && queue[i].acked)
            continue;
        queue[i].mid = -1;
        kept.push_back(std::move(queue[i]));
    }
    queue.swap(kept);
    handed = 0;
    in_flight = 0;
    connected = false;
    changed.notify_all();
}

// After a clean disconnect the broker discards the last will, so "offline" is first published as
// an ordinary retained message and its acknowledgement awaited. If it cannot be sent or the
// connection falls, the early return skips the disconnect, and the broker's last will says it
// instead.
void Publisher::State::goodbye(mosquitto *mosq) {
    const std::string offline = "offline";
    int mid = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        goodbye_acked = false;
        if (mosquitto_publish(mosq, &mid, topic("status").c_str(), static_cast<int>(offline.size()),
                              offline.data(), 1, true) != MOSQ_ERR_SUCCESS)
            return;
        goodbye_mid = mid;
    }
    const auto until = Clock::now() + kGoodbyeWait;
    // The lock is not held across mosquitto_loop, because on_ack runs within it and takes the same
    // lock. Open records can still be acknowledged during this wait.
    while (Clock::now() < until) {
        if (mosquitto_loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS || lost)
            return;
        std::lock_guard<std::mutex> lock(m);
        if (goodbye_acked)
            break;
    }
    mosquitto_disconnect(mosq);
    mosquitto_loop(mosq, 50, 1);
}

// Sends "online", then the discovery configs, then records, until the connection is lost or it is
// time to leave. A return without done set means a loss, after which run tries again.
void Publisher::State::serve(mosquitto *mosq) {
    const std::string online = "online";
    if (mosquitto_publish(mosq, nullptr, topic("status").c_str(), static_cast<int>(online.size()),
                          online.data(), 1, true) != MOSQ_ERR_SUCCESS)
        return;
    // Again at every connection: a broker that lost its retained messages gets them back.
    for (const auto &[config_topic, payload] : discovery)
        if (mosquitto_publish(mosq, nullptr, config_topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, true) != MOSQ_ERR_SUCCESS)
            return;
    while (true) {
        hand_on(mosq);
        if (lost)
            return;
        bool leave = false;
        {
            std::lock_guard<std::mutex> lock(m);
            // An empty queue also means that nothing is open, as a record handed on stays queued
            // until it is acknowledged.
            leave = abort || (finishing && queue.empty());
        }
        if (leave) {
            goodbye(mosq);
            std::lock_guard<std::mutex> lock(m);
            done = true;
            changed.notify_all();
            return;
        }
        // Until the broker sends, the socket takes more, or a record is queued; the
        // library's own wait would see only the socket.
        const int sock = mosquitto_socket(mosq);
        // POLLOUT is asked for only while the library has something to write; asked for without
        // need, it would make poll return at once and the loop spin. The timeout of one second
        // gives mosquitto_loop its turn on an idle link too, for the keepalive.
        pollfd fds[2] = {
            {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0},
            {wake_fd, POLLIN, 0}};
        ::poll(fds, 2, 1000);
        if (fds[1].revents & POLLIN) {
            // Reading sets the eventfd's count back to zero; left unread, it would end each later
            // poll at once.
            uint64_t count = 0;
            (void)!::read(wake_fd, &count, sizeof count);
        }
        if (mosquitto_loop(mosq, 0, 1) != MOSQ_ERR_SUCCESS || lost)
            return;
    }
}

bool Publisher::State::connect_and_serve(std::string &why) {
    // Each attempt gets a new client, so nothing that the library had pending carries over, and
    // the queue alone knows what is unacknowledged. Destroy frees the client on each way out.
    mosquitto *mosq = mosquitto_new(client_id.c_str(), false, this);
    if (!mosq) {
        why = std::strerror(errno);
        return false;
    }
    struct Destroy {
        mosquitto *p;
        ~Destroy() { mosquitto_destroy(p); }
    } destroy{mosq};
    connack = -1;
    lost = false;
    {
        std::lock_guard<std::mutex> lock(m);
        goodbye_mid = -1;
    }
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_disconnect_callback_set(mosq, on_disconnect);
    mosquitto_publish_callback_set(mosq, on_publish);
    const std::string offline = "offline", status = topic("status");
    // The will travels in the connection request, so it must be set before mosquitto_connect. It
    // is retained, so that someone who subscribes later still reads "offline".
    mosquitto_will_set(mosq, status.c_str(), static_cast<int>(offline.size()), offline.data(), 1,
                       true);
    if (!user.empty())
        mosquitto_username_pw_set(mosq, user.c_str(),
                                  password.empty() ? nullptr : password.c_str());
    if (target.tls) {
        const int rc = cafile.empty() ? mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                                      : mosquitto_tls_set(mosq, cafile.c_str(), nullptr, nullptr,
                                                          nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = std::string("TLS: ") + mosquitto_strerror(rc);
            std::lock_guard<std::mutex> lock(m);
            first = first == First::Pending ? First::Fatal : first;
            return false;
        }
    }
    errno = 0;
    int rc = mosquitto_connect(mosq, target.host.c_str(), target.port, kKeepaliveSeconds);
    // Kept at once, before another call can change errno.
    const int connect_errno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        why = rc == MOSQ_ERR_ERRNO ? std::strerror(connect_errno) : mosquitto_strerror(rc);
        // No route to the broker's network at all: a wrong address rather than a broker down.
        std::lock_guard<std::mutex> lock(m);
        if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_EAI ||
            (rc == MOSQ_ERR_ERRNO && connect_errno == ENETUNREACH))
            first = first == First::Pending ? First::Fatal : first;
        return false;
    }
    const auto until = Clock::now() + kConnackWait;
    // A network connection is not yet the broker's acceptance: connack stays -1 until on_connect
    // stores the answer. Turns of 50 ms let abort and the time limit be noticed in between.
    while (connack < 0) {
        rc = mosquitto_loop(mosq, 50, 1);
        if (connack >= 0)
            break; // a refusal closes the connection right after its answer
        if (rc != MOSQ_ERR_SUCCESS || lost) {
            why = rc == MOSQ_ERR_TLS     ? "TLS handshake failed"
                  : rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
                  : target.tls           ? "the connection closed before the broker answered"
                                         : "the connection closed before the broker "
                                           "answered: a TLS port (mqtts://)?";
            std::lock_guard<std::mutex> lock(m);
            if (rc == MOSQ_ERR_TLS)
                first = first == First::Pending ? First::Fatal : first;
            return false;
        }
        std::lock_guard<std::mutex> lock(m);
        if (abort)
            return false;
        if (Clock::now() > until) {
            why = "no answer to the connection";
            return false;
        }
    }
    if (connack != 0) {
        why = "refused the connection (" + connack_reason(connack) + ")";
        std::lock_guard<std::mutex> lock(m);
        first = first == First::Pending ? First::Fatal : first;
        return false;
    }
    uint64_t waiting = 0, dropped_then = 0;
    bool was_down = false;
    {
        std::lock_guard<std::mutex> lock(m);
        connected = true;
        connected_at = Clock::now();
        // "is back" is printed only if the outage was announced before. The figures are copied
        // under the lock and the message is printed after it is released.
        was_down = down_said;
        down_said = false;
        full_said = false;
        waiting = queue.size();
        dropped_then = dropped_in_outage;
        dropped_in_outage = 0;
        if (first == First::Pending)
            first = First::Connected;
        changed.notify_all();
    }
    if (was_down) {
        std::string text = "is back; " + std::to_string(waiting) + " records were waiting";
        if (dropped_then > 0)
            text += ", " + std::to_string(dropped_then) + " dropped from the full queue";
        say(text);
    }
    serve(mosq);
    // Needed after each end of serve, the orderly one too: it clears connected and puts records
    // still open back among the unsent.
    on_lost();
    std::lock_guard<std::mutex> lock(m);
    // A loss on a record sent alone is the record's doing, not an outage: said once it is set
    // aside (or as an outage if the next attempt fails).
    if (!done && !abort && !struck) {
        down_said = true;
        say("went away; recording on, the records wait in the queue until it is back");
    }
    why.clear();
    return true;
}

void Publisher::State::run() {
    // Signals are for the recording thread; a write to a closed socket is an error here.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);

    // With the defaults the waits are 0.5, 1, 2, 4, 8, 16 and then 30 s each time. A connection
    // that was served starts the series again.
    auto retry = first_retry;
    const auto finish_retry = std::min<Clock::duration>(first_retry, kFinishRetry);
    int short_connections = 0;
    bool taken_said = false;
    while (true) {
        std::string why;
        const bool served = connect_and_serve(why);
        std::unique_lock<std::mutex> lock(m);
        if (done || abort)
            break;
        if (served) {
            retry = first_retry;
            // Closed on a record rather than right after taking the connection: not a clash.
            if (!lost_on_record)
                short_connections =
                    Clock::now() - connected_at < kShortConnection ? short_connections + 1 : 0;
            if (short_connections >= kShortConnectionsSaid && !taken_said) {
                taken_said = true;
                say("keeps closing the connection right after taking it: is another client "
                    "connected as " +
                    client_id + " (a second monitor with board name " + board + ")?");
            }
        } else {
            short_connections = 0;
            if (first == First::Fatal) {
                first_error = why;
                changed.notify_all();
                break;
            }
            // Nothing is printed here, because start reports this outcome itself or has already
            // said that the broker has not answered.
            if (first == First::Pending) {
                first = First::Down;
                first_error = why;
                changed.notify_all();
            } else if (!down_said) {
                down_said = true;
                say("is away (" + why +
                    "); recording on, the records wait in the queue until it is back");
            }
        }
        // At the end of the recording the queue waits only for the broker: a retry far off
        // after a long outage would outlast the patience of the end and lose the queue to a
        // broker that is back. So the end cuts the wait short and retries come soon after.
        const bool was_finishing = finishing;
        changed.wait_for(lock, finishing ? finish_retry : retry,
                         [&] { return abort || finishing != was_finishing; });
        if (abort)
            break;
        retry = std::min<Clock::duration>(retry * 2, last_retry);
    }
    std::lock_guard<std::mutex> lock(m);
    // Set on each way out of the loop, so that finish and the destructor do not wait for a thread
    // that has ended.
    done = true;
    changed.notify_all();
}

namespace {

bool read_password(const std::string &path, std::string &password, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "--mqtt-password-file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, password);
    // A file with CRLF line ends leaves the carriage return on the line, and it would be sent as
    // part of the password.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        error = "--mqtt-password-file " + path + ": no password on its first line";
        return false;
    }
    return true;
}

} // namespace

Publisher::Publisher(std::shared_ptr<State> state) : state_(std::move(state)) {}

Publisher::~Publisher() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(state_->m);
        // Both of the thread's own waits must end: changed is for the one between attempts, the
        // eventfd for the poll in serve.
        state_->abort = true;
        state_->changed.notify_all();
        state_->wake();
    }
    // A connection attempt blocks in the library until the network answers; the thread
    // keeps its own share of the state and ends with the process.
    std::unique_lock<std::mutex> lock(state_->m);
    if (state_->changed.wait_for(lock, kGoodbyeWait + 1s, [&] { return state_->done; })) {
        // The lock must be released before the join: serve sets done first, and on_lost and run
        // still take the lock after that, so joining with it held would never return.
        lock.unlock();
        thread_.join();
    } else {
        thread_.detach();
    }
}

// Returns null with error for a bad option, an unknown host, a spool that cannot be opened or a
// first attempt that fails for good. A broker that is merely down or slow is no error, so
// recording can begin without it. The address of stop is kept, so it must outlive the Publisher.
std::unique_ptr<Publisher> Publisher::start(const MqttOptions &o, const std::string &source_path,
                                            bool recording, const volatile std::sig_atomic_t &stop,
                                            std::string &error) {
    auto s = std::make_shared<State>();
    s->recording = recording;
    // What counts is whether --mqtt-queue was given, not its value: 20000 spelled out for a file
    // allows drops, while the same default left unsaid waits for the broker.
    s->patient = recording && !(o.queue_option && o.queue_option->count() > 0);
    s->stop = &stop;
    std::string why;
    if (!parse_mqtt_url(o.url, s->target, why)) {
        error = o.url + ": " + why;
        return nullptr;
    }
    const bool named = o.board_option && o.board_option->count() > 0;
    s->board = named ? o.board : default_board_name(source_path);
    why = board_name_problem(s->board);
    if (!why.empty()) {
        error = why + (named ? "" : "; name the board with --board");
        return nullptr;
    }
    if (!o.cafile.empty()) {
        if (!s->target.tls) {
            error = "--mqtt-cafile needs an mqtts:// broker";
            return nullptr;
        }
        if (::access(o.cafile.c_str(), R_OK) != 0) {
            error = "--mqtt-cafile " + o.cafile + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    s->user = o.user;
    s->cafile = o.cafile;
    if (!o.password_file.empty() && !read_password(o.password_file, s->password, error))
        return nullptr;
    s->limit = o.queue;
    if (!o.backoff.empty()) {
        double first = 0, last = 0;
        if (!parse_backoff(o.backoff, first, last, why)) {
            error = "--mqtt-backoff " + why;
            return nullptr;
        }
        s->first_retry =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(first));
        s->last_retry =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(last));
    }
    // At most half the queue: --mqtt-queue 10 gives 5 and the default 20000 gives 20. Handed
    // records cannot be dropped, so the rest stays free for making room.
    s->in_flight_limit = static_cast<int>(std::min<size_t>(kLibraryInFlight, o.queue / 2));
    // The id is the same at each run for one prefix and board, so monitors of different boards do
    // not push each other off the broker.
    s->client_id = "rtdprobe-monitor:" + s->target.prefix + "/" + s->board;
    if (!o.discovery.empty())
        s->discovery = discovery_configs(o.discovery, s->target.prefix, s->board, o.version);
    const bool v6 = s->target.host.find(':') != std::string::npos;
    s->where =
        (v6 ? "[" + s->target.host + "]" : s->target.host) + ":" + std::to_string(s->target.port);

    // A name that does not resolve is a mistake to show now; a resolver not answering yet
    // (the network still coming up) is waited for like a broker down.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int gai = getaddrinfo(s->target.host.c_str(), nullptr, &hints, &found);
    if (found)
        freeaddrinfo(found);
    if (gai != 0 && gai != EAI_AGAIN) {
        error = "cannot find the broker's host " + s->target.host + ": " + gai_strerror(gai);
        return nullptr;
    }

    // The spool: what an earlier monitor of this board left goes first.
    const std::string dir = o.spool.empty() ? default_spool_dir() : o.spool;
    if (dir.empty()) {
        error = "no directory for the spool ($STATE_DIRECTORY, $XDG_STATE_HOME and $HOME unset): "
                "give --mqtt-spool DIR";
        return nullptr;
    }
    std::vector<SpoolRecord> left;
    if (!s->spool.open(dir, spool_name(s->target.prefix, s->board), left, why)) {
        error = "--mqtt-spool: " + why;
        return nullptr;
    }
    if (s->spool.damaged() > 0)
        std::fprintf(stderr,
                     "rtdprobe-monitor: --mqtt-spool %s: %llu damaged lines skipped (cut by a "
                     "power loss?)\n",
                     s->spool.path().c_str(), static_cast<unsigned long long>(s->spool.damaged()));
    // With 25000 records left and a limit of 20000, the 5000 oldest are skipped. They are marked
    // done in the spool and counted in dropped, so finish includes them in its sum.
    size_t skip = left.size() > s->limit ? left.size() - s->limit : 0;
    if (!left.empty())
        std::fprintf(stderr,
                     "rtdprobe-monitor: --mqtt-spool %s: %zu records an earlier run left go "
                     "first%s\n",
                     s->spool.path().c_str(), left.size() - skip,
                     skip > 0 ? (", the " + std::to_string(skip) +
                                 " oldest dropped (more than --mqtt-queue)")
                                    .c_str()
                              : "");
    for (size_t i = 0; i < left.size(); ++i) {
        if (i < skip) {
            s->spool.done(left[i].seq);
            ++s->dropped;
            continue;
        }
        State::Pending p;
        static_cast<SpoolRecord &>(p) = std::move(left[i]);
        s->queue.push_back(std::move(p));
    }
    // No lock is needed yet, as the network thread starts further down.
    s->compact();

    s->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wake_fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    mosquitto_lib_init();
    std::unique_ptr<Publisher> p(new Publisher(s));
    p->thread_ = std::thread([s] { s->run(); });
    std::unique_lock<std::mutex> lock(s->m);
    // These 5 s are shorter than the 10 s allowed for the broker's answer, so Pending is a real
    // outcome here, and the attempt goes on behind it.
    s->changed.wait_for(lock, kStartWait, [&] { return s->first != State::First::Pending; });
    switch (s->first) {
    case State::First::Fatal:
        error = "broker " + s->where + ": " + s->first_error;
        lock.unlock();
        return nullptr; // the thread has ended: the destructor joins it
    case State::First::Down:
        // Marks the outage as announced, so the thread does not announce it again but does say
        // when the broker is back.
        s->down_said = true;
        s->say("is away (" + s->first_error +
               "); recording on, the records wait in the queue until it is back");
        break;
    case State::First::Pending:
        s->down_said = true;
        s->say("has not answered yet; recording on, the records wait in the queue");
        break;
    case State::First::Connected:
        break;
    }
    return p;
}

// Appends one record to the spool and the queue and wakes the network thread. From a serial port
// it does not wait for room, as the port would not wait either; from a file or pipe it may block.
void Publisher::publish(const Record &r) {
    std::string payload = json_line(r);
    payload.pop_back(); // the line's newline
    State &s = *state_;
    std::unique_lock<std::mutex> lock(s.m);
    if (s.patient) {
        // A recording waits for the broker, however long it is away: the file or the pipe's
        // writer waits meanwhile, and nothing is dropped.
        while (s.queue.size() >= s.limit && !s.done && !*s.stop) {
            if (!s.connected && !s.full_said) {
                s.full_said = true;
                s.say("is away and the queue full at " + std::to_string(s.limit) +
                      " records: the recording waits for it");
            }
            // on_ack signals changed when records go; the turn of 100 ms is for the stop flag,
            // whose change does not signal it.
            s.changed.wait_for(lock, 100ms);
        }
    } else if (s.recording) {
        // --mqtt-queue given: a recording read faster than the broker takes it waits for room
        // while the broker keeps taking records, and drops once it stops.
        auto last_progress = Clock::now();
        uint64_t delivered = s.delivered;
        while (s.queue.size() >= s.limit && s.connected && !s.done && !*s.stop &&
               Clock::now() - last_progress < kDrainPatience) {
            s.changed.wait_for(lock, 100ms);
            if (s.delivered != delivered) {
                delivered = s.delivered;
                last_progress = Clock::now();
            }
        }
    }
    // A patient recording comes here with a full queue only when stopped or when the thread is
    // done. Its record is then queued over the limit rather than lost.
    if (s.queue.size() >= s.limit && !s.patient) {
        // Handed records cannot be called back; with all handed, the new one goes instead.
        const bool all_handed = s.handed >= s.queue.size();
        // With a limit of 10, five handed and five waiting, index 5 is the oldest that can still
        // go. All may be handed although at most half are open, because acknowledged records can
        // be held behind an open one.
        if (!all_handed) {
            s.done_with(s.queue[s.handed].seq);
            s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(s.handed));
        }
        ++s.dropped;
        ++s.dropped_in_outage;
        if (!s.full_said) {
            s.full_said = true;
            s.say("queue full at " + std::to_string(s.limit) +
                  " records: the oldest waiting records are dropped");
        }
        if (all_handed)
            return;
    }
    State::Pending p;
    p.topic = s.topic(topic_level(r));
    p.payload = std::move(payload);
    // The spool's number is used when there is one, since done_with later names the record to the
    // spool by it.
    p.seq = s.spool.is_open() ? s.spool.append(p.topic, p.payload) : s.next_seq++;
    s.compact(); // says a spool that cannot be written
    s.queue.push_back(std::move(p));
    s.wake();
}

// Empty while connected, even with records waiting.
std::string Publisher::state() const {
    State &s = *state_;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.connected)
        return "";
    return "BROKER AWAY, " + std::to_string(s.queue.size()) + " records queued";
}

// Both values are read under one lock, so they belong to the same moment.
Publisher::Health Publisher::health() const {
    State &s = *state_;
    std::lock_guard<std::mutex> lock(s.m);
    return {s.connected, s.queue.size()};
}

// Waits until the queue is drained and the goodbye said, or gives up. Returns how many records the
// broker did not take: with 12 still queued, 3 dropped and 1 set aside, 16. The thread is left to
// the destructor.
uint64_t Publisher::finish(const volatile std::sig_atomic_t &signals) {
    State &s = *state_;
    std::unique_lock<std::mutex> lock(s.m);
    s.finishing = true;
    s.changed.notify_all();
    s.wake();
    auto last_progress = Clock::now();
    uint64_t delivered = s.delivered;
    bool said_wait = false;
    while (!s.done) {
        s.changed.wait_for(lock, 100ms);
        // Patience is counted from the last acknowledgement, so a long queue goes on draining as
        // long as no gap between two exceeds 10 s.
        if (s.delivered != delivered) {
            delivered = s.delivered;
            last_progress = Clock::now();
        }
        // Stopped by a signal, the monitor ends within a second: what the broker has not
        // taken by then waits in the spool.
        if (signals >= 2 || (signals >= 1 && out_of_time()) ||
            Clock::now() - last_progress > kDrainPatience || (s.queue.empty() && !s.connected))
            break;
        if (!said_wait && !s.queue.empty() && Clock::now() - last_progress > 1s) {
            said_wait = true;
            s.say("has " + std::to_string(s.queue.size()) +
                  " records still to take; waiting (Ctrl-C again to stop)");
        }
    }
    // After giving up this stops the thread; if it is done already, nothing changes. The lock
    // stays held to the end, so the messages and the returned sum agree.
    s.abort = true;
    s.changed.notify_all();
    s.wake();
    if (!s.queue.empty())
        s.say("did not take " + std::to_string(s.queue.size()) + " records" +
              (s.spool.is_open() ? "; they wait in " + s.spool.path() + " for the next run"
                                 : std::string()));
    if (s.dropped > 0)
        s.say("missed " + std::to_string(s.dropped) +
              " records in all, dropped from the full queue");
    if (s.rejected > 0)
        s.say("refused " + std::to_string(s.rejected) + " records in all" +
              (s.spool.is_open() ? ", set aside in " + s.spool.rejects_path() : std::string()));
    return s.queue.size() + s.dropped + s.rejected;
}

} // namespace monitor
