// GDB's remote protocol as the debugger speaks it: framing, the commands, the stop replies and a
// session over a connected socket.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "gdb_remote.h"

namespace {

using gdb::Action;
using gdb::PacketReader;
using gdb::Session;
using gdb::Stop;
using gdb::Watch;

// A core with 16 bytes of memory at 0x20000000, four breakpoint comparators and two
// watchpoint comparators on that memory.
class FakeTarget : public gdb::Target {
  public:
    uint32_t regs[gdb::kRegs] = {};
    std::string memory = std::string(16, '\0');
    static constexpr uint32_t kBase = 0x20000000;
    // Keyed by address and hardware flag together, so a software and a hardware breakpoint can
    // share an address and are removed separately.
    std::set<std::pair<uint32_t, bool>> breakpoints;
    // Keyed by address and kind; the length is not kept, so removal ignores it too.
    std::set<std::pair<uint32_t, int>> watchpoints;

    uint32_t read_register(int reg) override { return regs[reg]; }
    void write_register(int reg, uint32_t value) override { regs[reg] = value; }
    // A read that starts inside the memory is cut at its end rather than refused: 8 bytes at
    // 0x2000000e give 2. The lower bound is tested first because the unsigned subtraction would
    // wrap for a smaller address.
    bool read_memory(uint32_t address, uint32_t length, std::string &bytes) override {
        if (address < kBase || address - kBase >= memory.size())
            return false;
        bytes = memory.substr(address - kBase, length);
        return true;
    }
    // Unlike a read, a write must fit whole or nothing changes: 2 bytes at 0x2000000f need 15 + 2
    // = 17 of the 16 bytes and are refused.
    bool write_memory(uint32_t address, std::string_view bytes) override {
        if (address < kBase || address - kBase + bytes.size() > memory.size())
            return false;
        memory.replace(address - kBase, bytes.size(), bytes);
        return true;
    }
    // Only hardware breakpoints count against the four comparators; software ones are unlimited
    // here.
    bool add_breakpoint(uint32_t address, bool hardware) override {
        if (hardware && std::count_if(breakpoints.begin(), breakpoints.end(),
                                      [](auto &b) { return b.second; }) == 4)
            return false;
        breakpoints.insert({address, hardware});
        return true;
    }
    // The erase count tells whether the breakpoint existed, which is how removing one twice
    // becomes an error reply.
    bool remove_breakpoint(uint32_t address, bool hardware) override {
        return breakpoints.erase({address, hardware}) == 1;
    }
    bool add_watchpoint(uint32_t address, uint32_t, Watch kind) override {
        if (watchpoints.size() == 2 || address < kBase)
            return false;
        watchpoints.insert({address, static_cast<int>(kind)});
        return true;
    }
    bool remove_watchpoint(uint32_t address, uint32_t, Watch kind) override {
        return watchpoints.erase({address, static_cast<int>(kind)}) == 1;
    }
    // An empty optional marks a command the target does not know, leaving the session to answer
    // it.
    std::optional<std::string> monitor(const std::string &command) override {
        if (command == "time")
            return "board time 1.500000000 s\n";
        return std::nullopt;
    }
};

TEST(GdbFraming, ChecksumsAndEscapes) {
    // The checksum is the payload's byte sum modulo 256 in two hex digits: 0x4f + 0x4b = 0x9a for
    // OK.
    EXPECT_EQ(gdb::frame("OK"), "$OK#9a");
    EXPECT_EQ(gdb::frame(""), "$#00");
    // An escaped byte becomes '}' followed by the byte XOR 0x20, so '#' (0x23) turns into 0x03 and
    // '}' (0x7d) into ']'. The expected literal is split because a following b, c or e would
    // otherwise be read as another digit of the hex escape.
    EXPECT_EQ(gdb::escape("a#b$c}d*e"), "a}\x03"
                                        "b}\x04"
                                        "c}]d}\x0a"
                                        "e");
    // Every byte value goes through both encodings, including NUL and those that are negative in a
    // signed char.
    std::string all, back;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    ASSERT_TRUE(gdb::unescape(gdb::escape(all), back));
    EXPECT_EQ(back, all);
    // An escape character with nothing after it is malformed, as are an odd number of hex digits
    // and non-hex letters below.
    EXPECT_FALSE(gdb::unescape("ab}", back));
    ASSERT_TRUE(gdb::from_hex(gdb::to_hex(all), back));
    EXPECT_EQ(back, all);
    EXPECT_FALSE(gdb::from_hex("abc", back));
    EXPECT_FALSE(gdb::from_hex("zz", back));
}

// Feeds raw bytes one at a time and compares the events in order. The reader must report a broken
// packet once and still find the next '$'. It checks the sum over the bytes as sent and leaves
// them escaped, so a 0x03 inside a payload is data and not an interrupt.
TEST(GdbFraming, ReaderEvents) {
    using E = PacketReader::Event;
    struct Case {
        const char *name;
        std::string bytes;
        // None is left out, since it only means that the byte completed nothing.
        std::vector<E> events;
        std::string packet; // of the last Packet event
    } cases[] = {
        {"packet", "$g#67", {E::Packet}, "g"},
        {"acks around it", "+$g#67-", {E::Ack, E::Packet, E::Nak}, "g"},
        {"upper-case checksum", "$OK#9A", {E::Packet}, "OK"},
        {"bad checksum", "$g#68", {E::BadChecksum}, ""},
        {"checksum not hex", "$g#x7", {E::BadChecksum}, ""},
        {"first checksum digit not hex", "$g#zz", {E::BadChecksum}, ""},
        {"then a good packet", "$g#zz$g#67", {E::BadChecksum, E::Packet}, "g"},
        {"payload of the announced size",
         "$" + std::string(gdb::kPacketSize, 'a') + "#" +
             gdb::to_hex(std::string(1, char(gdb::checksum(std::string(gdb::kPacketSize, 'a'))))),
         {E::Packet},
         std::string(gdb::kPacketSize, 'a')},
        {"one byte past it without an end, then a packet",
         "$" + std::string(gdb::kPacketSize + 1, 'a') + "$g#67",
         {E::Overlong, E::Packet},
         "g"},
        {"Ctrl-C between packets", "\x03$c#63", {E::Interrupt, E::Packet}, "c"},
        {"restart inside a packet", "$m0,4$g#67", {E::Packet}, "g"},
        {"escaped binary kept as sent",
         "$X0,1:}\x03#" + gdb::to_hex(std::string(1, char(gdb::checksum("X0,1:}\x03")))),
         {E::Packet},
         "X0,1:}\x03"},
    };
    for (const auto &c : cases) {
        // A fresh reader for each case keeps a half-read packet from leaking into the next one.
        PacketReader r;
        std::vector<E> got;
        for (char ch : c.bytes)
            if (E e = r.feed(ch); e != E::None)
                got.push_back(e);
        EXPECT_EQ(got, c.events) << c.name;
        // An empty expectation means that no packet text is checked, as in the rows that end in a
        // bad checksum.
        if (!c.packet.empty()) {
            EXPECT_EQ(r.packet(), c.packet) << c.name;
        }
    }
}

// The rows share one target and run in order, so later ones read back what earlier ones wrote.
// Numbers in packets are hex: p10 is register 16 and p15 is register 21.
TEST(GdbSession, RegistersAndMemory) {
    FakeTarget t;
    Session s(t);
    // Each register gets a distinct value whose four bytes differ, so a wrong index or byte order
    // shows up: register 15 holds 0x0102030f and is sent as 0f030201.
    for (int r = 0; r < gdb::kRegs; ++r)
        t.regs[r] = 0x01020300u + static_cast<uint32_t>(r);
    // Marks the first and last byte, so reads at both ends of the memory can be told from the
    // zeros between.
    t.memory[0] = '\x5a';
    t.memory[15] = '\x7e';
    struct Case {
        const char *packet;
        std::string reply;
    } cases[] = {
        {"pf", "0f030201"}, // little-endian bytes
        {"p10", "10030201"},
        {"p15", "E01"}, // past the last register
        {"Pf=00100008", "OK"},
        {"pf", "00100008"},
        {"Pf=0010", "E01"},
        {"m20000000,2", "5a00"},
        {"m2000000e,8", "007e"}, // cut where the memory ends
        {"m10000000,4", "E01"},
        {"m20000000,0", ""},
        {"M20000004,2:beef", "OK"},
        {"m20000004,2", "beef"},
        {"M20000004,2:be", "E01"}, // length disagrees
        {"M2000000f,2:0102", "E01"},
        {"X20000008,3:}\x03}]*", "OK"},
        {"m20000008,3", "237d2a"},
        {"X20000008,0:", "OK"}, // the debugger's probe for X
        {"mzz,4", "E01"},
        {"m123456789,4", "E01"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(s.handle(c.packet).payload, c.reply) << c.packet;

    const std::string g = s.handle("g").payload;
    ASSERT_EQ(g.size(), 8u * gdb::kRegs);
    EXPECT_EQ(g.substr(0, 8), "00030201");
    // Still the value the Pf row stored: 00100008 in little-endian bytes is 0x08001000.
    EXPECT_EQ(g.substr(8 * gdb::kPc, 8), "00100008");
    std::string all = g;
    // Eight hex digits make one register, so this replaces only r0 and sends the others back as
    // they were.
    all.replace(0, 8, "78563412");
    EXPECT_EQ(s.handle("G" + all).payload, "OK");
    EXPECT_EQ(t.regs[0], 0x12345678u);
    EXPECT_EQ(s.handle("G123").payload, "E01");
}

// Order matters, as each row depends on the comparators still taken. Four Z1 breakpoints fill
// them, the fifth gets E01, and removing 8000200 makes room for 8000208. The two watchpoint
// comparators work the same way: Z4 fails until z3 frees one. An unsupported type such as Z5 gets
// an empty reply, which tells the debugger so, rather than an error.
TEST(GdbSession, BreakpointsAndWatchpoints) {
    FakeTarget t;
    Session s(t);
    // Breakpoint kinds: 2 a 16-bit Thumb instruction, 3 a 32-bit one (BL), 4 GDB's ARM-mode
    // fallback; all three are the same breakpoint on a Thumb-only core.
    struct Case {
        const char *packet;
        std::string reply;
    } cases[] = {
        {"Z0,8000100,2", "OK"},  {"Z1,8000200,2", "OK"},      {"Z1,8000202,2", "OK"},
        {"Z1,8000204,2", "OK"},  {"Z1,8000206,2", "OK"},      {"Z1,8000208,2", "E01"},
        {"z1,8000200,2", "OK"},  {"Z1,8000208,2", "OK"},      {"z0,8000100,2", "OK"},
        {"z0,8000100,2", "E01"}, {"Z0,8000300,2;X1,0", "OK"}, {"Z0,8000100,3", "OK"},
        {"z0,8000100,3", "OK"},  {"Z0,8000400,4", "OK"},      {"z0,8000400,4", "OK"},
        {"z1,8000208,2", "OK"},  {"Z1,8000208,3", "OK"},      {"Z0,8000500,1", "E01"},
        {"Z2,20000004,4", "OK"}, {"Z3,20000008,1", "OK"},     {"Z4,2000000c,4", "E01"},
        {"z3,20000008,1", "OK"}, {"Z4,2000000c,4", "OK"},     {"Z2,20000000,0", "E01"},
        {"Z5,8000100,2", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(s.handle(c.packet).payload, c.reply) << c.packet;
    // The write watchpoint at 0x20000004 and the access one at 0x2000000c remain.
    EXPECT_EQ(t.watchpoints.size(), 2u);
    EXPECT_EQ(t.watchpoints.count({0x2000000c, static_cast<int>(Watch::Access)}), 1u);
}

TEST(GdbSession, QueriesMonitorAndResume) {
    FakeTarget t;
    Session s(t);
    EXPECT_NE(s.handle("qSupported:multiprocess+;swbreak+").payload.find("qXfer:features:read+"),
              std::string::npos);
    EXPECT_EQ(s.handle("QStartNoAckMode").action, Action::NoAck);

    // The description in small pieces, as a debugger with a short packet buffer reads it.
    std::string xml;
    // The requested length is hex, so 64 asks for 100 bytes and matches the step of the offset. A
    // leading 'm' means more follows and 'l' marks the last piece.
    for (size_t offset = 0;; offset += 100) {
        char args[32];
        std::snprintf(args, sizeof args, "%zx,64", offset);
        std::string part = s.handle(std::string("qXfer:features:read:target.xml:") + args).payload;
        // An empty reply would leave no first character to test below, so the test stops here.
        ASSERT_FALSE(part.empty());
        std::string bytes;
        // Unescaping comes before joining, because offsets count the description's own bytes and
        // not the escaped ones.
        ASSERT_TRUE(gdb::unescape(part.substr(1), bytes));
        xml += bytes;
        if (part[0] == 'l')
            break;
        ASSERT_EQ(part[0], 'm');
    }
    EXPECT_EQ(xml, Session::target_xml());
    for (const char *name : {"\"r12\"", "\"sp\"", "\"lr\"", "\"pc\"", "\"xpsr\"", "\"msp\"",
                             "\"psp\"", "\"primask\"", "org.gnu.gdb.arm.m-profile"})
        EXPECT_NE(xml.find(name), std::string::npos) << name;
    EXPECT_EQ(s.handle("qXfer:features:read:other.xml:0,10").payload, "");

    std::string text;
    // Monitor commands and their output both travel as hex text. The target answers "time"; a
    // command it does not know yields a text that mentions reset.
    ASSERT_TRUE(gdb::from_hex(s.handle("qRcmd," + gdb::to_hex("time")).payload, text));
    EXPECT_EQ(text, "board time 1.500000000 s\n");
    ASSERT_TRUE(gdb::from_hex(s.handle("qRcmd," + gdb::to_hex("frobnicate")).payload, text));
    EXPECT_NE(text.find("reset"), std::string::npos);
    const Session::Reply reset = s.handle("qRcmd," + gdb::to_hex("reset"));
    EXPECT_EQ(reset.action, Action::Reset);
    // No reply goes out yet, because the reset has still to be carried out by the caller.
    EXPECT_FALSE(reset.send);

    Session::Reply r = s.handle("c");
    EXPECT_EQ(r.action, Action::Continue);
    // A resume command has no immediate reply; the next stop reply answers it.
    EXPECT_FALSE(r.send);
    // An address after 's' is where to resume, so it is written to pc before the step.
    r = s.handle("s8000123");
    EXPECT_EQ(r.action, Action::Step);
    EXPECT_EQ(t.regs[gdb::kPc], 0x8000123u);
    EXPECT_EQ(s.handle("D").action, Action::Detach);
    EXPECT_EQ(s.handle("k").action, Action::Kill);
    EXPECT_EQ(s.handle("vMustReplyEmpty").payload, "");
    // "1" says the debugger attached to something already running, so GDB detaches instead of
    // killing when it quits.
    EXPECT_EQ(s.handle("qAttached").payload, "1");
}

// The number after T is a signal in hex: 05 for a trap, 02 for an interrupt, 0b for a fault. A
// fault's text goes ahead as a console packet with a newline added, and '?' repeats only the last
// packet, not that text.
TEST(GdbSession, StopReplies) {
    FakeTarget t;
    Session s(t);
    Stop trap;
    Stop watch;
    watch.watch = Watch::Write;
    watch.watch_address = 0x20000104;
    Stop rwatch = watch;
    rwatch.watch = Watch::Read;
    Stop awatch = watch;
    awatch.watch = Watch::Access;
    Stop interrupt;
    interrupt.kind = Stop::Kind::Interrupt;
    Stop fault;
    fault.kind = Stop::Kind::Fault;
    fault.text = "HardFault";
    Stop exited;
    exited.kind = Stop::Kind::Exited;
    exited.status = 3;
    struct Case {
        Stop stop;
        std::vector<std::string> packets;
    } cases[] = {
        {trap, {"T05"}},
        {watch, {"T05watch:20000104;"}},
        {rwatch, {"T05rwatch:20000104;"}},
        {awatch, {"T05awatch:20000104;"}},
        {interrupt, {"T02"}},
        {fault, {"O" + gdb::to_hex("HardFault\n"), "T0b"}},
        {exited, {"W03"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(s.stop_reply(c.stop), c.packets) << c.packets.back();
        EXPECT_EQ(s.handle("?").payload, c.packets.back()); // '?' repeats the last stop
    }
}

// A debugger on the other end of a socket pair: everything it sends is written before the
// connection serves it, so no thread is needed.
class GdbConnection : public ::testing::Test {
  protected:
    // The second descriptor is handed to the connection; the fixture closes only the debugger's
    // end.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        debugger_ = fds[0];
        conn_ = std::make_unique<gdb::Connection>(fds[1]);
    }
    void TearDown() override { ::close(debugger_); }
    // Void because the ASSERT macros return from the function they are used in.
    void send(const std::string &bytes) {
        ASSERT_EQ(::write(debugger_, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Takes only what is already waiting, so a missing reply gives an empty string instead of a
    // hang.
    std::string received() {
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::recv(debugger_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }
    FakeTarget target_;
    std::unique_ptr<gdb::Connection> conn_;
    int debugger_ = -1;
};

TEST_F(GdbConnection, AttachStepInterruptAndDetach) {
    // At the hold at reset nothing is sent until asked; a bad checksum is refused with '-'.
    send(gdb::frame("?") + "$g#00" + gdb::frame("s"));
    EXPECT_EQ(conn_->halted(target_, Stop{}), Action::Step);
    // All three packets were waiting together, so their acknowledgements precede the reply to '?'.
    // The step itself gets none until the core stops again.
    EXPECT_EQ(received(), "+-+" + gdb::frame("T05"));

    // The step's stop is reported at once; Ctrl-C while running is seen without blocking.
    send(gdb::frame("c"));
    EXPECT_EQ(conn_->halted(target_, Stop{}), Action::Continue);
    EXPECT_EQ(received(), gdb::frame("T05") + "+");
    EXPECT_FALSE(conn_->interrupted());
    send("\x03");
    // The interrupt is consumed by the call that reports it, so the next call returns false.
    EXPECT_TRUE(conn_->interrupted());
    EXPECT_FALSE(conn_->interrupted());

    Stop interrupt;
    interrupt.kind = Stop::Kind::Interrupt;
    send("-" + gdb::frame("QStartNoAckMode") + gdb::frame("D"));
    EXPECT_EQ(conn_->halted(target_, interrupt), Action::Detach);
    // '-' asks for the stop reply again; after no-ack mode nothing is acknowledged.
    EXPECT_EQ(received(),
              gdb::frame("T02") + gdb::frame("T02") + "++" + gdb::frame("OK") + gdb::frame("OK"));
    EXPECT_FALSE(conn_->open());
}

// The reset command is answered across two calls: the first returns Reset after only acknowledging
// it, and the second, made once the board is halted again, sends the delayed reply.
TEST_F(GdbConnection, ResetRepliesOnceTheBoardIsBackAtReset) {
    send(gdb::frame("qRcmd," + gdb::to_hex("reset")));
    EXPECT_EQ(conn_->halted(target_, Stop{}), Action::Reset);
    EXPECT_EQ(received(), "+");
    send(gdb::frame("k"));
    EXPECT_EQ(conn_->halted(target_, Stop{}), Action::Kill);
    const std::string r = received();
    // The delayed reply must come first, ahead of the '+' for the kill packet.
    EXPECT_EQ(r.rfind("$", 0), 0u);
    EXPECT_NE(r.find("+"), std::string::npos);
    EXPECT_EQ(r.find(gdb::frame("T05")), std::string::npos); // the reply, not a stop
}

// The reader alone recovers from an overlong packet at the next '$', but the connection gives up
// on the debugger and closes.
TEST_F(GdbConnection, APacketWithoutItsEndDropsTheDebugger) {
    send("$" + std::string(gdb::kPacketSize + 1, 'm'));
    EXPECT_EQ(conn_->halted(target_, Stop{}), Action::Detach);
    EXPECT_FALSE(conn_->open());
}

// Shutting down only the write side gives the connection an end of input while the descriptor
// stays valid for TearDown.
TEST_F(GdbConnection, HangUpIsADetach) {
    ::shutdown(debugger_, SHUT_WR);
    EXPECT_EQ(conn_->halted(target_, Stop{}), Action::Detach);
    EXPECT_TRUE(conn_->interrupted()); // a running core stops serving a gone debugger
}

// Ports outside 1 to 65535 are refused by throwing. Starting from the process id makes parallel
// runs likely to try different ports, and 50 tries from at most 49999 stay within range.
TEST(GdbListener, RefusesBadPortsAndPortsInUse) {
    EXPECT_THROW(gdb::Listener(0), std::runtime_error);
    EXPECT_THROW(gdb::Listener(65536), std::runtime_error);
    // Find a free port, then ask for it a second time.
    for (int port = 40000 + getpid() % 10000, tries = 0; tries < 50; ++port, ++tries) {
        try {
            // Must stay alive while the second listener is tried, since it holds the port. If this
            // one throws, the port is taken and the loop moves on; the second one's exception is
            // caught by EXPECT_THROW and does not reach the handler.
            gdb::Listener first(port);
            EXPECT_THROW(gdb::Listener second(port), std::runtime_error);
            return;
        } catch (const std::runtime_error &) {
        }
    }
    FAIL() << "no free port found";
}

} // namespace
