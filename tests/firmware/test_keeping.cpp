// A run keeps nothing of itself in memory unless its caller asks: the serial bytes, the LED and
// data-ready edges and the converter's frames reach whoever listens as they happen, and the
// board's and the emulator's records stay empty, on the engine under test.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "board_run.h"
#include "elf_image.h"
#include "emulator.h"
#include "on_board.h"

namespace {

// Exit statuses of the child.
constexpr int kNothingKept = 0, kSomethingKept = 1, kNothingStreamed = 2, kNoImage = 3;

TEST(Keeping, ARunKeepsNothingUnlessAsked) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        static board::Board bd; // as the programs build it: nothing asked for
        bd.rules.out = nullptr;
        static uint64_t bytes = 0, frames = 0, signals = 0;
        bd.terminal.set_on_byte([](uint8_t) { ++bytes; });
        bd.listen_frames([](const board::SpiFrame &) { ++frames; });
        bd.listen_signals([](board::Signal, bool) { ++signals; });
        static bool calls_kept = false;
        auto verdict = [] {
            if (!bd.trace.empty() || !bd.spi_frames.empty() || !bd.terminal.received().empty() ||
                calls_kept)
                return kSomethingKept;
            return bytes > 0 && frames > 0 && signals > 0 ? kNothingKept : kNothingStreamed;
        };
        run::RunLength length;
        length.seconds = 3 * chip::kSecond;
        length.cycles = 0;
        if (test::engine() == test::Engine::Emulator) {
            std::optional<emu::ElfImage> image;
            try {
                image = emu::ElfImage::load(RTDPROBE_IMAGE);
            } catch (const emu::ImageError &) {
                _exit(kNoImage);
            }
            emu::Emulator emulator(bd, *image);
            profile::attach(bd, [](chip::Time) {});
            emu::RunEnd end;
            end.at = length.seconds;
            std::string message;
            emulator.run(end, message);
            calls_kept = !emulator.figures().drdy_calls.empty();
            _exit(verdict());
        }
        run::run_firmware(bd, length, [verdict] { _exit(verdict()); });
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kNothingKept)
        << "1: something kept, 2: nothing streamed, 3: no image";
}

} // namespace
