/*
 * Serves GDB's remote serial protocol over one loopback TCP client at a time, for a core reached
 * through the Target interface. Received bytes gather in unread_, PacketReader turns them into
 * events, and checked payloads queue in packets_ until halted() hands them one by one to Session,
 * which answers with a reply and an action. While the core is halted, halted() keeps control until
 * a command resumes, resets or ends the debugging; while it runs, the caller polls interrupted(),
 * and parsing stops at the first queued packet. Session keeps the last stop and the inserted
 * points, so both outlast a change of client or a restart of the board.
 */
#include "gdb_remote.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace gdb {

namespace {

// Announces that the next byte was sent XOR 0x20, which lets framing characters occur as data.
constexpr char kEscape = '}';
// Signal numbers as GDB knows them, sent in the T packets of stop_reply().
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;
// Z0/Z1 kinds: the size of the instruction replaced, 2 for a 16-bit Thumb instruction, 3 for a
// 32-bit one (BL), 4 an ARM instruction (GDB's fallback when it cannot tell). The core runs
// Thumb only and a breakpoint halts at its address whatever its size, so all three are the same.
bool breakpoint_kind(uint32_t kind) {
    return kind == 2 || kind == 3 || kind == 4;
}

// -1 marks a non-digit, so callers test the sign before they shift the value into place.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A hex number at the start of `s`, consumed up to the first non-digit; false when none.
bool take_hex(std::string_view &s, uint32_t &value) {
    // Up to nine digits are read so that a number too long is noticed: eight always fit 32 bits, a
    // ninth makes i 9 and fails, even in 000000001. On failure `s` and `value` are left as they
    // were.
    size_t i = 0;
    uint64_t v = 0;
    while (i < s.size() && hex_digit(s[i]) >= 0 && i < 9)
        v = v << 4 | static_cast<uint64_t>(hex_digit(s[i++]));
    if (i == 0 || i == 9 || v > 0xFFFFFFFFu)
        return false;
    value = static_cast<uint32_t>(v);
    s.remove_prefix(i);
    return true;
}

// Leaves `s` alone on a mismatch, so parsing steps can be chained with || and stop at the first
// that fails.
bool take(std::string_view &s, char c) {
    if (s.empty() || s.front() != c)
        return false;
    s.remove_prefix(1);
    return true;
}

// Only the low eight bits of `v` count; higher ones are masked off.
std::string hex_byte(unsigned v) {
    static const char digits[] = "0123456789abcdef";
    return {digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

// Registers travel as their target-order (little-endian) bytes.
std::string hex_word(uint32_t v) {
    std::string s;
    // Lowest byte first: 0x08000123 becomes "23010008".
    for (int i = 0; i < 4; ++i)
        s += hex_byte(v >> (8 * i) & 0xFFu);
    return s;
}

// The reverse of hex_word(): exactly eight digits, and `v` changes only when all of them are
// valid.
bool word_from_hex(std::string_view hex, uint32_t &v) {
    std::string bytes;
    if (hex.size() != 8 || !from_hex(hex, bytes))
        return false;
    v = 0;
    // The last byte is the most significant, so it goes in first: "23010008" builds up 0x08,
    // 0x0800, 0x080001, 0x08000123.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    return true;
}

// The one answer to a malformed or failed command. An empty reply is different: it tells GDB that
// the command is not supported.
const char kError[] = "E01";

} // namespace

// ---------------------------------------------------------------------------------------------
// Framing

uint8_t checksum(std::string_view payload) {
    // The sum is kept modulo 256: "OK" is 0x4F + 0x4B = 0x9A.
    unsigned sum = 0;
    for (char c : payload)
        sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>(sum);
}

std::string frame(std::string_view payload) {
    // The checksum covers the payload as it travels, so binary data must go through escape()
    // before it gets here. "OK" becomes "$OK#9a".
    return "$" + std::string(payload) + "#" + hex_byte(checksum(payload));
}

std::string escape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        // '*' would start a run-length count in a reply, so it is escaped along with the framing
        // characters. '#' (0x23) goes out as '}' and 0x03.
        if (c == '#' || c == '$' || c == kEscape || c == '*') {
            out += kEscape;
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

bool unescape(std::string_view data, std::string &out) {
    out.clear();
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != kEscape) {
            out += data[i];
            continue;
        }
        // An escape with nothing after it is a cut-off payload; `out` then holds what was decoded
        // before it.
        if (++i == data.size())
            return false;
        out += static_cast<char>(data[i] ^ 0x20);
    }
    return true;
}

std::string to_hex(std::string_view bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (char c : bytes)
        s += hex_byte(static_cast<uint8_t>(c));
    return s;
}

// An odd length fails with `bytes` untouched, but a bad digit fails after `bytes` was cleared and
// partly filled, so callers use it only on success.
bool from_hex(std::string_view hex, std::string &bytes) {
    if (hex.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

// Takes one byte and reports what it completed, so packets may arrive split or joined in any way
// across reads. The payload stays in payload_ until the next '$' clears it, and must be fetched
// before more is fed.
PacketReader::Event PacketReader::feed(char c) {
    switch (state_) {
    case State::Idle:
        if (c == '$') {
            payload_.clear();
            state_ = State::Payload;
        } else if (c == '\x03') {
            // Ctrl-C arrives as a bare 0x03 outside any packet. Inside a payload the same byte is
            // data, for example the second half of an escaped '#'.
            return Event::Interrupt;
        } else if (c == '+') {
            return Event::Ack;
        } else if (c == '-') {
            return Event::Nak;
        }
        return Event::None; // line noise between packets
    case State::Payload:
        if (c == '#')
            state_ = State::Check1;
        else if (c == '$') // a new start: the previous packet was cut short
            payload_.clear();
        else if (payload_.size() < kPacketSize)
            payload_ += c;
        else {
            // The payload is already full and no '#' has come. What remains of this packet would
            // now be read as idle input, where a '$' or 0x03 in it has a meaning of its own;
            // parse() therefore drops the client on this event.
            payload_.clear();
            state_ = State::Idle;
            return Event::Overlong;
        }
        return Event::None;
    case State::Check1: {
        const int high = hex_digit(c);
        if (high < 0) {
            state_ = State::Idle;
            return Event::BadChecksum;
        }
        // The first digit is the high half: for "9a" this keeps 0x90, and the next state adds
        // 0x0A.
        check_ = high << 4;
        state_ = State::Check2;
        return Event::None;
    }
    case State::Check2:
        // Back to idle before the check, so a good and a bad packet both leave the reader ready
        // for the next. The sum is taken over the payload as received, still escaped.
        state_ = State::Idle;
        if (hex_digit(c) < 0 || (check_ | hex_digit(c)) != checksum(payload_))
            return Event::BadChecksum;
        return Event::Packet;
    }
    return Event::None;
}

// ---------------------------------------------------------------------------------------------
// Commands

std::string Session::target_xml() {
    // Tells GDB which registers exist. Each regnum is the index that g, G, p and P pass to the
    // target, and the g packet sends the registers in that order, so this list, kRegs and the
    // target's read_register() and write_register() must change together.
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n<architecture>arm</architecture>\n"
                    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int r = 0; r <= 12; ++r)
        x += "<reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\" regnum=\"" +
             std::to_string(r) + "\"/>\n";
    x += "<reg name=\"sp\" bitsize=\"32\" regnum=\"13\" type=\"data_ptr\"/>\n"
         "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" regnum=\"15\" type=\"code_ptr\"/>\n"
         "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n</feature>\n"
         // The debugger unwinds exception frames with the banked stack pointers.
         "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
         "<reg name=\"msp\" bitsize=\"32\" regnum=\"17\" type=\"data_ptr\" group=\"system\"/>\n"
         "<reg name=\"psp\" bitsize=\"32\" regnum=\"18\" type=\"data_ptr\" group=\"system\"/>\n"
         "</feature>\n<feature name=\"org.rtdprobe.cortex-m0.system\">\n"
         "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
         "<reg name=\"control\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
         "</feature>\n</target>\n";
    return x;
}

// Carries out one payload, already checked and stripped of its frame. What touches the connection
// or the run is not done here but returned as an action, which halted() performs after sending the
// reply.
Session::Reply Session::handle(std::string_view p) {
    if (p.empty())
        return {};
    const char command = p.front();
    std::string_view args = p.substr(1);
    switch (command) {
    case '?': {
        // '?' takes a single answer. stop_reply() may put console text first, but it adds a status
        // packet last for each kind of stop, so back() is the one wanted.
        const auto packets = stop_reply(last_stop_);
        return {packets.back()};
    }
    case 'g':
        return registers_read();
    case 'G':
        return registers_write(args);
    case 'p': {
        uint32_t reg = 0;
        // The number is hex: "p10" asks for regnum 16, the xpsr.
        if (!take_hex(args, reg) || !args.empty() || reg >= kRegs)
            return {kError};
        return {hex_word(t_->read_register(static_cast<int>(reg)))};
    }
    case 'P': {
        uint32_t reg = 0, value = 0;
        if (!take_hex(args, reg) || !take(args, '=') || reg >= kRegs || !word_from_hex(args, value))
            return {kError};
        t_->write_register(static_cast<int>(reg), value);
        return {"OK"};
    }
    case 'm':
        return memory_read(args);
    case 'M':
        return memory_write(args, false);
    case 'X':
        return memory_write(args, true);
    case 'Z':
    case 'z':
        return point(args, command == 'Z');
    case 'c':
    case 's':
        return resume(p);
    case 'D':
        // The OK is sent before halted() closes the connection on this action.
        return {"OK", true, Action::Detach};
    case 'k':
        // The protocol expects no answer to a kill.
        return {"", false, Action::Kill};
    case 'H':
        return {"OK"}; // one thread: any selection is it
    case 'T':
        return {"OK"};
    case 'q':
    case 'Q':
        return query(p);
    default:
        return {}; // not supported
    }
}

Session::Reply Session::registers_read() {
    std::string s;
    for (int r = 0; r < kRegs; ++r)
        s += hex_word(t_->read_register(r));
    return {s};
}

Session::Reply Session::registers_write(std::string_view hex) {
    // Fewer registers than kRegs are accepted: 16 digits set r0 and r1 and leave the rest alone.
    if (hex.size() % 8 != 0 || hex.size() / 8 > kRegs)
        return {kError};
    // Everything is decoded before anything is written, so a bad digit near the end does not leave
    // the core with half the new registers.
    std::vector<uint32_t> values;
    for (size_t i = 0; i < hex.size(); i += 8) {
        uint32_t v = 0;
        if (!word_from_hex(hex.substr(i, 8), v))
            return {kError};
        values.push_back(v);
    }
    for (size_t r = 0; r < values.size(); ++r)
        t_->write_register(static_cast<int>(r), values[r]);
    return {"OK"};
}

Session::Reply Session::memory_read(std::string_view args) {
    uint32_t address = 0, length = 0;
    if (!take_hex(args, address) || !take(args, ',') || !take_hex(args, length) || !args.empty())
        return {kError};
    // Each byte takes two digits, so the reply is at most 16 characters short of kPacketSize. GDB
    // accepts a shorter answer than it asked for and requests the rest.
    length = std::min<uint32_t>(length, kPacketSize / 2 - 8); // the reply fits the packet
    std::string bytes;
    if (length == 0)
        return {""};
    if (!t_->read_memory(address, length, bytes) || bytes.empty())
        return {kError};
    return {to_hex(bytes)};
}

Session::Reply Session::memory_write(std::string_view args, bool binary) {
    uint32_t address = 0, length = 0;
    if (!take_hex(args, address) || !take(args, ',') || !take_hex(args, length) || !take(args, ':'))
        return {kError};
    std::string bytes;
    // `length` counts decoded bytes, not characters on the wire: four hex digits are 2, and an
    // escaped pair in an X packet is 1.
    if (!(binary ? unescape(args, bytes) : from_hex(args, bytes)) || bytes.size() != length)
        return {kError};
    // GDB sends an X of length 0 to find out whether binary writes work; it gets its OK without
    // the target being called.
    if (length != 0 && !t_->write_memory(address, bytes))
        return {kError};
    return {"OK"};
}

// Z/z TYPE,ADDR,KIND: 0 software and 1 hardware breakpoint (KIND the instruction's size),
// 2 write, 3 read and 4 access watchpoint (KIND the length watched).
Session::Reply Session::point(std::string_view args, bool insert) {
    Point pt{};
    if (!take_hex(args, pt.type) || !take(args, ',') || !take_hex(args, pt.address) ||
        !take(args, ',') || !take_hex(args, pt.kind))
        return {kError}; // conditions after ';' are the debugger's to evaluate: ignored
    if (pt.type > 4)
        return {}; // not supported
    // For a watchpoint KIND is a length, and zero bytes cannot be watched.
    if (pt.type <= 1 ? !breakpoint_kind(pt.kind) : pt.kind == 0)
        return {kError};
    // The target goes first: a point enters or leaves points_ only once the target has agreed,
    // because restarted() inserts the list again.
    if (!apply(pt, insert))
        return {kError};
    if (insert) {
        points_.push_back(pt);
    } else {
        for (auto it = points_.begin(); it != points_.end(); ++it) {
            if (it->type == pt.type && it->address == pt.address && it->kind == pt.kind) {
                points_.erase(it);
                break;
            }
        }
    }
    return {"OK"};
}

// For a watchpoint pt.kind is the length handed on; for a breakpoint it is dropped. point() has
// refused types above 4, so what is neither 2 nor 3 in the watchpoint branch is 4, access.
bool Session::apply(const Point &pt, bool insert) {
    if (pt.type <= 1)
        return insert ? t_->add_breakpoint(pt.address, pt.type == 1)
                      : t_->remove_breakpoint(pt.address, pt.type == 1);
    const Watch w = pt.type == 2 ? Watch::Write : pt.type == 3 ? Watch::Read : Watch::Access;
    return insert ? t_->add_watchpoint(pt.address, pt.kind, w)
                  : t_->remove_watchpoint(pt.address, pt.kind, w);
}

// Puts the debugger's points into the new target, as GDB does not know that it was replaced. It
// uses apply() rather than point(), which would append to points_ while the loop walks it.
void Session::restarted(Target &target) {
    t_ = &target;
    for (const Point &pt : points_)
        apply(pt, true);
}

Session::Reply Session::query(std::string_view p) {
    auto starts = [&](std::string_view prefix) { return p.substr(0, prefix.size()) == prefix; };
    // PacketSize is hex, written as the high byte followed by a literal "00", so kPacketSize has
    // to be a multiple of 256 below 65536: 0x1000 would give "10" and "00".
    if (starts("qSupported"))
        return {"PacketSize=" + hex_byte(kPacketSize >> 8) +
                "00;qXfer:features:read+;"
                "QStartNoAckMode+"};
    if (p == "QStartNoAckMode")
        return {"OK", true, Action::NoAck};
    if (starts("qXfer:features:read:target.xml:")) {
        std::string_view args = p.substr(std::strlen("qXfer:features:read:target.xml:"));
        uint32_t offset = 0, length = 0;
        if (!take_hex(args, offset) || !take(args, ',') || !take_hex(args, length))
            return {kError};
        const std::string xml = target_xml();
        if (offset >= xml.size())
            return {"l"};
        const std::string part = xml.substr(offset, length);
        // 'l' marks the last piece and 'm' says more follows. Of 2500 bytes read 0x400 at a time,
        // offsets 0 and 0x400 answer 'm', and 0x800 answers 'l' with the last 452. Offsets count
        // bytes before escaping, so the reply can be longer than the piece.
        return {(offset + part.size() >= xml.size() ? "l" : "m") + escape(part)};
    }
    if (starts("qXfer:"))
        return {};
    if (p == "qAttached")
        return {"1"}; // quitting the debugger detaches and leaves the board running
    // The core is shown as a single thread with id 1: the first list query names it and the second
    // ends the list.
    if (p == "qC")
        return {"QC1"};
    if (p == "qfThreadInfo")
        return {"m1"};
    if (p == "qsThreadInfo")
        return {"l"};
    if (starts("qSymbol"))
        return {"OK"};
    if (starts("qRcmd,")) {
        std::string command;
        if (!from_hex(p.substr(6), command))
            return {kError};
        while (!command.empty() && command.back() == ' ')
            command.pop_back();
        // The text is returned but not sent yet: halted() keeps it until the restarted run halts,
        // so GDB goes on waiting until there is a core to talk to.
        if (command == "reset")
            return {to_hex("resetting the board: core held at the reset vector\n"), false,
                    Action::Reset};
        // No value means the target does not know the command, and the help text follows. An empty
        // text becomes "OK", since an empty reply would read as not supported.
        if (auto text = t_->monitor(command))
            return {text->empty() ? "OK" : to_hex(*text)};
        return {to_hex("monitor commands: reset (restart the whole board), time (board "
                       "time)\n")};
    }
    return {};
}

// An optional address moves the pc first: "c8000100" continues at 0x08000100. Nothing is sent back
// now, because the answer to a resume is the stop reply at the next halt.
Session::Reply Session::resume(std::string_view p) {
    std::string_view args = p.substr(1);
    if (!args.empty()) {
        uint32_t address = 0;
        if (!take_hex(args, address) || !args.empty())
            return {kError};
        t_->write_register(kPc, address);
    }
    return {"", false, p.front() == 's' ? Action::Step : Action::Continue};
}

// Also records the stop for a later '?', which is why halted() calls it even where it discards the
// packets.
std::vector<std::string> Session::stop_reply(const Stop &stop) {
    last_stop_ = stop;
    std::vector<std::string> packets;
    // Console text has to precede the status packet, which ends GDB's wait for the running target.
    if (!stop.text.empty())
        packets.push_back("O" + to_hex(stop.text + "\n"));
    switch (stop.kind) {
    case Stop::Kind::Trap: {
        std::string t = "T" + hex_byte(kSigTrap);
        // Names the kind of watchpoint and the address, so GDB can tell which one was hit: a write
        // at 0x20000010 gives "T05watch:20000010;".
        if (stop.watch) {
            const char *name = *stop.watch == Watch::Write  ? "watch"
                               : *stop.watch == Watch::Read ? "rwatch"
                                                            : "awatch";
            char addr[16];
            std::snprintf(addr, sizeof addr, "%x", stop.watch_address);
            t += std::string(name) + ":" + addr + ";";
        }
        packets.push_back(t);
        break;
    }
    case Stop::Kind::Interrupt:
        packets.push_back("T" + hex_byte(kSigInt));
        break;
    case Stop::Kind::Fault:
        packets.push_back("T" + hex_byte(kSigSegv));
        break;
    case Stop::Kind::Exited:
        // Only the low byte of the status fits the two digits; status 4 is sent as "W04".
        packets.push_back("W" + hex_byte(static_cast<unsigned>(stop.status)));
        break;
    }
    return packets;
}

// ---------------------------------------------------------------------------------------------
// Connection

Listener::Listener(int port) : port_(port) {
    // Checked before the cast to 16 bits, which would turn 65537 into port 1.
    if (port < 1 || port > 65535)
        throw std::runtime_error("port " + std::to_string(port) + " is not a TCP port (1-65535)");
    // Non-blocking: connections are taken only when poll says one waits.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to the loopback address, so only programs on this machine can connect.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without this, a restart soon after a session could fail to bind while old connections linger
    // in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
        // The reason is copied before close() can change errno. The socket is closed by hand
        // because a destructor does not run when its constructor throws.
        const std::string why = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("cannot listen on localhost port " + std::to_string(port) + ": " +
                                 why);
    }
}

Listener::~Listener() {
    close();
}

// May be called repeatedly. The -1 it leaves makes refuse_waiting() return at once and poll() skip
// the entry in Connection's waits.
void Listener::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Blocks until a client connects and returns its socket, which the caller then owns, or returns -1
// once `*stop` is nonzero.
int Listener::accept(const volatile int *stop) {
    for (;;) {
        if (stop && *stop)
            return -1;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        // Also reached when a signal interrupted the poll. The listener does not block, so this
        // returns at once with nothing and the loop tests `*stop` again. On Linux the new socket
        // does not inherit the non-blocking mode, so sends on it wait up to their time-out.
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            const int yes = 1; // replies are small and each one is awaited
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            return fd;
        }
        // Gone again before it was taken, or a signal: wait for the next.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
            throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
    }
}

// Accepts and hangs up at once, so a second client sees its connection end instead of waiting in
// the backlog. It stops when no connection is left to take.
void Listener::refuse_waiting() {
    while (fd_ >= 0) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ::close(fd);
    }
}

// Takes over `fd` and closes it in the end. The listener is only borrowed and may be null; then no
// other client is refused or taken in place of this one.
Connection::Connection(int fd, Listener *listener) : listener_(listener) {
    adopt(fd);
}

// A new client on `fd`, in a fresh protocol state; the core's state is kept.
void Connection::adopt(int fd) {
    fd_ = fd;
    // A client that takes nothing for this long is not going to: see send_bytes.
    timeval t{kSendTimeoutMs / 1000, kSendTimeoutMs % 1000 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    // All of this belongs to one client. A kept last_sent_, for instance, would let a '-' from the
    // new client fetch the answer meant for the old one. session_ is deliberately not among them.
    reader_ = PacketReader{};
    packets_.clear();
    unread_.clear();
    last_sent_.clear();
    interrupt_ = false;
    no_ack_ = false;
    spoke_ = false;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// False, with the debugger disconnected, when the bytes cannot all go: the client has gone, or
// has taken nothing within the send time-out (its buffers are full).
bool Connection::send_bytes(const char *p, size_t left) {
    while (left > 0 && fd_ >= 0) {
        // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The socket blocks, so EAGAIN here means that SO_SNDTIMEO ran out.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                std::fprintf(stderr,
                             "rtdprobe-emu: gdb: the debugger has read nothing for %d s; it is "
                             "disconnected and the run goes on without it\n",
                             kSendTimeoutMs / 1000);
            close();
            return false;
        }
        // send() may take only part of the bytes; the loop goes on with the rest.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

bool Connection::send_packet(const std::string &payload) {
    // The whole frame is kept, since a '-' from the debugger asks for exactly these bytes again.
    last_sent_ = frame(payload);
    return send_bytes(last_sent_.data(), last_sent_.size());
}

void Connection::send_raw(char c) {
    send_bytes(&c, 1);
}

// Parses what was received: packets are queued (and acknowledged), Ctrl-C noted. While the core
// runs, parsing stops at the first packet: the rest waits for the halt.
void Connection::parse(bool running) {
    size_t i = 0;
    // fd_ is tested on each turn because an acknowledgement or a repeat sent inside the loop can
    // fail and close the connection.
    while (i < unread_.size() && fd_ >= 0 && !(running && !packets_.empty())) {
        switch (reader_.feed(unread_[i++])) {
        case PacketReader::Event::Packet:
            // Only a packet with a good checksum counts as speaking; halted() uses this to tell a
            // debugger from a mere port probe.
            spoke_ = true;
            if (!no_ack_)
                send_raw('+');
            packets_.push_back(reader_.packet());
            break;
        case PacketReader::Event::BadChecksum:
            if (!no_ack_)
                send_raw('-');
            break;
        case PacketReader::Event::Nak:
            if (!last_sent_.empty())
                send_bytes(last_sent_.data(), last_sent_.size());
            break;
        case PacketReader::Event::Interrupt:
            interrupt_ = true;
            break;
        case PacketReader::Event::Overlong:
            std::fprintf(stderr,
                         "rtdprobe-emu: gdb: a packet ran past %zu bytes without its end; the "
                         "debugger is disconnected\n",
                         kPacketSize);
            close();
            break;
        case PacketReader::Event::Ack:
        case PacketReader::Event::None:
            break;
        }
    }
    // Drops only what was fed to the reader; bytes behind a packet that stopped the loop stay for
    // the next call.
    unread_.erase(0, i);
}

// Reads what has arrived (waiting for something when `block`) and parses it. While the core
// runs (`running`), nothing more is read once a packet waits. False when the debugger has gone.
bool Connection::read_some(bool block, bool running) {
    // Bytes left over from the run come first: with a command already here, the debugger may be
    // waiting for its answer and send nothing more.
    parse(running);
    if (fd_ < 0 || (running && !packets_.empty()) || !unread_.empty())
        return fd_ >= 0;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, block ? 0 : MSG_DONTWAIT);
    // 0 is an orderly hang-up. EAGAIN and EINTR only mean that nothing was read this time, and the
    // connection stays.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close();
        return false;
    }
    if (n > 0)
        unread_.append(buf, static_cast<size_t>(n));
    parse(running);
    return fd_ >= 0;
}

// Waits until the debugger has sent something (or gone), refusing other connections meanwhile.
bool Connection::wait_readable() {
    for (;;) {
        // poll() skips negative descriptors, so a missing or closed listener simply never reports
        // anything.
        pollfd p[2] = {{fd_, POLLIN, 0}, {listener_ ? listener_->fd() : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (p[1].revents & POLLIN)
            listener_->refuse_waiting();
        // Any event counts, a hang-up or an error included; the read that follows finds out which
        // it was.
        if (p[0].revents)
            return true;
    }
}

// Polled while the core runs, and never waits for input. A command packet that arrives is queued
// for the next halt but does not itself cause one.
bool Connection::interrupted() {
    if (fd_ >= 0) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {listener_ ? listener_->fd() : -1, POLLIN, 0}};
        if (::poll(p, 2, 0) > 0) {
            if (p[1].revents & POLLIN)
                listener_->refuse_waiting();
            if (p[0].revents)
                read_some(false, true);
        }
    }
    // Cleared as it is read, so one Ctrl-C halts once. A lost client is reported as an interrupt
    // too, which lets the caller halt and leave it to halted() to decide what follows.
    const bool i = interrupt_;
    interrupt_ = false;
    return i || fd_ < 0;
}

// Reports the final stop and hangs up. If a send fails the connection is already closed, and the
// remaining packets go nowhere.
void Connection::ended(const Stop &stop) {
    for (const auto &p : session_.stop_reply(stop))
        send_packet(p);
    close();
}

// Answers commands until one resumes, resets or ends the debugging, and returns that action for
// the caller to carry out. What it sends first depends on how the core got here: after a reset the
// deferred reply, after a continue or step the stop reply, otherwise nothing.
Action Connection::halted(Target &target, const Stop &stop) {
    session_.attach(target);
    if (!deferred_.empty()) {       // the reply to the command that restarted the run
        session_.restarted(target); // the points the debugger inserted are still in place
        send_packet(deferred_);
        deferred_.clear();
        session_.stop_reply(stop);
    } else if (resumed_) {
        for (const auto &p : session_.stop_reply(stop))
            send_packet(p);
    } else {
        session_.stop_reply(stop); // the debugger asks with '?'
    }
    resumed_ = false;
    // Drops a Ctrl-C that crossed with the halt; kept, it would stop the next run as soon as it
    // began.
    interrupt_ = false;
    for (;;) {
        while (packets_.empty()) {
            // Waits only when no received bytes are left to parse. If the wait itself fails,
            // closing makes read_some() return false and the hang-up path below is taken.
            if (fd_ >= 0 && unread_.empty() && !wait_readable())
                close();
            if (read_some(false, false))
                continue;
            // Hung up. One that never sent a packet did not debug: a port probe, or a client
            // that gave up. The core stays held for the next, if it never ran.
            if (spoke_ || !listener_ || stop.kind != Stop::Kind::Trap) {
                if (listener_)
                    listener_->close();
                return Action::Detach;
            }
            // The newcomer is served within the same halt. It gets no stop reply unasked, but '?'
            // answers it from the stop recorded above.
            adopt(listener_->accept());
        }
        const std::string packet = std::move(packets_.front());
        packets_.pop_front();
        const Session::Reply r = session_.handle(packet);
        if (r.send)
            send_packet(r.payload);
        switch (r.action) {
        case Action::None:
            break;
        case Action::NoAck:
            // Takes effect after the OK has gone out; the request itself was still acknowledged in
            // parse(). adopt() turns acknowledgements on again for the next client.
            no_ack_ = true;
            break;
        case Action::Continue:
        case Action::Step:
            // Tells the next halted() that the debugger is waiting for a stop reply.
            resumed_ = true;
            return r.action;
        case Action::Reset:
            // Sent by the next halted(), so this Connection has to outlive the run that ends here.
            deferred_ = r.payload;
            return r.action;
        case Action::Detach:
        case Action::Kill:
            // The listener goes as well, so no later client can attach through it.
            close();
            if (listener_)
                listener_->close();
            return r.action;
        }
    }
}

} // namespace gdb
