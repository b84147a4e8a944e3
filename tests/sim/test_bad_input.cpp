// Bad input to rtdprobe-sim and rtdprobe-emu: every row must end the run before it starts, with
// its exit status (2 unless the row says otherwise), a message naming the problem, nothing on
// stdout, no output file created or truncated, and the input file untouched.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "profile.h"

namespace {

// The value marks a row with the tools it applies to, and also tells refuse_every_row which rows
// to drop: each test passes the other tool's value. Rows marked kBoth run for both tools because
// neither test passes kBoth.
enum Tools { kBoth, kSimOnly, kEmuOnly };

// Rows are filled by position, so reordering the fields would silently shift strings from one
// meaning to another. The last three have defaults; a row that needs `pipe` must therefore spell
// out `tools` and `status` as well. "$P" in `args` or `fragment` stands for a port in use.
struct Row {
    std::string args;     // the file "$F" holds `file`; "$D" is a directory
    std::string file;     // contents of a scenario or replay file, if the row needs one
    std::string fragment; // part of the message on stderr
    Tools tools = kBoth;
    int status = 2;
    // It is pasted in front of the program as it stands, so the text must bring its own '|' at the
    // end, as in "yes '#' |".
    std::string pipe = ""; // a command whose output is the tool's stdin
};

// The run's end of one cycle as the programs name it, and a mode number past the firmware's last,
// from the tools' profile.
std::string about_one_cycle() {
    // "%g" prints at most six significant digits, so the text stays well under 32 bytes; snprintf
    // would cut it short rather than overrun. The wording must match the programs' own message
    // character for character.
    char text[32];
    std::snprintf(text, sizeof text, "about %g s", profile::cycle_seconds());
    return text;
}
// Joins the mode names with ", " in the profile's order, since the row for an unknown channel
// expects exactly this list between parentheses in the message.
std::string channel_names() {
    std::string names;
    for (const profile::Mode &m : profile::modes())
        names += (names.empty() ? "" : ", ") + std::string(m.name);
    return names;
}
// Takes the maximum rather than the last entry, so the modes need not be sorted: numbers 1, 3, 2
// would give 4. The search starts from 0, so the result is at least 1.
int past_the_last_mode() {
    int last = 0;
    for (const profile::Mode &m : profile::modes())
        last = m.number > last ? m.number : last;
    return last + 1;
}

// More than the 16 MiB any input file may hold, in short lines.
const std::string kHugeFile((16u << 20) + 2, '\n');

// The table is built before main, in order of definition within the file: kHugeFile has to stay
// above it, and the profile functions it calls must work that early. The arguments pass through a
// shell, so the single quotes are the shell's and the doubled backslashes are C++'s: "--input
// 'ab\\@1'" reaches the tool as ab\@1. A row's index names its input file, so rows can be added or
// moved freely.
const std::vector<Row> kRows = {
    // Options
    {"--seconds 0", "", "--seconds"},
    // A misspelt option: the closest one's name, and where the options are listed.
    {"--cycle 3", "", "unknown option '--cycle'; did you mean '--cycles'? ("},
    {"--tempreature=30", "", "unknown option '--tempreature'; did you mean '--temperature'?"},
    // A word that begins an option's name means that one, however far the others are.
    {"--temp 80", "", "unknown option '--temp'; did you mean '--temperature'?"},
    {"-c 2", "", "unknown option '-c'; did you mean '--cycles'?"},
    {"--seconds 1 --frobnicate", "", "unknown option '--frobnicate' ("},
    {"--cycles 1 extra", "", "--help lists the options"},
    {"--seconds 2e7", "", "--seconds"},
    {"--seconds soon", "", "--seconds"},
    {"--temperature 900", "", "--temperature"},
    {"--noise -1", "", "--noise"},
    {"--fault melt", "", "unknown name"},
    {"--fault opn", "",
     "supply-high, absent, spi-error, pll-no-lock, usart-no-ack, line-framing, "
     "line-noise, line-overrun; or spi-frame#N"},
    {"--fault open@5-2", "", "the end must come after the start"},
    // One chosen frame: an ordinal from 1, or two hex digits and a time
    {"--fault spi-frame", "", "expected spi-frame#N or spi-frame=HH[@SECONDS]"},
    {"--fault spi-frame#0", "", "expected spi-frame#N, N a frame number from 1"},
    {"--fault spi-frame#-3", "", "expected spi-frame#N, N a frame number from 1"},
    {"--fault spi-frame=6", "", "expected spi-frame=HH with two hex digits"},
    {"--fault spi-frame=zz@1", "", "expected spi-frame=HH with two hex digits"},
    {"--fault spi-frame=06@x", "", "is not a number of seconds"},
    {"--input x", "", "TEXT@SECONDS"},
    {"--replay /nonexistent/results", "", "cannot be read"},
    {"--replay $F", "1 c824\n" + std::to_string(past_the_last_mode()) + " 0001\n",
     "$F:2: mode must be " + profile::numbers_text()},
    {"--trace /nonexistent/dir/trace.txt", "", "--trace: cannot write"},
    {"--vcd /nonexistent/dir/pins.vcd", "", "--vcd: cannot write"},
    {"--pty --seconds -3", "", "--seconds", kSimOnly},
    {"--pty --timeout 0", "", "--timeout: '0' must be a number of seconds", kSimOnly},
    {"--realtime --cycles 2000000", "", "--cycles", kSimOnly},
    {"--speed 10", "", "--speed: sets the pace of a --realtime or --pty run", kSimOnly},
    {"--realtime --speed 0", "", "--speed: '0' must be a number from 0.01 to 10000", kSimOnly},
    {"--pty --speed fast", "", "--speed: 'fast' must be a number", kSimOnly},
    {"--scenario /nonexistent/bench.scn", "", "scenario file '/nonexistent/bench.scn'"},
    // Values out of range, empty or not decimal
    {"--seconds -1", "", "--seconds: '-1' must be a number of seconds"},
    {"--seconds 1e-12", "", "--seconds: '1e-12' must be a number of seconds, at least 1e-9"},
    {"--seconds 0x10", "", "--seconds: '0x10' must be a number"},
    {"--seconds inf", "", "--seconds: 'inf' must be a number"},
    {"--cycles 0", "", "--cycles: '0' must be a whole number from 1 to 1000000"},
    {"--cycles 0x10", "", "--cycles: '0x10' must be a whole number"},
    {"--cycles 2.5", "", "--cycles: '2.5' must be a whole number"},
    {"--seed -1", "", "--seed: '-1' must be a whole number from 0 to 18446744073709551615"},
    {"--seed 18446744073709551616", "", "--seed: '18446744073709551616' must be a whole number"},
    {"--temperature 1e400", "", "--temperature: '1e400' must be a number from -200 to 850"},
    {"--noise nan", "", "--noise: 'nan' must be a number from 0 to 1000"},
    {"--seconds ''", "", "--seconds: empty value"},
    {"--cycles ''", "", "--cycles: empty value"},
    {"--temperature ''", "", "--temperature: empty value"},
    {"--seed ''", "", "--seed: empty value"},
    {"--noise ''", "", "--noise: empty value"},
    {"--replay ''", "", "--replay: empty value"},
    {"--scenario ''", "", "--scenario: empty value"},
    {"--trace ''", "", "--trace: empty value"},
    {"--vcd ''", "", "--vcd: empty value"},
    {"--image ''", "", "--image: empty value", kEmuOnly},
    {"--fault ''", "", "fault '': unknown name"},
    {"--input ''", "", "input '': expected TEXT@SECONDS"},
    {"--input '\\x-1@1'", "", "input '\\x-1@1': \\x needs two hex digits"},
    {"--input '\\x+1@1'", "", "input '\\x+1@1': \\x needs two hex digits"},
    {"--input '\\x 1@1'", "", "input '\\x 1@1': \\x needs two hex digits"},
    {"--input '\\q@1'", "", "unknown escape \\q"},
    {"--input 'ab\\@1'", "", "a lone backslash at the end"},
    // Windows of one fault that overlap, as options and with a scenario
    {"--fault open@2-10 --fault open@5-15", "", "fault open@5-15 overlaps open@2-10"},
    {"--fault open@2 --fault open@5-8", "", "fault open@5-8 overlaps open@2"},
    {"--fault absent@5-8 --fault absent@3-6", "", "fault absent@5-8 overlaps absent@3-6"},
    {"--fault spi-error@2 --fault spi-error@2", "", "fault spi-error@2 overlaps spi-error@2"},
    {"--fault supply-low@2-10 --scenario $F", "at 5 fault supply-low on\n",
     "fault supply-low@5 overlaps supply-low@2-10"},
    // Input files that are no such thing: directories, endless devices, huge files
    {"--replay $D", "", "replay file '$D': is a directory"},
    {"--scenario $D", "", "scenario file '$D': is a directory"},
    {"--replay /dev/zero", "", "/dev/zero:1: line longer than 4096 characters"},
    {"--scenario /dev/zero", "", "/dev/zero:1: line longer than 4096 characters"},
    {"--scenario $F", "at 1 type \"" + std::string(5000, 'x') + "\"\n",
     "$F:1: line longer than 4096 characters"},
    {"--replay $F", kHugeFile, "replay file '$F': is larger than 16 MiB"},
    {"--scenario /dev/stdin", "", "scenario file '/dev/stdin': is larger than 16 MiB", kBoth, 2,
     "yes '#' |"},
    // Output files that cannot be written, or would overwrite an input
    {"--trace $D", "", "--trace: cannot write '$D': is a directory"},
    {"--vcd /nonexistent/x.vcd", "", "--vcd: cannot write '/nonexistent/x.vcd'"},
    {"--trace $F --vcd $F", "", "--vcd: '$F' is also the --trace file"},
    {"--scenario $F --vcd $F", "at 1 temperature 30\n", "--vcd: '$F' is the --scenario file"},
    {"--replay $F --trace $F", "1 c824\n", "--trace: '$F' is the --replay file"},
    // The emulator's image
    {"--image $D", "", "--image '$D': is a directory", kEmuOnly},
    {"--image /dev/zero", "", "--image '/dev/zero': is not a regular file", kEmuOnly},
    {"--image $F", kHugeFile, "--image '$F': is larger than 16 MiB", kEmuOnly},
    {"--image $F --vcd $F", "", "--vcd: '$F' is the --image file", kEmuOnly},
    {"--image $F", "not an image\n", "$F: not an ELF file", kEmuOnly, 6},
    {"--image /nonexistent/rtdprobe.elf", "", "/nonexistent/rtdprobe.elf: cannot open", kEmuOnly,
     6},
    // The debugger's port ($P is one in use)
    {"--gdb 0", "", "--gdb: '0' must be a TCP port from 1 to 65535", kEmuOnly},
    {"--gdb 65536", "", "--gdb: '65536' must be a TCP port", kEmuOnly},
    {"--gdb http", "", "--gdb: 'http' must be a TCP port", kEmuOnly},
    {"--gdb ''", "", "--gdb: '' must be a TCP port", kEmuOnly},
    {"--gdb $P", "", "--gdb: cannot listen on localhost port $P", kEmuOnly},
    // Scenario lines
    {"--scenario $F", "heat 5\n", "$F:1: a line starts with 'at', 'from', 'expect' or '#'"},
    {"--scenario $F", "# ok\nat 5 temperature 900\n", "$F:2: temperature 900 is out of range"},
    {"--scenario $F", "at 5 supply 5\n", "$F:1: supply 5 is out of range"},
    {"--scenario $F", "at 5 die -60\n", "$F:1: die -60 is out of range"},
    {"--scenario $F", "at 5 temperature warm\n", "$F:1: temperature 'warm' is not a number"},
    {"--scenario $F", "at 5 temperature nan\n", "$F:1: temperature 'nan' is not a number"},
    {"--scenario $F", "at -1 temperature 20\n", "$F:1: time '-1' must be 0 to 1e7 seconds"},
    {"--scenario $F", "at 2e7 temperature 20\n", "$F:1: time '2e7' must be 0 to 1e7 seconds"},
    {"--scenario $F", "at 5 pressure 2\n", "$F:1: unknown quantity 'pressure'"},
    {"--scenario $F", "at 5 temperature\n", "$F:1: expected 'at SECONDS temperature VALUE'"},
    {"--scenario $F", "at 5\n", "$F:1: expected 'at SECONDS WHAT ...'"},
    {"--scenario $F", "at 5 temperature 20 30\n", "$F:1: expected 'at SECONDS temperature VALUE'"},
    {"--scenario $F", "from 10 to 5 ramp temperature 0 10\n", "$F:1: the ramp must end after"},
    {"--scenario $F", "from 0 to 10 ramp temperature 0\n", "$F:1: expected 'from SECONDS to"},
    {"--scenario $F", "from 0 to 10 ramp temperature 0 1000\n", "$F:1: temperature 1000 is out"},
    {"--scenario $F", "from 0 to 10 ramp temperature 0 10\nat 5 temperature 3\n",
     "$F:2: temperature is already set at that time by line 1"},
    {"--scenario $F", "from 0 to 10 ramp supply 3 3.3\nfrom 9 to 20 ramp supply 3.3 3\n",
     "$F:2: supply is already set at that time by line 1"},
    {"--scenario $F", "at 4 die 30\nat 4 die 40\n", "$F:2: die is already set at that time"},
    {"--scenario $F", "at 5 fault open off\n", "$F:1: fault open is already off then"},
    {"--scenario $F", "at 5 fault open on\nat 9 fault open on\n",
     "$F:2: fault open is already on then"},
    {"--scenario $F", "at 5 fault open on\nat 5 fault open off\n",
     "$F:2: fault open must be on for some time"},
    {"--scenario $F", "at 5 fault melt on\n", "$F:1: unknown fault 'melt'"},
    {"--scenario $F", "at 5 fault spi-frame#3 on\n",
     "$F:1: a chosen frame fails by the option --fault, not in a scenario"},
    {"--scenario $F", "at 5 fault open@3 on\n", "$F:1: the fault's time goes after 'at'"},
    {"--scenario $F", "at 5 fault open\n", "$F:1: expected 'at SECONDS fault NAME on|off'"},
    {"--scenario $F", "at 5 type r\n", "$F:1: type needs its text in double quotes"},
    {"--scenario $F", "at 5 type \"abc\n", "$F:1: the text has no closing quote"},
    {"--scenario $F", "at 5 type \"a\" b\n", "$F:1: nothing may follow the closing quote"},
    {"--scenario $F", "at 5 type \"\\q\"\n", "$F:1: unknown escape \\q"},
    {"--scenario $F", "at 5 type \"\\x4\"\n", "$F:1: \\x needs two hex digits"},
    {"--scenario $F", "at 5 type \"\"\n", "$F:1: no characters to type"},
    // Expectations: malformed, or judged after the run's end
    {"--scenario $F", "expect by 5\n", "$F:1: expected 'expect by SECONDS serial \"TEXT\"'"},
    {"--scenario $F", "expect by 5 serial POWER\n", "$F:1: serial needs its text in double quotes"},
    {"--scenario $F", "expect by 5 serial \"\"\n", "$F:1: no text to expect"},
    {"--scenario $F", "expect by 5 serial \"a\\q\"\n", "$F:1: unknown escape \\q"},
    {"--scenario $F", "expect by soon serial \"a\"\n", "$F:1: time 'soon' is not a number"},
    {"--scenario $F", "expect at 5 led blue on\n",
     "$F:1: expected 'expect at SECONDS led green|red on|off'"},
    {"--scenario $F", "expect at 5 led red on please\n",
     "$F:1: expected 'expect at SECONDS led green|red on|off'"},
    {"--scenario $F", "expect from 5 to 2 report pt100 0 1\n",
     "$F:1: the span must end after it starts"},
    {"--scenario $F", "expect from 0 to 2 report pt1000 0 1\n",
     "$F:1: unknown channel 'pt1000' (" + channel_names() + ")"},
    {"--scenario $F", "expect from 0 to 2 report pt100 30 20\n",
     "$F:1: the minimum 30 is above the maximum 20"},
    {"--scenario $F", "expect from 0 to 2 report pt100 20\n",
     "$F:1: expected 'expect from SECONDS to SECONDS report CHANNEL MIN MAX'"},
    {"--scenario $F", "expect from 0 to 2 report pt100 0x10 20\n",
     "$F:1: minimum '0x10' is not a number"},
    {"--scenario $F", "expect from 0 to 2 verdict pt100 fine\n", "$F:1: unknown verdict 'fine'"},
    {"--scenario $F", "expect from 0 to 2 glow\n", "$F:1: unknown expectation 'glow'"},
    {"--scenario $F", "expect from 0 to 2 serial \"x\"\n", "$F:1: a span expects no serial text"},
    {"--scenario $F", "expect from 0 to 2 no \"x\"\n",
     "$F:1: expected 'expect from SECONDS to SECONDS no serial \"TEXT\"'"},
    {"--scenario $F", "expect from 0 to 30 no serial \"x\"\n",
     "$F:1: the expectation runs to 30 s, after the run's end (" + about_one_cycle() + ")"},
    {"--scenario $F --seconds 5", "expect at 6 led red off\n",
     "$F:1: the expectation runs to 6 s, after the run's end (5 s)"},
    {"--timeout 5", "", "--timeout: needs --expect-text or --fail-text"},
    {"--timeout 0 --expect-text x", "", "--timeout: '0' must be a number of seconds"},
    {"--timeout 5 --seconds 3 --expect-text x", "", "--seconds excludes --timeout"},
    {"--expect-text 'a\\q'", "", "--expect-text: 'a\\q': unknown escape"},
    {"--fail-text ''", "", "--fail-text: empty value"},
    {"--junit /nonexistent/dir/r.xml --expect-text x", "", "--junit: cannot write"},
    {"--junit $F --scenario $F", "expect by 1 serial \"x\"\n",
     "--junit: '$F' is the --scenario file"},
};

// Replaces each occurrence from left to right. `from` must not be empty: an empty string is found
// at every position, and the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not expanded again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Reads the bytes unchanged, line ends included. A file that cannot be opened gives an empty
// string, the same as an empty file, so a check against "" does not prove that the file is there.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// F_OK asks for presence alone, not for the right to read or write.
bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// A localhost port held open for the rows that need one in use.
class BusyPort {
  public:
    // Binds to port 0 so that the kernel picks a free port, then asks which one it was. If any
    // step fails, port_ stays 0 and the "--gdb $P" row fails rather than passing by accident,
    // because port 0 is refused with a different message.
    BusyPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The braces zero the whole structure, and with it sin_port, which is what asks for a port
        // of the kernel's choosing.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname reads this as the size of the buffer before it writes the real length back,
        // so it must be set beforehand.
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    // Closing the socket gives the port back, so the object has to outlive every command that
    // relies on the port being taken.
    ~BusyPort() { ::close(fd_); }
    std::string port() const { return std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs `program` once for each row not marked `skip` and checks its exit status, messages and
// files. It returns void because the ASSERT macros leave the function with a plain return; a fatal
// failure therefore ends the table at that row, while an EXPECT failure lets the remaining rows
// run.
void refuse_every_row(const char *tool, const std::string &program, Tools skip) {
    // One port serves the whole table and is held until the function returns.
    const BusyPort busy;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, and `dir` may
    // be copied from it only afterwards.
    char dir_template[] = "/tmp/rtdprobe-bad-input-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string subdir = dir + "/a-directory";
    std::filesystem::create_directory(subdir);
    for (size_t i = 0; i < kRows.size(); ++i) {
        const Row &row = kRows[i];
        if (row.tools == skip)
            continue;
        // The index keeps the names apart: the row at index 3 reads in3.txt. The file is written
        // even when the row has no contents for it, and is then empty.
        const std::string file = dir + "/in" + std::to_string(i) + ".txt";
        const std::string out = dir + "/out.txt", err = dir + "/err.txt",
                          vcd = dir + "/untouched.vcd", kept = dir + "/kept.txt";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the tool starts.
        std::ofstream(file, std::ios::binary) << row.file;
        // Written afresh for each row, so that damage done in one row is not blamed on the next.
        std::ofstream(kept, std::ios::binary) << "keep\n";
        // The order of the three replacements does not matter, as neither the generated paths nor
        // the port number contain a "$".
        std::string args = replace_all(replace_all(replace_all(row.args, "$F", file), "$D", subdir),
                                       "$P", busy.port());
        // A good output file beside the bad input must be neither created nor truncated.
        if (row.args.find("--vcd") == std::string::npos)
            args += " --vcd " + vcd;
        // A row with its own --trace or --vcd keeps it, since the row is about that option. The
        // matching check on `kept` or `vcd` below then holds trivially.
        if (row.args.find("--trace") == std::string::npos)
            args += " --trace " + kept;
        // The shell reports the status of the last command in a pipeline, so with a `pipe` in
        // front the status is still the tool's, and the redirections apply to the tool as well.
        std::string cmd = row.pipe + " " + program + " " + args + " >" + out + " 2>" + err;
        // The contents are cut to 200 characters because a failure prints this text, and one of
        // the input files is larger than 16 MiB.
        SCOPED_TRACE(std::string(tool) + " " + args + "\n" + row.file.substr(0, 200));
        int status = std::system(cmd.c_str());
        // WEXITSTATUS means something only after a normal exit, so this has to be settled before
        // the status is compared.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.status);
        // The expected text gets the same replacements as the arguments, so "$F:2: ..." becomes
        // the real path of this row's file followed by ":2: ...".
        const std::string fragment = replace_all(
            replace_all(replace_all(row.fragment, "$F", file), "$D", subdir), "$P", busy.port());
        // The fragment may stand anywhere in stderr, so the program's name in front and any hint
        // behind it are left open.
        EXPECT_NE(slurp(err).find(fragment), std::string::npos) << "stderr: " << slurp(err);
        EXPECT_EQ(slurp(out), "");
        // This path did not exist before the run, so finding it now means the tool opened its
        // output before it had checked all its input.
        EXPECT_FALSE(exists(vcd));
        EXPECT_EQ(slurp(kept), "keep\n");
        // Compared inside EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print
        // megabytes of file.
        EXPECT_TRUE(slurp(file) == row.file) << "the input file was changed";
        // Removed even though it should not be there: a file left by one failing row would make
        // the following rows fail too.
        std::remove(vcd.c_str());
        std::remove(file.c_str());
    }
    std::filesystem::remove_all(dir);
}

// Leaves out the rows about the image and the debugger's port, which are marked for the emulator.
TEST(SimBadInput, EveryRowIsRefusedBeforeTheRun) {
    refuse_every_row("rtdprobe-sim", RTDPROBE_SIM, kEmuOnly);
}

// Leaves out the rows about --pty, --realtime and --speed, which are marked for the simulator.
TEST(EmuBadInput, EveryRowIsRefusedBeforeTheRun) {
    refuse_every_row("rtdprobe-emu", RTDPROBE_EMU, kSimOnly);
}

// The serial bytes of a run of rtdprobe-sim with `args`.
std::string run_sim(const std::string &args) {
    // The counter separates the runs within one process and the process id separates test
    // processes running side by side, so no two of them share an output file.
    static int runs = 0;
    const std::string out = testing::TempDir() + "rtdprobe-run-" + std::to_string(getpid()) + "-" +
                            std::to_string(++runs) + ".txt";
    const std::string cmd = std::string(RTDPROBE_SIM) + " " + args + " >" + out;
    // An ASSERT cannot be used in a function that returns a value. After a failure the caller
    // still gets whatever was written. Stderr is not redirected, so the tool's message appears in
    // the test's own output.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << args;
    const std::string bytes = slurp(out);
    std::remove(out.c_str());
    return bytes;
}

// Whole numbers are decimal whatever their leading zeros: a user's "010" is ten.
TEST(SimOptions, LeadingZerosAreDecimal) {
    // The comparisons need a run to repeat byte for byte when its seed, noise and length are the
    // same.
    const std::string ten = run_sim("--cycles 10 --seed 7 --noise 2");
    // Read as octal, "010" would be 8 and the output would differ. "007" is 7 in either base, so
    // it shows only that leading zeros are accepted in a seed.
    EXPECT_EQ(run_sim("--cycles 010 --seed 007 --noise 2"), ten);
    // Guards the line above: if runs of 8 and of 10 cycles gave the same bytes, an octal reading
    // would go unnoticed.
    EXPECT_NE(run_sim("--cycles 8 --seed 7 --noise 2"), ten);
    // 8 is not an octal digit, so an octal reading of "08" would stop after the zero or be
    // refused.
    EXPECT_EQ(run_sim("--cycles 08 --seed 7 --noise 2"), run_sim("--cycles 8 --seed 7 --noise 2"));
}

// A port that nothing opens: the wait is said once on stderr, and given up after --timeout.
TEST(SimOptions, PtyWaitGivesUpAfterItsTimeout) {
    const std::string err = testing::TempDir() + "rtdprobe-pty-wait-" + std::to_string(getpid());
    // --seconds is the length of the run and --timeout the wait for a program to open the port.
    // Nothing opens it here, so the run itself does not begin.
    const std::string cmd =
        std::string(RTDPROBE_SIM) + " --pty --seconds 1 --timeout 0.3 >/dev/null 2>" + err;
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // Giving up the wait ends with status 1, apart from the 2 that the table above expects for
    // most bad input.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = slurp(err);
    std::remove(err.c_str());
    EXPECT_NE(text.find("the board powers on when a program opens it: waiting for one"),
              std::string::npos)
        << text;
    // Counts every "waiting" in stderr, so the message given on timeout must not use that word
    // either.
    size_t said = 0;
    for (size_t at = text.find("waiting"); at != std::string::npos;
         at = text.find("waiting", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << text;
    // The number after /dev/pts/ depends on what else is open on the machine, so the match stops
    // before it.
    EXPECT_NE(text.find("no program opened /dev/pts/"), std::string::npos) << text;
}

// A named pipe for --replay or --scenario: one nobody writes to is refused after a short
// wait instead of holding the open for ever; one a program writes to is read.
TEST(SimOptions, ASilentNamedPipeIsRefused) {
    const std::string dir = testing::TempDir() + "rtdprobe-fifo-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/in", err = dir + "/err";
    // mkfifo fails when the name already exists, so a leftover pipe or file stops the test here
    // instead of being used.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The four at once: each waits its two seconds.
    struct Case {
        std::string program, what, err;
    };
    std::vector<Case> cases;
    std::string all;
    for (const char *program : {RTDPROBE_SIM, RTDPROBE_EMU})
        for (const char *what : {"replay", "scenario"}) {
            // The size is taken before the new entry is added, so the message files are err0 to
            // err3.
            cases.push_back({program, what, dir + "/err" + std::to_string(cases.size())});
            // Each subshell first writes the tool's stderr to its own file and then appends the
            // exit status as a last line. "timeout 20" ends a tool that hangs on the open; its
            // status of 124 then appears in place of the 2.
            all += "(timeout 20 " + cases.back().program + " --" + what + " " + fifo +
                   " >/dev/null 2>" + cases.back().err + "; echo $? >>" + cases.back().err + ") & ";
        }
    // A plain "wait" returns 0 whatever the background jobs returned, so this shows only that the
    // shell ran. The results of the four tools are read from their files below.
    ASSERT_EQ(std::system((all + "wait").c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program + " --" + c.what);
        // The whole file is compared: the single message, then the "2" that echo added. Any
        // further output from the tool would fail the test.
        EXPECT_EQ(slurp(c.err),
                  std::filesystem::path(c.program).filename().string() + ": " + c.what + " file '" +
                      fifo + "': sent nothing for 2 s (a named pipe without a writer?)\n2\n");
    }
    // Opening a named pipe for writing blocks until someone reads it, so printf has to run in the
    // background; in the foreground it would block for good and the tool would never start.
    const std::string cmd = "(printf '1 c824\\n' >" + fifo + " &); " + RTDPROBE_SIM +
                            " --seconds 1 --replay " + fifo + " >/dev/null 2>" + err;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(err);
    std::filesystem::remove_all(dir);
}

// Windows of one fault that touch make one window whatever order they are given in: the end of
// one and the start of the next fall on one instant, and the sensor stays open across it.
TEST(SimOptions, TouchingFaultWindowsInAnyOrder) {
    // The one-window run is the reference that both split forms must match byte for byte.
    const std::string joined = run_sim("--seconds 12 --fault open@2-8");
    // Shows that the fault changes the output at all; without this, the two comparisons below
    // would also hold if --fault did nothing.
    EXPECT_NE(joined, run_sim("--seconds 12"));
    // Both windows contain the instant 5 s only as a border, which does not count as an overlap;
    // open@2-10 with open@5-15 is refused in the table above.
    EXPECT_EQ(run_sim("--seconds 12 --fault open@2-5 --fault open@5-8"), joined);
    EXPECT_EQ(run_sim("--seconds 12 --fault open@5-8 --fault open@2-5"), joined);
}

// A fault window or typed input timed after the run's end is named in a warning on stderr, and
// the run goes on exactly as without it. One of the same at the last instant before the end
// raises no warning. Both engines share the check.
TEST(RunOptions, FaultsAndInputAfterTheEndAreWarnedOf) {
    struct Case {
        std::string late;     // options added to "--seconds 3" or to "--cycles 1"
        std::string warnings; // stderr after the program's name and "warning: "
    };
    const std::string ends3 = ", after the run's end (3 s): it never ";
    // The end of a run given in cycles is worded with "about", while a run given in seconds names
    // its exact end.
    const std::string ends1 = ", after the run's end (" + about_one_cycle() + "): it never ";
    // A start exactly at the end is already late: open@3 in a 3 s run is warned of, and 2.999 is
    // not. The --cycles rows need one cycle to end after 26 s and no later than 30 s, so a profile
    // with another cycle length needs other times here. Every line in `warnings` must end in a
    // newline.
    const std::vector<std::pair<std::string, Case>> cases = {
        {"--seconds 3",
         {"--fault open@3", "the fault open starts at 3 s" + ends3 + "takes effect\n"}},
        {"--seconds 3", {"--input r@3.5", "the input 'r' is typed at 3.5 s" + ends3 + "arrives\n"}},
        {"--seconds 3", {"--fault supply-low@2.999 --input s@2.999", ""}},
        {"--cycles 1",
         {"--fault short@40-50 --input x@30",
          "the fault short starts at 40 s" + ends1 + "takes effect\n" +
              "the input 'x' is typed at 30 s" + ends1 + "arrives\n"}},
        {"--cycles 1", {"--fault open@26", ""}},
    };
    const std::string dir = testing::TempDir() + "rtdprobe-late-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    // The emulator needs the firmware image. Without it those runs are left out, and the test can
    // pass on the simulator alone.
    const bool image = exists(RTDPROBE_IMAGE);
    for (const auto &[length, c] : cases) {
        // The first of each pair is the name the program puts before its warnings, the second the
        // command to run. RTDPROBE_IMAGE must be a string literal, as it is joined to the text
        // before it.
        for (const auto &[tool, program] :
             {std::pair{"rtdprobe-sim", std::string(RTDPROBE_SIM)},
              std::pair{"rtdprobe-emu", std::string(RTDPROBE_EMU) + " --image " RTDPROBE_IMAGE}}) {
            if (!image && std::string(tool) == "rtdprobe-emu")
                continue;
            SCOPED_TRACE(std::string(tool) + " " + length + " " + c.late);
            const std::string out = dir + "/out.txt", err = dir + "/err.txt",
                              plain = dir + "/plain.txt";
            ASSERT_EQ(
                std::system(
                    (program + " " + length + " " + c.late + " >" + out + " 2>" + err).c_str()),
                0);
            // Puts the tool's name and "warning: " before each line, so the two lines of the
            // short@40-50 case become two full warnings. `end` lies one past the newline, which
            // keeps the newline in the copied part. For a line without one, find returns npos,
            // `end` wraps to 0 and the loop would start over without end.
            std::string want;
            for (size_t at = 0; at < c.warnings.size();) {
                const size_t end = c.warnings.find('\n', at) + 1;
                want += std::string(tool) + ": warning: " + c.warnings.substr(at, end - at);
                at = end;
            }
            // The whole of stderr must match, so a case with no warnings also requires the tool to
            // stay silent.
            EXPECT_EQ(slurp(err), want);
            // Options that are not late may act within the run, so its output need not equal that
            // of the plain run.
            if (want.empty())
                continue;
            // The same length without the late options; its stderr is not examined.
            ASSERT_EQ(std::system((program + " " + length + " >" + plain + " 2>/dev/null").c_str()),
                      0);
            EXPECT_TRUE(slurp(out) == slurp(plain)) << "the late options changed the run";
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
