// Publishing the records to an MQTT broker, one message per record with QoS 1, so that the
// boards of a lab or a line feed one broker. A network thread of its own empties a bounded
// queue, kept on disk in a spool until the broker acknowledges each record: a broker that is
// away never holds up a live recording, and what waits outlives the monitor.
#pragma once

#include <csignal>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace monitor {

struct MqttTarget {
    std::string host;
    int port = 1883;
    std::string prefix = "rtdprobe";
    bool tls = false; // mqtts://, port 8883 unless given
};

// "mqtt://HOST[:PORT][/PREFIX]" or "mqtts://...", HOST a name, an IPv4 address or an IPv6
// address in brackets; PREFIX one or more topic levels. False with `error`.
bool parse_mqtt_url(const std::string &url, MqttTarget &target, std::string &error);

// Empty when `name` can stand for a board in a topic, else why it cannot.
std::string board_name_problem(const std::string &name);

// The USB adapter's serial number when the source is a port that reports one, else the
// source's file name ("stdin" for -).
std::string default_board_name(const std::string &source_path);

// Home Assistant's discovery configs for `board` under the topics of `prefix`: (topic,
// payload) for each channel, a sensor of one device per board.
std::vector<std::pair<std::string, std::string>>
discovery_configs(const std::string &discovery_prefix, const std::string &prefix,
                  const std::string &board, const std::string &version);

// The last level of a record's topic: its channel for a report or error line of a channel,
// "event" for everything else (power-on, headers, the SPI error line, mangled lines).
std::string topic_level(const Record &r);

struct MqttOptions {
    std::string url, board, user, password_file, cafile, spool;
    std::string backoff;   // "[FIRST-]MAX" seconds, empty for the default 0.5-30
    size_t queue = 20000;  // records: over four hours of a board's line (about 4,700 an hour)
    std::string discovery; // Home Assistant's discovery prefix; empty: no discovery
    std::string version;   // the monitor's, in the discovered device
    // Given, even if empty.
    const CLI::Option *url_option = nullptr, *board_option = nullptr, *queue_option = nullptr;
    bool wanted() const;
};

// "MAX" or "FIRST-MAX": seconds between attempts to reach a broker that is away, the first
// FIRST (default 0.5, or MAX if that is less), then twice as long each time up to MAX. False
// with `error` for anything else.
bool parse_backoff(const std::string &text, double &first, double &last, std::string &error);

// Adds --mqtt, --board, --mqtt-user, --mqtt-password-file, --mqtt-cafile, --mqtt-backoff,
// --mqtt-queue, --mqtt-spool.
void add_mqtt_options(CLI::App &app, MqttOptions &options);

class Publisher {
  public:
    // Checks the options, reads the password file and makes the first connection attempt.
    // Returns null with `error` for a bad URL, board name or file, a host that does not
    // resolve, a network that cannot be reached, and a broker that refuses the credentials
    // or fails the TLS handshake at once. A broker merely down (refusing the connection, or
    // not answering yet) is said on stderr and waited for while the recording goes on.
    // The spool is opened (a spool in use by another monitor, or that cannot be made, is an
    // error) and what it holds goes first. For a `recording` (a file, a pipe), a full queue
    // waits for the broker, however long it is away, instead of dropping the oldest, unless
    // --mqtt-queue was given; the wait ends when `stop` is set.
    static std::unique_ptr<Publisher> start(const MqttOptions &options,
                                            const std::string &source_path, bool recording,
                                            const volatile std::sig_atomic_t &stop,
                                            std::string &error);
    ~Publisher();

    // Queues the record; when the queue is full the oldest waiting record goes (a live
    // source), or the recording waits.
    void publish(const Record &r);

    // A short state for the live view: "" while connected.
    std::string state() const;

    // For the metrics and systemd's status: connected, and the records queued.
    struct Health {
        bool connected = false;
        size_t queued = 0;
    };
    Health health() const;

    // Hands on what is queued and waits while the broker takes it, giving up after 10 s in
    // which nothing was taken or once `signals` reaches 2 (a second Ctrl-C); then publishes
    // "offline" and disconnects. Says on stderr what was dropped, set aside or not delivered,
    // and returns how many records of this run and the spool's did not reach the broker.
    uint64_t finish(const volatile std::sig_atomic_t &signals);

    struct State;

  private:
    explicit Publisher(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace monitor
