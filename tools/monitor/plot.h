// The plot of a run: the PT100 temperature and the six checks over time, each check with its
// window, drawn by gnuplot into an SVG or PNG file. Points are streamed to a scratch file as
// they come, so a long run costs no memory.
#pragma once

#include <cstdio>
#include <string>

#include "report.h"

namespace monitor {

class Plot {
  public:
    ~Plot();
    // Checks the file name and that gnuplot is there; returns false with `error`.
    bool open(const std::string &path, bool time_axis, std::string &error);
    bool is_open() const { return data_ != nullptr; }
    // `x`: seconds since the start, or the line number for a recording.
    void add(double x, const report::Line &line);
    // Runs gnuplot; returns false with `error`.
    bool draw(std::string &error);

  private:
    std::string path_, dir_, data_path_, started_;
    std::FILE *data_ = nullptr;
    bool png_ = false, time_axis_ = false;
    double x_min_ = 0, x_max_ = 0;
    bool any_ = false;
};

} // namespace monitor
