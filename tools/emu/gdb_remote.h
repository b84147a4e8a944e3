// GDB's remote serial protocol for a halted-or-running Cortex-M0: packet framing, the commands a
// debugger sends to a bare-metal stub, and a localhost TCP connection. Knows nothing of the
// emulator: the core is reached through `Target`.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

// ---------------------------------------------------------------------------------------------
// Framing: $payload#cc, with '}' escaping (c ^ 0x20) of '#', '$', '}' and '*' in binary data.

uint8_t checksum(std::string_view payload);
std::string frame(std::string_view payload);
std::string escape(std::string_view data);
// False when an escape character ends the data.
bool unescape(std::string_view data, std::string &out);
std::string to_hex(std::string_view bytes);
bool from_hex(std::string_view hex, std::string &bytes);

// The longest packet the server takes, as it announces in qSupported.
constexpr size_t kPacketSize = 0x4000;

class PacketReader {
  public:
    // Overlong: a payload grew past kPacketSize without its end; the peer does not speak the
    // protocol as announced.
    enum class Event { None, Packet, BadChecksum, Interrupt, Ack, Nak, Overlong };
    // Feeds one received byte; on Event::Packet, `packet()` holds the payload as sent (binary
    // data still escaped: only the command that carries it knows where it starts).
    Event feed(char c);
    const std::string &packet() const { return payload_; }

  private:
    enum class State { Idle, Payload, Check1, Check2 } state_ = State::Idle;
    std::string payload_;
    int check_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The core as the debugger sees it.

// Register numbers of the target description: r0-r12, sp, lr, pc, xpsr, then the system
// registers a debugger asks for by name.
enum Reg : int { kSp = 13, kLr = 14, kPc = 15, kXpsr = 16, kMsp, kPsp, kPrimask, kControl, kRegs };

enum class Watch { Write, Read, Access };

enum class Resume { Continue, Step };

struct Stop {
    enum class Kind {
        Trap,      // breakpoint, watchpoint, step, or the hold at reset
        Interrupt, // the debugger's Ctrl-C
        Fault,     // a fault the core cannot survive: `text` names it
        Exited,    // the run is over with `status`
    } kind = Kind::Trap;
    bool breakpoint = false; // a breakpoint at the program counter (hardware or software alike)
    std::optional<Watch> watch;
    uint32_t watch_address = 0;
    std::string text;
    int status = 0;

    static Stop of(Kind kind) {
        Stop s;
        s.kind = kind;
        return s;
    }
};

class Target {
  public:
    virtual ~Target() = default;
    virtual uint32_t read_register(int reg) = 0;
    virtual void write_register(int reg, uint32_t value) = 0;
    // The bytes from `address` on, up to `length`: fewer where the readable memory ends, and
    // false when not even the first one answers.
    virtual bool read_memory(uint32_t address, uint32_t length, std::string &bytes) = 0;
    virtual bool write_memory(uint32_t address, std::string_view bytes) = 0;
    // False when the unit has no comparator left (or the address cannot be watched).
    virtual bool add_breakpoint(uint32_t address, bool hardware) = 0;
    virtual bool remove_breakpoint(uint32_t address, bool hardware) = 0;
    virtual bool add_watchpoint(uint32_t address, uint32_t length, Watch kind) = 0;
    virtual bool remove_watchpoint(uint32_t address, uint32_t length, Watch kind) = 0;
    // `monitor` commands other than `reset`: the text to show the user, or nullopt for an
    // unknown command.
    virtual std::optional<std::string> monitor(const std::string &command) = 0;
};

// What a packet asks of the core or the connection.
enum class Action {
    None,
    NoAck, // the debugger stops acknowledging packets
    Continue,
    Step,
    Reset, // restart the whole board; the command's reply waits for the core's hold at reset
    Detach,
    Kill,
};

// The command layer: one packet in, the reply out. Stateless beyond what GDB negotiates.
class Session {
  public:
    explicit Session(Target &target) : t_(&target) {}
    Session() = default;
    // The core the commands reach.
    void attach(Target &target) { t_ = &target; }
    // A new core after the board restarted: breakpoints and watchpoints inserted on the old one
    // are inserted on it.
    void restarted(Target &target);

    // The reply to send (possibly empty: "not supported") and, for a resume, detach or kill,
    // the action. A resume has no reply until the core stops again (see stop_reply).
    struct Reply {
        std::string payload;
        bool send = true; // false for a resume: the stop reply comes later
        Action action = Action::None;
    };
    Reply handle(std::string_view packet);

    // The packets that report a stop: console output naming a fault first, then the stop.
    std::vector<std::string> stop_reply(const Stop &stop);

    static std::string target_xml();

  private:
    Reply registers_read();
    Reply registers_write(std::string_view hex);
    Reply memory_read(std::string_view args);
    Reply memory_write(std::string_view args, bool binary);
    Reply point(std::string_view args, bool insert);
    Reply query(std::string_view packet);
    Reply resume(std::string_view packet);

    struct Point {
        uint32_t type, address, kind; // as in Z packets
    };
    bool apply(const Point &point, bool insert);

    Target *t_ = nullptr;
    Stop last_stop_;
    std::vector<Point> points_;
};

// ---------------------------------------------------------------------------------------------
// The connection: one debugger at a time on a localhost TCP port.

class Listener {
  public:
    // Binds 127.0.0.1:port; throws std::runtime_error naming why it cannot.
    explicit Listener(int port);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; }
    // Blocks until a debugger connects; returns the connected socket, or -1 once a signal has
    // set `*stop`.
    int accept(const volatile int *stop = nullptr);
    // Closes every connection waiting to be accepted: one debugger at a time.
    void refuse_waiting();
    // Stops listening: a later connection is refused by the system.
    void close();

  private:
    int fd_ = -1;
    int port_ = 0;
};

// What a run loop needs of an attached debugger.
class Debugger {
  public:
    virtual ~Debugger() = default;
    // The core is halted for `stop`; serves the debugger on `target` until it lets the core go
    // (or restarts the board, detaches, kills).
    virtual Action halted(Target &target, const Stop &stop) = 0;
    // While the core runs: true once the debugger wants it halted (or has gone). Cheap enough to
    // ask every few thousand instructions.
    virtual bool interrupted() = 0;
    // The run is over (`stop` says how): reports it and lets the debugger go.
    virtual void ended(const Stop &stop) = 0;
};

// Serves one connected debugger: reads packets, acknowledges them, hands them to a Session.
//
// It survives its clients: with the listener given, a second connection is closed at once while
// this one is attached, and one that hangs up before its first packet (a port probe) is
// replaced by the next to connect, the core still held. Once the debugger has detached (or
// hung up) the port is closed: the run goes on without one, and a later debugger is told so. While
// the core runs it reads no further than an interrupt byte or one packet, so a client that floods
// it is held back by the socket's own buffer. A client that takes nothing it is sent for
// kSendTimeoutMs is disconnected.
class Connection : public Debugger {
  public:
    explicit Connection(int fd, Listener *listener = nullptr);
    ~Connection() override;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Reports `stop` (unless the debugger has not resumed the core since it attached or the run
    // restarted: then `?` asks for it) and serves packets until the debugger resumes the core,
    // resets the board, detaches or kills it, or hangs up (as a detach).
    Action halted(Target &target, const Stop &stop) override;
    // True once the debugger has sent Ctrl-C or hung up. Does not block.
    bool interrupted() override;
    void ended(const Stop &stop) override;
    bool open() const { return fd_ >= 0; }
    void close();

    static constexpr int kSendTimeoutMs = 3000;

  private:
    void adopt(int fd);
    bool send_bytes(const char *p, size_t size);
    bool send_packet(const std::string &payload);
    void send_raw(char c);
    bool read_some(bool block, bool running);
    void parse(bool running);
    bool wait_readable();

    int fd_ = -1;
    Listener *listener_ = nullptr;
    Session session_;
    PacketReader reader_;
    std::deque<std::string> packets_; // received, not yet handled
    std::string unread_;              // received, not yet parsed (at most one read's worth)
    std::string last_sent_;           // framed, for a resend on '-'
    std::string deferred_;            // the reply to `monitor reset`
    bool resumed_ = false;
    bool interrupt_ = false;
    bool no_ack_ = false;
    bool spoke_ = false; // a whole packet has arrived on this connection
};

} // namespace gdb
