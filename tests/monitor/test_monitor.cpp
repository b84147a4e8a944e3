// rtdprobe-monitor as a user runs it, on the simulator's output: the acceptance check of a
// healthy board and of each fault, the records against the simulator's own bytes, line noise
// and cut lines, restarts that append, the plot, and bad use.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "profile.h"
#include "report.h"

namespace {

// Board seconds as an option writes them.
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}
// When the firmware enters the mode at `place` of the first cycle, and a cycle's length, by
// the firmware's profile.
double entry_seconds(size_t place) {
    uint64_t ms = 0;
    for (size_t i = 0; i < place; ++i)
        ms += profile::kEntryWaitMs + profile::modes()[i].dwell_ms;
    return static_cast<double>(ms) / 1000.0;
}
const double kCycle = profile::cycle_seconds();
// Reports in one cycle of a healthy board: each mode's results a dwell, one in a report period.
unsigned reports_per_cycle() {
    unsigned n = 0;
    for (const profile::Mode &m : profile::modes())
        n += static_cast<unsigned>(m.results_per_dwell() / static_cast<uint64_t>(m.report_period));
    return n;
}

namespace fs = std::filesystem;

const std::string kSim = RTDPROBE_SIM;
const std::string kMonitor = RTDPROBE_MONITOR;

struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class Monitor : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("rtdprobe-monitor-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path path(const std::string &name) const { return dir_ / name; }

    // Runs a shell command line; stdout and stderr are kept.
    Result sh(const std::string &command) const {
        const fs::path out = path("stdout"), err = path("stderr");
        const std::string full = command + " >" + out.string() + " 2>" + err.string();
        int status = std::system(full.c_str());
        Result r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    // The simulator's serial bytes for `args`, in a file.
    fs::path sim(const std::string &args, const std::string &name) const {
        const fs::path f = path(name);
        const std::string cmd = kSim + " " + args + " >" + f.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return f;
    }

    fs::path dir_;
};

// Lines as the monitor splits them: between line feeds and carriage returns, none empty.
std::vector<std::string> board_lines(const std::string &bytes) {
    std::vector<std::string> out;
    report::LineSplitter s([&](std::string_view t, bool) { out.emplace_back(t); });
    s.feed(bytes);
    s.finish();
    return out;
}

// A string field of one JSON line, with the escapes the monitor writes undone.
std::string json_field(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    size_t at = line.find(key);
    if (at == std::string::npos)
        return "<missing>";
    at += key.size();
    if (line.compare(at, 4, "null") == 0)
        return "null";
    if (line[at] != '"') {
        size_t end = line.find_first_of(",}", at);
        return line.substr(at, end - at);
    }
    std::string out;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        const char e = line[++i];
        out += e == 't' ? '\t' : e;
    }
    return out;
}

// The monitor's text field shows bytes outside printable ASCII as \xHH and a backslash as \\.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

TEST_F(Monitor, HealthyBoardPassesTheCheck) {
    const fs::path run = sim("--cycles 2 --noise 2", "healthy.txt");
    Result r = sh(kMonitor + " --check --cycles 2 " + run.string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS: 2 whole cycles, every report in range\n");
    EXPECT_EQ(r.err, "");
    // Not on a terminal and not checking: nothing but errors.
    r = sh(kMonitor + " " + run.string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

// Each fault through a pipe, as `rtdprobe-sim ... | rtdprobe-monitor --check -`: its verdict
// in the records and the check's status and words.
TEST_F(Monitor, EachFaultGivesItsVerdictAndStatus) {
    const fs::path hot = path("hot.replay");
    {
        std::ofstream f(hot);
        for (int i = 0; i < 20; ++i)
            f << "5 3e80\n"; // converter temperature +125 degC
    }
    struct Case {
        std::string sim_args, check_args;
        int status;
        std::string out;
        std::string verdict; // in the records of the failing channel, "" for none
    };
    const std::vector<Case> cases = {
        {"--cycles 2 --fault open@5-15", "--cycles 2", 1,
         "FAIL cycle 1: pt100: open-or-short in 10 of 20 lines\n", "pt100 open-or-short"},
        {"--fault short", "", 1, "FAIL cycle 1: pt100: open-or-short in 20 of 20 lines\n",
         "pt100 open-or-short"},
        {"--fault supply-low", "", 1,
         "FAIL cycle 1: supply: out-of-range in 2 of 2 lines, first +2.9000 V\n",
         "supply out-of-range"},
        {"--fault supply-high", "", 1,
         "FAIL cycle 1: supply: out-of-range in 2 of 2 lines, first +3.6000 V\n",
         "supply out-of-range"},
        {"--replay " + hot.string(), "", 1,
         "FAIL cycle 1: converter-temperature: very-high in 2 of 2 lines, first +125.0000 dC\n",
         "converter-temperature very-high"},
        // A sample read of the AIN1 check fails, as its dwell begins.
        {"--cycles 2 --fault spi-error@" + seconds(entry_seconds(3)), "--cycles 2", 1,
         "FAIL cycle 1: spi-error: 1 failed sample reads\n", "null spi-error"},
        // The converter gone 3 s into the second cycle: the first passes, the second never
        // completes (its reports stop; on a live line the next header would close it, see the
        // pseudo-terminal test).
        {"--cycles 2 --fault absent@" + seconds(kCycle + 3.3), "", 0,
         "PASS: 1 whole cycle, every report in range\n", ""},
        {"--cycles 2 --fault absent@" + seconds(kCycle + 3.3), "--cycles 2", 3,
         "INCOMPLETE: 1 of 2 whole cycles before the end of the source\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sim_args + " / " + c.check_args);
        const fs::path jsonl = path("records.jsonl");
        fs::remove(jsonl);
        Result r = sh(kSim + " " + c.sim_args + " | " + kMonitor + " --check " + c.check_args +
                      " --jsonl " + jsonl.string() + " -");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.verdict.empty())
            continue;
        size_t found = 0;
        for (const std::string &line : lines_of(slurp(jsonl)))
            found += json_field(line, "channel") + " " + json_field(line, "verdict") == c.verdict;
        EXPECT_GT(found, 0u) << c.verdict;
    }
}

// Each record's board time follows from its place in the cycle: within 50 ms of the board's
// own clock over the first three cycles (the green LED lights as a report goes out) and within
// 2 s over forty, no cycle lost or counted twice (a report counter running on from the cycle
// before sends a PT100 report before its header); the same however often and whenever the
// recording is read, and counted from the start-up line.
TEST_F(Monitor, RecordsKeepTheBoardsTime) {
    const fs::path trace = path("trace.txt");
    const fs::path run = sim("--cycles 40 --trace " + trace.string(), "run.txt");
    std::vector<double> lit;
    {
        std::ifstream in(trace);
        double t = 0;
        std::string what, level;
        while (in >> t >> what >> level)
            if (what == "green" && level == "1")
                lit.push_back(t);
    }
    const fs::path jsonl = path("r.jsonl");
    ASSERT_EQ(sh(kMonitor + " --jsonl " + jsonl.string() + " " + run.string()).status, 0);
    std::vector<double> reports;
    std::string first_board_s;
    double last = 0;
    for (const std::string &line : lines_of(slurp(jsonl))) {
        if (first_board_s.empty())
            first_board_s = json_field(line, "board_s");
        const double t = std::stod(json_field(line, "board_s"));
        EXPECT_LT(std::abs(t - last), 3.0) << line;
        last = t;
        if (json_field(line, "kind") == "report")
            reports.push_back(t);
    }
    EXPECT_EQ(first_board_s, "0.000"); // POWER ON
    ASSERT_EQ(reports.size(), lit.size());
    ASSERT_GE(reports.size(), 40u * reports_per_cycle());
    for (size_t i = 0; i < reports.size(); ++i)
        EXPECT_NEAR(reports[i], lit[i], i < 3 * reports_per_cycle() ? 0.05 : 2.0)
            << "report " << i + 1;
    const std::string first = slurp(jsonl);
    fs::remove(jsonl);
    ASSERT_EQ(sh(kMonitor + " --jsonl " + jsonl.string() + " - <" + run.string()).status, 0);
    auto board_times = [](const std::string &text) {
        std::vector<std::string> out;
        for (const std::string &line : lines_of(text))
            out.push_back(json_field(line, "board_s"));
        return out;
    };
    EXPECT_EQ(board_times(slurp(jsonl)), board_times(first));
}

// A recording is checked whole: from a file or stdin the check takes every whole cycle in it,
// so a failure in a later cycle is not hidden behind a first that passes; --cycles still
// limits it.
TEST_F(Monitor, ARecordingIsCheckedWhole) {
    struct Case {
        std::string fault, how; // how: "file", "stdin" or "pipe"
        std::string check_args;
        int status;
        std::string out;
    };
    const std::string supply = ": supply: out-of-range in 2 of 2 lines, first +2.9000 V\n";
    // Low supply through the second cycle only, or from just after it on.
    const std::string second =
        "supply-low@" + seconds(kCycle + 0.3) + "-" + seconds(2 * kCycle - 0.4);
    const std::string third = "supply-low@" + seconds(2 * kCycle + 0.6);
    const std::vector<Case> cases = {
        {"", "file", "", 0, "PASS: 3 whole cycles, every report in range\n"},
        {second, "file", "", 1, "FAIL cycle 2" + supply},
        {third, "file", "", 1, "FAIL cycle 3" + supply},
        {third, "stdin", "", 1, "FAIL cycle 3" + supply},
        {third, "pipe", "", 1, "FAIL cycle 3" + supply},
        {third, "file", "--cycles 2", 0, "PASS: 2 whole cycles, every report in range\n"},
        {second, "pipe", "--cycles 1", 0, "PASS: 1 whole cycle, every report in range\n"},
    };
    std::map<std::string, fs::path> runs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault + " / " + c.how + " / " + c.check_args);
        const std::string sim_args = "--cycles 3" + (c.fault.empty() ? "" : " --fault " + c.fault);
        if (!runs.count(c.fault))
            runs[c.fault] = sim(sim_args, "run" + std::to_string(runs.size()) + ".txt");
        const std::string file = runs[c.fault].string(), check = " --check " + c.check_args;
        const std::string command = c.how == "file" ? kMonitor + check + " " + file
                                    : c.how == "stdin"
                                        ? kMonitor + check + " - <" + file
                                        : "cat " + file + " | " + kMonitor + check + " -";
        Result r = sh(command);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// Three cycles of converter results that put every channel on both sides of its window
// bounds: every line the simulator printed is one record, in order, with its text intact, and
// every one is a form the reader knows.
TEST_F(Monitor, RecordsMatchTheSimulatorsLinesOneForOne) {
    const fs::path run =
        sim("--cycles 3 --noise 1 --replay " RTDPROBE_SOURCE_DIR "/tests/replays/windows.replay",
            "windows.txt");
    const fs::path jsonl = path("r.jsonl"), csv = path("r.csv");
    Result r =
        sh(kMonitor + " --jsonl " + jsonl.string() + " --csv " + csv.string() + " " + run.string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> want = board_lines(slurp(run));
    const std::vector<std::string> records = lines_of(slurp(jsonl));
    const std::vector<std::string> rows = lines_of(slurp(csv));
    ASSERT_EQ(records.size(), want.size());
    ASSERT_EQ(rows.size(), want.size() + 1); // and the header
    std::map<std::string, unsigned> verdicts;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + want[i]);
        EXPECT_EQ(unescape(json_field(records[i], "text")), want[i]);
        const std::string kind = json_field(records[i], "kind");
        EXPECT_TRUE(kind == "report" || kind == "error" || kind == "header" || kind == "power-on")
            << kind;
        ++verdicts[json_field(records[i], "channel") + " " + json_field(records[i], "verdict")];
        // The CSV row carries the same record: time, board time, cycle, channel, kind first.
        const std::string head =
            json_field(records[i], "time") + "," + json_field(records[i], "board_s") + "," +
            json_field(records[i], "cycle") + "," +
            (json_field(records[i], "channel") == "null" ? "" : json_field(records[i], "channel")) +
            "," + kind + ",";
        EXPECT_EQ(rows[i + 1].compare(0, head.size(), head), 0) << rows[i + 1];
    }
    // The replay puts each channel inside and outside its window.
    for (const char *v :
         {"pt100 in-range", "pt100 open-or-short", "extref in-range", "extref out-of-range",
          "ain0 in-range", "ain0 out-of-range", "ain1 in-range", "ain1 out-of-range",
          "supply in-range", "supply out-of-range", "reference in-range", "reference out-of-range",
          "converter-temperature in-range", "converter-temperature very-high",
          "converter-temperature very-low"})
        EXPECT_GT(verdicts[v], 0u) << v;
}

// A recording damaged on the line: noise bytes, a report cut short and glued to the next, a
// digit changed, a stranger's text, and the recording ending in the middle of a line. Every
// piece is kept as a garbled record with the channel it still shows, and the check fails the
// cycle on each, naming the first by its line; the cut at the end is the recording's, not the
// line's.
TEST_F(Monitor, LineNoiseAndCutLinesAreKeptAndCounted) {
    std::string text = slurp(sim("", "clean.txt"));
    auto replace_once = [&](const std::string &what, const std::string &with, size_t from) {
        size_t at = text.find(what, from);
        ASSERT_NE(at, std::string::npos) << what;
        text.replace(at, what.size(), with);
    };
    const size_t third_report = text.find("Ohm", text.find("Ohm", text.find("Ohm") + 1) + 1);
    replace_once(" sample in DEC\t3880 sample in HEX\n\r\r", "", third_report); // cut and glued
    replace_once("\t+13200 sample in DEC\t3390", "\t+13200 sample in DEC\t3391", 0); // a digit
    replace_once("Values of voltage", std::string("\x00\xff\x13\n\r", 5) + "Values of voltage", 0);
    replace_once("\t Reference voltage", "hello from elsewhere\n\r\t Reference voltage", 0);
    text.resize(text.rfind(" sample in HEX")); // the last line cut off
    {
        std::ofstream f(path("noisy.txt"), std::ios::binary);
        f << text;
    }
    const fs::path jsonl = path("noisy.jsonl");
    Result r =
        sh(kMonitor + " --check --jsonl " + jsonl.string() + " " + path("noisy.txt").string());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "FAIL cycle 1: garbled 2 lines, first line 22: \"\\x00\\xff\\x13\"\n"
              "FAIL cycle 1: pt100: garbled 1 line, first line 5: \"\t109.7337 Ohm\t+24.9764 "
              "dC\t+0.1097 V\t+14464\t109.7337 Ohm\t+24.\"\n"
              "FAIL cycle 1: supply: garbled 1 line, first line 30: \"\t Supply voltage\t\t =  "
              "+3.3000 V\t+13200 sample in DEC\t3391 sa\"\n");
    std::map<std::string, unsigned> kinds;
    std::vector<std::string> odd;
    for (const std::string &line : lines_of(slurp(jsonl))) {
        const std::string kind = json_field(line, "kind");
        ++kinds[kind];
        if (kind == "garbled")
            odd.push_back(kind + " " + json_field(line, "channel") + " " +
                          json_field(line, "text").substr(0, 12));
    }
    EXPECT_EQ(odd,
              (std::vector<std::string>{
                  "garbled pt100 \t109.7337 Oh",
                  "garbled null \\x00\\xff\\x13",
                  "garbled supply \t Supply vol",
                  "garbled null hello from e",
                  // The recording's last line, the cycle's last channel's, cut off.
                  "garbled " + std::string(profile::modes().back().name) + " " +
                      std::string(profile::modes().back().reports.front().pattern).substr(0, 12),
              }));
    // Of a cycle's reports: two glued into one cut line, one garbled, one cut at the end.
    EXPECT_EQ(kinds["report"], reports_per_cycle() - 4u);
}

// A monitor killed in the middle of a record leaves a cut line; the next one cuts it off and
// appends after the last whole record, the CSV header only once.
TEST_F(Monitor, ARestartedMonitorAppendsAfterTheLastWholeLine) {
    const fs::path run = sim("", "one.txt");
    const fs::path csv = path("r.csv"), jsonl = path("r.jsonl");
    const std::string cmd =
        kMonitor + " --csv " + csv.string() + " --jsonl " + jsonl.string() + " " + run.string();
    ASSERT_EQ(sh(cmd).status, 0);
    const size_t records = lines_of(slurp(jsonl)).size();
    ASSERT_GT(records, 30u);
    {
        std::ofstream(csv, std::ios::app) << "2026-12-22T10:00:00.000Z,1,pt1";
        std::ofstream(jsonl, std::ios::app) << "{\"time\":\"2026-12-2";
    }
    ASSERT_EQ(sh(cmd).status, 0);
    const std::string csv_text = slurp(csv), jsonl_text = slurp(jsonl);
    EXPECT_EQ(lines_of(csv_text).size(), 1 + 2 * records);
    EXPECT_EQ(lines_of(jsonl_text).size(), 2 * records);
    EXPECT_EQ(csv_text.find("pt1\n"), std::string::npos);
    EXPECT_EQ(csv_text.rfind("time,board_s,cycle"), 0u);
    for (const std::string &line : lines_of(jsonl_text))
        EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
}

TEST_F(Monitor, PlotsTemperatureAndChecksAsSvgOrPng) {
    const fs::path run = sim("--cycles 2 --fault supply-low@" + seconds(kCycle + 3.3), "low.txt");
    Result r = sh(kMonitor + " --plot " + path("run.svg").string() + " " + run.string());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = slurp(path("run.svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    for (const char *title : {"PT100", "Extern reference", "AIN0 to AVSS", "AIN1 to AVSS",
                              "Supply voltage", "Reference voltage", "Converter temperature",
                              "window", "outside", "board time, seconds since power-on"})
        EXPECT_NE(svg.find(title), std::string::npos) << title;
    r = sh(kMonitor + " --plot " + path("run.png").string() + " " + run.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("run.png")).substr(0, 4), "\x89PNG");
}

// A long recording's plot holds a bounded number of points: twice the recording, about the same
// drawing (before, each point was drawn, 19 MB of SVG for 5,000 cycles).
TEST_F(Monitor, ALongRecordingsPlotIsBounded) {
    std::vector<size_t> sizes;
    for (int n : {1100, 2200}) {
        const fs::path run = sim("--noise 2 --cycles " + std::to_string(n), "run.txt");
        const fs::path svg = path("plot.svg");
        Result r = sh(kMonitor + " --plot " + svg.string() + " " + run.string());
        ASSERT_EQ(r.status, 0) << r.err;
        sizes.push_back(slurp(svg).size());
    }
    EXPECT_LT(sizes[1], sizes[0] + sizes[0] / 4) << sizes[0] << " then " << sizes[1];
}

// A silent line, or one that carries no report (a wrong baud rate shows as noise): the check
// ends with status 3 and says what the line did.
TEST_F(Monitor, SilentOrGarbledLineIsIncomplete) {
    // A pipe whose writer stays but never writes.
    Result r = sh("bash -c '" + kMonitor + " --check --timeout 0.5 - < <(sleep 3)'");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "INCOMPLETE: 0 of 1 whole cycles in 0.5 s\nthe line stayed silent\n");
    r = sh("printf 'x\\376\\n\\370\\r\\n\\tfoo\\n' | " + kMonitor + " --check -");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "INCOMPLETE: 0 of 1 whole cycles before the end of the source\n3 of 3 lines "
                     "were garbled: is the line at 115200 8N1?\n");
}

// A recording of nothing but headers: every cycle between two fails with no report at all.
// The first hundred failing cycles are named, the rest counted: what the check keeps does not
// grow with the recording.
TEST_F(Monitor, FailingCyclesBeyondAHundredAreCounted) {
    Result r = sh("yes 'Measurement temperature:' | head -n 151 | " + kMonitor + " --check -");
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 100u * profile::modes().size() + 1) << r.out.substr(0, 200);
    EXPECT_EQ(lines.front(),
              std::string("FAIL cycle 1: ") + profile::modes().front().name + ": no report");
    EXPECT_EQ(lines[lines.size() - 2],
              std::string("FAIL cycle 100: ") + profile::modes().back().name + ": no report");
    EXPECT_EQ(lines.back(), "FAIL: 50 more failing cycles, not listed");
}

// A named pipe with no writer is not waited for beyond --timeout (the open itself does not
// block); a writer that comes is read.
TEST_F(Monitor, ANamedPipeHonoursTheTimeout) {
    const fs::path fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Result r = sh("timeout 20 " + kMonitor + " --check --timeout 0.5 " + fifo.string());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "INCOMPLETE: 0 of 1 whole cycles in 0.5 s\nthe line stayed silent\n");
    const fs::path run = sim("--cycles 1", "one.txt");
    r = sh("(sleep 0.3; cat " + run.string() + " >" + fifo.string() + ") & timeout 20 " + kMonitor +
           " --check --timeout 10 " + fifo.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PASS: 1 whole cycle, every report in range\n");
}

// A record file that cannot be written is said once, naming the file and why; the other
// file gets every record, and the end counts what was missed, with status 4.
TEST_F(Monitor, ARecordFileThatCannotBeWrittenIsSaidOnceAndTheRestGoesOn) {
    const fs::path run = sim("--seconds 2", "short.txt");
    const fs::path csv = path("r.csv");
    Result r = sh(kMonitor + " --jsonl /dev/full --csv " + csv.string() + " " + run.string());
    EXPECT_EQ(r.status, 4);
    const std::string said = "--jsonl: /dev/full: cannot write: No space left on device";
    ASSERT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, r.err.find(said) + 1), std::string::npos) << r.err;
    const size_t records = board_lines(slurp(run)).size();
    EXPECT_EQ(lines_of(slurp(csv)).size(), 1 + records);
    EXPECT_NE(r.err.find(std::to_string(records) + " records were not written in all"),
              std::string::npos)
        << r.err;
}

TEST_F(Monitor, BadUseEndsWithStatus2BeforeReading) {
    const fs::path run = sim("--seconds 2", "short.txt");
    // Scenarios with a line a serial stream cannot carry out.
    const fs::path led = run.parent_path() / "led.scn", typed = run.parent_path() / "typed.scn";
    std::ofstream(led) << "expect by 1 serial \"POWER ON\"\nexpect at 5 led green on\n";
    std::ofstream(typed) << "at 2 type \"r\"\n";
    const std::string open = RTDPROBE_SOURCE_DIR "/examples/scenarios/sensor-open.scn";
    struct Row {
        std::string args, fragment;
    };
    const std::vector<Row> rows = {
        {"--scenario " + open + " F",
         "sensor-open.scn:4: a real board's conditions and faults cannot be set from its serial "
         "line: 'at 0 temperature 21.5' (--expect-only skips such lines)"},
        {"--scenario " + led.string() + " F",
         "led.scn:2: the LEDs cannot be seen on a serial stream: 'expect at 5 led green on' "
         "(--expect-only skips such lines)"},
        {"--scenario " + typed.string() + " F",
         "typed.scn:1: only a serial port can be typed to, not a recording"},
        {"--scenario /nonexistent.scn F", "scenario file '/nonexistent.scn'"},
        {"--scenario " + open + " --check F", "excludes"},
        {"--junit r.xml F", "--junit: needs --check or --scenario"},
        {"--expect-only F", "--expect-only: needs --scenario"},
        {"--check --junit /nonexistent/dir/r.xml F", "--junit: /nonexistent/dir/r.xml"},
        {"", "SOURCE is required"},
        {"--cycles 0 F", "--cycles"},
        {"--timeout -1 F", "--timeout"},
        {"--timeout 0 F",
         "--timeout: '0' must be a number of seconds, more than 0 and at most 1e9"},
        {"--bogus F", "--bogus"},
        {"--chek F", "unknown option '--chek'; did you mean '--check'? (rtdprobe-monitor --help"},
        {"/nonexistent/tty", "/nonexistent/tty: cannot open"},
        {"/tmp", "/tmp: cannot open: a folder"},
        {"--plot out.txt F", "--plot: the file name must end in .svg or .png"},
        {"--plot /nonexistent/dir/p.svg F", "--plot: cannot write"},
        {"--csv /nonexistent/dir/r.csv F", "--csv: /nonexistent/dir/r.csv"},
        {"--jsonl /nonexistent/dir/r.jsonl F", "--jsonl: /nonexistent/dir/r.jsonl"},
        {"--csv /dev/full F", "--csv: /dev/full: No space left on device"}, // its header
        {"--csv OLD F", "old.csv: its first line is not the header time,board_s,cycle,"},
        {"--sync 0 F", "--sync: '0' must be seconds from 0.01 to 86400"},
        {"--metrics 70000 F", "--metrics: '70000': the port must be a number from 1 to 65535"},
        {"--metrics [::1 F", "--metrics: '[::1': an IPv6 address goes as [ADDRESS]:PORT"},
        {"--mqtt-discovery F", "--mqtt-discovery requires --mqtt"},
    };
    // A CSV file of records with an older monitor's columns.
    const fs::path old = path("old.csv");
    std::ofstream(old)
        << "time,cycle,channel,kind,verdict,ohm,degc,volt,sample_dec,sample_hex,text\n";
    for (const Row &row : rows) {
        std::string args = row.args;
        if (args.size() >= 1 && args.back() == 'F')
            args.replace(args.size() - 1, 1, run.string());
        if (const size_t at = args.find("OLD"); at != std::string::npos)
            args.replace(at, 3, old.string());
        SCOPED_TRACE(args);
        Result r = sh(kMonitor + " " + args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(row.fragment), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// An output that is the source, by any of its names, or two outputs in one file: refused
// before a byte is read or written.
TEST_F(Monitor, AnOutputThatIsTheInputIsRefused) {
    const fs::path run = sim("--seconds 2", "rec.txt");
    fs::create_symlink(run, path("link.txt"));
    fs::create_hard_link(run, path("hard.txt"));
    const std::string rec = run.string(), link = path("link.txt").string(),
                      hard = path("hard.txt").string(), out = path("out.csv").string();
    const auto size = fs::file_size(run);
    struct Row {
        std::string args, message;
    };
    const std::vector<Row> rows = {
        {"--csv " + rec + " " + rec, "--csv: " + rec + ": is the source " + rec +
                                         "; the monitor would read back what it writes"},
        {"--jsonl " + link + " " + rec, "--jsonl: " + link + ": is the source " + rec},
        {"--csv " + hard + " " + link, "--csv: " + hard + ": is the source " + link},
        {"--jsonl " + rec + " - <" + rec, "--jsonl: " + rec + ": is the source -"},
        {"--jsonl /dev/stdin - <" + rec, "--jsonl: /dev/stdin: is the source -"},
        {"--csv " + out + " --jsonl " + out + " " + rec,
         "--jsonl: " + out + ": is also --csv's output"},
        {"--csv " + out + " --plot " + path("p.svg").string() + " --jsonl " + path(".").string() +
             "/out.csv " + rec,
         "--jsonl: " + path(".").string() + "/out.csv: is also --csv's output"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args);
        Result r = sh(kMonitor + " " + row.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "rtdprobe-monitor: " + row.message +
                             (row.message.find("is the source") != std::string::npos &&
                                      row.message.find("read back") == std::string::npos
                                  ? "; the monitor would read back what it writes\n"
                                  : "\n"));
        EXPECT_EQ(fs::file_size(run), size);
        EXPECT_FALSE(fs::exists(out));
    }
    // Stdin a pipe, which the monitor would write into and wait on for ever.
    Result r = sh("cat " + rec + " | timeout 10 " + kMonitor + " --jsonl /dev/stdin -");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "rtdprobe-monitor: --jsonl: /dev/stdin: is the source -; the monitor would "
                     "read back what it writes\n");
}

} // namespace
