// The expectations of a run on a board model (either engine): the judge fed with the board's
// serial bytes and LEDs by board time, woken at each span's end, ending the run at the first
// failure (unless --keep-going) or when --expect-text is met; at the end the results on
// stderr and in the JUnit file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "cli.h"
#include "expect.h"
#include "output.h"

namespace run {

class Expecting {
  public:
    // Hooks onto `board` (after any signal listener of the run's own, which it keeps); `end_by`
    // brings the run's end forward to a board time.
    Expecting(const CommonOptions &options, board::Board &board,
              std::function<void(chip::Time)> end_by, const char *program);
    Expecting(const Expecting &) = delete;
    Expecting &operator=(const Expecting &) = delete;

    // Each byte of the board's serial line, as the run's on_byte hook hands it on.
    void on_byte(uint8_t byte) { judge_.on_byte(static_cast<char>(byte), board_.now()); }

    // The run ended at `end` with `status`: the rest is judged, a line of results goes to
    // stderr and the JUnit file (if asked for) is written to `junit`, opened by the caller.
    // Returns expect::kExitFailed if an expectation failed and the run had no failure of its
    // own (a broken datasheet rule aside), else `status`.
    int finish(int status, chip::Time end, bool board_halted, Output &junit);

  private:
    const CommonOptions &options_;
    board::Board &board_;
    const char *program_;
    expect::Judge judge_;
    bool ended_ = false;
};

} // namespace run
