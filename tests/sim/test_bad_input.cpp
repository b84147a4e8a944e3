// Bad input to rtdprobe-sim: every row must end the run before it starts, with exit status 2,
// a message naming the problem, nothing on stdout and no output file written.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Row {
    std::string args;     // the file "$F" holds `file`
    std::string file;     // contents of a scenario or replay file, if the row needs one
    std::string fragment; // part of the message on stderr
};

const std::vector<Row> kRows = {
    // Options
    {"--seconds 0", "", "--seconds"},
    {"--seconds 2e7", "", "--seconds"},
    {"--seconds soon", "", "--seconds"},
    {"--temperature 900", "", "--temperature"},
    {"--noise -1", "", "--noise"},
    {"--fault melt", "", "unknown name"},
    {"--fault open@5-2", "", "the end must come after the start"},
    {"--input x", "", "TEXT@SECONDS"},
    {"--replay /nonexistent/results", "", "cannot be read"},
    {"--replay $F", "1 c824\n8 0001\n", "$F:2: mode must be 1 to 7"},
    {"--trace /nonexistent/dir/trace.txt", "", "--trace: cannot write"},
    {"--vcd /nonexistent/dir/pins.vcd", "", "--vcd: cannot write"},
    {"--pty --seconds -3", "", "--seconds"},
    {"--realtime --cycles 2000000", "", "--cycles"},
    {"--scenario /nonexistent/bench.scn", "", "scenario file '/nonexistent/bench.scn'"},
    // Scenario lines
    {"--scenario $F", "heat 5\n", "$F:1: a line starts with 'at', 'from' or '#'"},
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
    {"--scenario $F", "at 5 fault open@3 on\n", "$F:1: the fault's time goes after 'at'"},
    {"--scenario $F", "at 5 fault open\n", "$F:1: expected 'at SECONDS fault NAME on|off'"},
    {"--scenario $F", "at 5 type r\n", "$F:1: type needs its text in double quotes"},
    {"--scenario $F", "at 5 type \"abc\n", "$F:1: the text has no closing quote"},
    {"--scenario $F", "at 5 type \"a\" b\n", "$F:1: nothing may follow the closing quote"},
    {"--scenario $F", "at 5 type \"\\q\"\n", "$F:1: unknown escape \\q"},
    {"--scenario $F", "at 5 type \"\\x4\"\n", "$F:1: \\x needs two hex digits"},
    {"--scenario $F", "at 5 type \"\"\n", "$F:1: no characters to type"},
};

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

TEST(SimBadInput, EveryRowIsRefusedBeforeTheRun) {
    char dir_template[] = "/tmp/rtdprobe-bad-input-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    for (size_t i = 0; i < kRows.size(); ++i) {
        const Row &row = kRows[i];
        const std::string file = dir + "/in" + std::to_string(i) + ".txt";
        const std::string out = dir + "/out.txt", err = dir + "/err.txt",
                          vcd = dir + "/untouched.vcd";
        std::ofstream(file, std::ios::binary) << row.file;
        std::string args = replace_all(row.args, "$F", file);
        // A good output file beside the bad input must not be created.
        if (row.args.find("--vcd") == std::string::npos)
            args += " --vcd " + vcd;
        std::string cmd = std::string(RTDPROBE_SIM) + " " + args + " >" + out + " 2>" + err;
        SCOPED_TRACE("rtdprobe-sim " + args + "\n" + row.file);
        int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(slurp(err).find(replace_all(row.fragment, "$F", file)), std::string::npos)
            << "stderr: " << slurp(err);
        EXPECT_EQ(slurp(out), "");
        EXPECT_FALSE(exists(vcd));
        std::remove(vcd.c_str());
    }
    std::filesystem::remove_all(dir);
}

} // namespace
