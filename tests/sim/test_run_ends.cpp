// How a run that starts ends when something gives way during it, on rtdprobe-sim and
// rtdprobe-emu alike: an output that cannot be written whole (status 10, the output and the
// system's reason on stderr), a board that halts in one of the firmware's endless loops
// (status 9, where it halted), and a use of the converter that the datasheet allows but the
// firmware does not expect (a finding, status 0).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Row {
    std::string args;     // to the program; "> /dev/full" sends its stdout there
    int status;           // exit status
    std::string fragment; // on stderr
};

const std::vector<Row> kRows = {
    {"--cycles 1 > /dev/full", 10, ": stdout: cannot write: No space left on device"},
    {"--seconds 2 --trace /dev/full", 10, ": --trace /dev/full: cannot write: No space left"},
    {"--seconds 2 --vcd /dev/full", 10, ": --vcd /dev/full: cannot write: No space left"},
    // The clock set-up: the PLL never locks, HAL_RCC_OscConfig times out.
    {"--seconds 2 --fault pll-no-lock", 9,
     ": the board halted: the firmware loops for ever in _Error_Handler"},
    // The UART set-up: HAL_UART_Init waits for TEACK and REACK in vain.
    {"--seconds 2 --fault usart-no-ack", 9,
     ": the board halted: the firmware loops for ever in _Error_Handler"},
    // The register write lost: START finds the converter in single-shot mode.
    {"--seconds 1 --fault spi-frame#2", 0, " s: START/SYNC with the converter in single-shot mode"},
    // A board that halted keeps its status; the cut output is still reported.
    {"--seconds 2 --fault usart-no-ack --trace /dev/full", 9,
     ": --trace /dev/full: cannot write: No space left"},
};

// Only the host preset built: the emulator has no image to run, and its rows are skipped.
bool have_image() {
    return ::access(RTDPROBE_IMAGE, R_OK) == 0;
}

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RunEnds, ByACutOutputOrAHaltedBoard) {
    const fs::path err =
        fs::temp_directory_path() / ("rtdprobe-run-ends-" + std::to_string(::getpid()) + ".err");
    for (const char *program : {RTDPROBE_SIM, RTDPROBE_EMU}) {
        if (std::string(program) == RTDPROBE_EMU && !have_image())
            continue;
        for (const Row &row : kRows) {
            std::string args = row.args;
            if (args.find('>') == std::string::npos)
                args += " > /dev/null";
            const std::string command = std::string(program) + " " + args + " 2>" + err.string();
            SCOPED_TRACE(command);
            const int status = std::system(command.c_str());
            EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, row.status);
            const std::string text = slurp(err);
            EXPECT_NE(text.find(row.fragment), std::string::npos) << text;
        }
    }
    fs::remove(err);
    if (!have_image())
        GTEST_SKIP() << "the emulator's rows: no firmware image at " RTDPROBE_IMAGE;
}

// The emulator says where in the image the core halted.
TEST(RunEnds, TheEmulatorNamesTheProgramCounterOfAHalt) {
    if (!have_image())
        GTEST_SKIP() << "no firmware image at " RTDPROBE_IMAGE;
    const fs::path err =
        fs::temp_directory_path() / ("rtdprobe-run-ends-pc-" + std::to_string(::getpid()) + ".err");
    const std::string command =
        std::string(RTDPROBE_EMU) + " --seconds 1 --fault pll-no-lock >/dev/null 2>" + err.string();
    std::system(command.c_str());
    const std::string text = slurp(err);
    EXPECT_NE(text.find("in _Error_Handler at pc 0x0800"), std::string::npos) << text;
    fs::remove(err);
}

} // namespace
