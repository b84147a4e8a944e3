// Board seconds per wall second of the simulated board on its default settings: the firmware
// runs one hour of board time (or the time given as the first argument, in seconds) with
// nothing kept in memory, five times over in fresh processes, and the figures are printed
// (the best run shows the machine at its quietest, the median what to expect). Beside them, the
// host instructions the same board time costs `rtdprobe-sim` under callgrind, when valgrind is
// installed: a figure that does not swing with the machine's load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "child_run.h"
#include "host_core.h"
#include "run.h"

namespace {

// One run in a child process (the firmware's statics start fresh); returns wall seconds.
double one_run(double seconds, uint64_t &bytes_out) {
    const bench::ChildResult child = bench::run_in_child([seconds](int out) {
        static board::Board bd;
        static uint64_t bytes = 0;
        bd.terminal.set_on_byte([](uint8_t) { ++bytes; });
        const auto start = std::chrono::steady_clock::now();
        run::RunLength length;
        length.seconds = static_cast<chip::Time>(seconds * 1e9);
        length.cycles = 0;
        run::run_firmware(bd, length, [out, start] {
            double result[2] = {
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                static_cast<double>(bytes)};
            bench::write_all(out,
                             std::string_view(reinterpret_cast<char *>(result), sizeof result));
            _exit(0);
        });
    });
    double result[2] = {0, 0};
    if (child.bytes.size() != sizeof result || !WIFEXITED(child.status) ||
        WEXITSTATUS(child.status) != 0) {
        std::fprintf(stderr, "sim_speed: the run failed\n");
        std::exit(1);
    }
    std::memcpy(result, child.bytes.data(), sizeof result);
    bytes_out = static_cast<uint64_t>(result[1]);
    return result[0];
}

// An area of the simulated board's cost, as the closing notes on its speed split it.
struct Area {
    const char *name;
    double instructions = 0;
};
enum AreaIndex { kCore, kRegisters, kSerial, kSpi, kHooks, kFirmware, kOther };

bool has(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

// The host core's functions that carry a register access: the entry points, the hot table's
// and the bus table's looks, the model's general read and write, the polling check.
bool register_access(const std::string &function) {
    for (const char *part :
         {"chip_bus_", "chip_systick_", "spinning", "read_status", "read_not_hot", "fill_hot",
          "read_by_model", "write_by_model", "write_not_hot"})
        if (has(function, part))
            return true;
    return false;
}

// Where one line of callgrind_annotate's table counts: by the source file its instructions
// were written in when the build has debugging information, else by the function they ran in
// (code inlined into another function then counts with that one; so do the few lines of the
// C++ library's headers).
AreaIndex area_of(const std::string &file, const std::string &function) {
    // The C++ library's headers count with the function they sit in.
    const bool known_file = file != "???" && !has(file, "/usr/include/");
    const std::string &key = known_file ? file : function;
    if (has(key, "std_function.h") || has(function, "std::_Function_handler"))
        return kHooks;
    if (known_file) {
        if (has(file, "platform/host/host_core.cpp"))
            return register_access(function) ? kRegisters : kCore;
        if (has(file, "chip/include/chip/bus.h") || has(file, "chip/include/chip/rcc.h") ||
            has(file, "chip/src/rcc.cpp") || has(file, "stm32f030_regs.h") ||
            has(file, "chip/src/peripheral.cpp") || has(file, "chip/include/chip/peripheral.h") ||
            has(file, "chip/src/rules.cpp") || has(file, "chip/include/chip/rules.h") ||
            has(file, "/optional"))
            return kRegisters;
        if (has(file, "usart") || has(file, "terminal") || has(file, "tools/profile/on_board") ||
            has(file, "tools/report/") || has(file, "tools/run/output") ||
            has(file, "tools/sim/main.cpp") || has(file, "/streambuf"))
            return kSerial;
        if (has(file, "chip/src/spi") || has(file, "chip/include/chip/spi") ||
            has(file, "ads1120") || has(file, "exti") || has(file, "gpio") ||
            has(file, "board/src/board") || has(file, "board/include/board"))
            return kSpi;
        if (has(file, "chip/"))
            return kCore; // the event queue, SysTick, the NVIC and the core's exception state
        if (has(file, "/elf/"))
            return kOther;
        if (has(file, "Src/") || has(file, "Inc/") || has(file, "platform/stm32f030/") ||
            has(file, "./"))
            return kFirmware; // the firmware, its driver and the C library (glibc's own paths)
        return kOther;
    }
    if (register_access(function) || has(function, "chip::Bus") || has(function, "chip::Rcc"))
        return kRegisters;
    if (has(function, "Usart") || has(function, "Terminal") || has(function, "terminal") ||
        has(function, "line_text") || has(function, "judge_line") || has(function, "main::") ||
        has(function, "report::"))
        return kSerial;
    if (has(function, "chip::Spi") || has(function, "Ads1120") || has(function, "chip::Exti") ||
        has(function, "chip::Gpio") || has(function, "board::") || has(function, "read_frames"))
        return kSpi;
    if (has(function, "host_core::") || has(function, "__WFI") || has(function, "chip::") ||
        has(function, "run::run_firmware"))
        return kCore;
    if (has(function, "ld-linux") || has(function, "_dl_"))
        return kOther;
    return kFirmware;
}

// Host instructions of `rtdprobe-sim --seconds SECONDS` under callgrind, 0 when valgrind is
// not installed or the run fails; with `areas` filled from the profile when callgrind_annotate
// reads it.
unsigned long long callgrind_instructions(double seconds, std::vector<Area> &areas, bool &by_file) {
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0)
        return 0;
    char profile[] = "/tmp/sim_speed.XXXXXX";
    const int fd = mkstemp(profile);
    if (fd < 0)
        return 0;
    ::close(fd);
    char command[1024];
    std::snprintf(command, sizeof command,
                  "valgrind --tool=callgrind --callgrind-out-file='%s' '%s' --seconds %.17g "
                  "2>&1 >/dev/null",
                  profile, RTDPROBE_SIM, seconds);
    FILE *out = popen(command, "r");
    if (!out) {
        std::remove(profile);
        return 0;
    }
    unsigned long long collected = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, out)) {
        const char *at = std::strstr(line, "Collected : ");
        if (at)
            collected = std::strtoull(at + std::strlen("Collected : "), nullptr, 10);
    }
    if (pclose(out) != 0)
        collected = 0;
    std::snprintf(command, sizeof command, "callgrind_annotate --threshold=100 '%s' 2>/dev/null",
                  profile);
    FILE *table = collected ? popen(command, "r") : nullptr;
    by_file = false;
    while (table && std::fgets(line, sizeof line, table)) {
        // "  1,234,567 ( 0.21%)  file:function [object]"
        const char *p = line;
        while (*p == ' ')
            ++p;
        double count = 0;
        bool digits = false;
        for (; (*p >= '0' && *p <= '9') || *p == ','; ++p)
            if (*p != ',') {
                count = count * 10 + (*p - '0');
                digits = true;
            }
        if (!digits || std::strncmp(p, " (", 2) != 0)
            continue;
        const char *close = std::strchr(p, ')');
        if (!close)
            continue;
        std::string rest(close + 1);
        rest.erase(0, rest.find_first_not_of(' '));
        if (rest.rfind("PROGRAM TOTALS", 0) == 0 || rest.rfind("=>", 0) == 0)
            continue;
        const size_t colon = rest.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string file = rest.substr(0, colon);
        if (has(file, "chip/"))
            by_file = true;
        areas[area_of(file, rest.substr(colon + 1))].instructions += count;
    }
    if (table)
        pclose(table);
    std::remove(profile);
    return collected;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: sim_speed [BOARD_SECONDS]\n");
        return 2;
    }
    constexpr int kRuns = 5;
    std::vector<double> walls;
    uint64_t bytes = 0;
    for (int i = 0; i < kRuns; ++i)
        walls.push_back(one_run(seconds, bytes));
    std::sort(walls.begin(), walls.end());
    std::printf("board time   %.1f s a run, %llu serial bytes\n", seconds,
                static_cast<unsigned long long>(bytes));
    std::printf("wall time    best %.1f ms, median %.1f ms of %d runs\n", walls.front() * 1e3,
                walls[kRuns / 2] * 1e3, kRuns);
    std::printf("speed        best %.0f, median %.0f board seconds per wall second\n",
                seconds / walls.front(), seconds / walls[kRuns / 2]);
    std::vector<Area> areas = {
        {"Host core: wake-ups, quiet SysTick wraps, interrupt entry, the event queue"},
        {"Register accesses: the host's call, the bus table, the polling check, clock gates"},
        {"Serial characters: USART1, the terminal, the line check, the output"},
        {"SPI1, the converter, DRDY and EXTI, the board's wiring"},
        {"Calls through std::function hooks"},
        {"The firmware, its driver, the C library"},
        {"Other (the dynamic loader)"},
    };
    bool by_file = false;
    const unsigned long long instructions = callgrind_instructions(seconds, areas, by_file);
    if (instructions != 0) {
        std::printf("callgrind    %.1f million host instructions (rtdprobe-sim, %.1f s)\n",
                    static_cast<double>(instructions) / 1e6, seconds);
        double counted = 0;
        for (const Area &a : areas)
            counted += a.instructions;
        if (counted > 0) {
            std::printf("by area      (%s)\n",
                        by_file ? "each instruction where its source was written"
                                : "by function: code inlined into another counts with it; a "
                                  "build with -g splits by source file");
            for (const Area &a : areas)
                std::printf("  %7.1f M  %s\n", a.instructions / 1e6, a.name);
        }
    } else
        std::printf("callgrind    not measured (valgrind is not installed)\n");
    return 0;
}
