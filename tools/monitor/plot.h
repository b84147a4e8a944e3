// The plot of a run: the PT100 temperature and the six checks against board time, each check
// with its window, drawn by gnuplot into an SVG or PNG file. Each channel's points are kept in
// at most kBins bins of consecutive points (each its lowest and highest value in range and
// outside, and whether a line printed none); when the bins run out, neighbours are merged two
// by two. A run of any length costs the same memory and gives gnuplot the same work, and a
// short run is drawn point for point. On a live source the picture is redrawn as
// the run goes, at least once a cycle, each time into a temporary name renamed over the file,
// so an image viewer left open on it always shows a whole picture.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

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

    static constexpr size_t kBins = 2048; // a channel's; about twice the plot's width in pixels

  private:
    struct Range {
        double low = 0, high = 0;
        uint32_t count = 0;
        void add(double v);
        void add(const Range &r);
    };
    struct Bin {
        double x0 = 0, x1 = 0; // its first and last point
        Range in_range, outside;
        uint32_t no_value = 0;
        uint64_t points = 0;
    };
    struct Series {
        std::vector<Bin> bins;
        uint64_t per_bin = 1; // points a bin takes
    };
    std::vector<Series> series_;
    bool write_points(std::string &error);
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
