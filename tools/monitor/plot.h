// The plot of a run: the PT100 temperature and the six checks against board time, each check
// with its window, drawn by gnuplot into an SVG or PNG file. Points are streamed to a scratch
// file as they come, so a long run costs no memory. On a live source the picture is redrawn as
// the run goes, at least once a cycle, each time into a temporary name renamed over the file,
// so an image viewer left open on it always shows a whole picture.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

#include "report.h"

namespace monitor {

class Plot {
  public:
    ~Plot();
    // Checks the file name and that gnuplot is there; returns false with `error`. `live`:
    // redraw as the run goes.
    bool open(const std::string &path, bool live, std::string &error);
    bool is_open() const { return data_ != nullptr; }
    // `board_s`: the line's board time; a line without one is not drawn.
    void add(double board_s, const report::Line &line);
    // On a live source, called often: a redraw that finished is put in place, and one is
    // started when due: when a cycle has begun since the last, or 10 s of the host's clock
    // after it. A failing gnuplot is said once on stderr.
    void tick();
    // The last picture, when the run ends; returns false with `error`.
    bool draw(std::string &error);

  private:
    bool write_script(std::string &error);
    bool finish_drawing(bool wait, std::string &error); // false with `error` if gnuplot failed
    std::string path_, dir_, data_path_;
    std::FILE *data_ = nullptr;
    bool png_ = false, live_ = false, said_ = false;
    double x_min_ = 0, x_max_ = 0, last_start_ = 0;
    size_t points_ = 0, drawn_ = 0;
    int last_place_ = -1;       // of the last line added, in the cycle
    bool cycle_turned_ = false; // a cycle has begun since the last picture was started
    pid_t drawing_ = -1;
    bool any_ = false;
};

} // namespace monitor
