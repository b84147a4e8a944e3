/*
 * Condenses report lines into per-channel bins and hands them to a gnuplot child process that
 * draws the picture. add() files each accepted point in its channel's newest bin; write_script()
 * dumps the bins to a scratch file, writes a script beside it and starts gnuplot without waiting.
 * finish_drawing() later reaps the child and renames the temporary picture over the real name.
 * tick() runs these two steps without blocking on a live source, while draw() runs them to the end
 * for the last picture. Both rely on drawing_, the child's pid, so that one gnuplot at a time uses
 * the scratch files.
 */
#include "plot.h"

#include "records.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace monitor {

using report::Channel;
using report::kNoChannel;
using report::Verdict;

namespace {

// Only the end of `s` is lowered, so `suffix` must be given in lower case: "RUN.PNG" matches
// ".png", but nothing would match ".PNG".
bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i])
            return false;
    return true;
}

bool on_path(const char *program) {
    const char *path = std::getenv("PATH");
    // An unset PATH falls back to the two usual folders. Empty entries in it are skipped below,
    // not taken as the current folder.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// A file name inside a gnuplot single-quoted string.
std::string quoted(const std::string &s) {
    // Within single quotes gnuplot reads a doubled quote as one: it's.svg becomes 'it''s.svg'.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

constexpr double kRedrawSeconds = 10;

// Status column of the scratch file.
enum Status { InRange = 1, Outside = 0, NoValue = 2 };

// A channel with an error line that prints no value (an open or shorted sensor): such lines
// are marked along the bottom of its panel instead of the window.
bool prints_no_value(const profile::Mode &m) {
    for (const auto &f : m.errors)
        if (std::string(f.pattern).find('%') == std::string::npos)
            return true;
    return false;
}

} // namespace

// A child still drawing is stopped and reaped before the files it reads and writes are removed.
// The scratch files go before their folder, since rmdir removes only an empty one.
Plot::~Plot() {
    if (drawing_ > 0) {
        ::kill(drawing_, SIGTERM);
        while (::waitpid(drawing_, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::unlink((path_ + ".tmp").c_str());
    }
    if (data_)
        std::fclose(data_);
    if (!dir_.empty()) {
        for (const char *f : {"/points", "/plot.gp", "/gnuplot.err"})
            ::unlink((dir_ + f).c_str());
        ::rmdir(dir_.c_str());
    }
}

// The checks go from cheap to lasting: suffix, gnuplot, output, then the scratch folder. The
// output is probed in append mode, which creates a missing file but leaves an existing picture's
// bytes alone. A failure before the scratch file is open leaves data_ null, so is_open() stays
// false and add() and tick() do nothing.
bool Plot::open(const std::string &path, bool live, std::string &error) {
    if (ends_with(path, ".png")) {
        png_ = true;
    } else if (!ends_with(path, ".svg")) {
        error = "the file name must end in .svg or .png";
        return false;
    }
    if (!on_path("gnuplot")) {
        error = "gnuplot is not installed (scripts/install-deps run installs it)";
        return false;
    }
    // The output must be writable before the run starts, not only at its end.
    std::ofstream probe(path, std::ios::app);
    if (!probe) {
        error = "cannot write '" + path + "'";
        return false;
    }
    probe.close();
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/rtdprobe-monitor.XXXXXX";
    // mkdtemp replaces the X's in place, so `dir` holds the real folder name afterwards.
    if (!::mkdtemp(dir.data())) {
        error = std::string("cannot make a scratch folder: ") + std::strerror(errno);
        return false;
    }
    // Kept before the scratch file is opened, so that the destructor removes the folder even if
    // that open fails.
    dir_ = dir;
    data_path_ = dir_ + "/points";
    data_ = std::fopen(data_path_.c_str(), "w");
    if (!data_) {
        error = std::string("cannot write the scratch file: ") + std::strerror(errno);
        return false;
    }
    path_ = path;
    live_ = live;
    return true;
}

void Plot::Range::add(double v) {
    // With count 0 the stored low and high mean nothing, so the first value replaces both;
    // otherwise a range of 20 to 22 would start from the initial 0.
    low = count == 0 || v < low ? v : low;
    high = count == 0 || v > high ? v : high;
    ++count;
}

void Plot::Range::add(const Range &r) {
    // An empty range still carries zeros, which must not pull the low or high of this one.
    if (r.count == 0)
        return;
    low = count == 0 || r.low < low ? r.low : low;
    high = count == 0 || r.high > high ? r.high : high;
    count += r.count;
}

// Takes report and error lines that have a channel and a time, and ignores the rest. Memory stays
// bounded because a full series halves its bins before it takes another.
void Plot::add(double x, const report::Line &line) {
    if (!data_ || line.channel == kNoChannel || std::isnan(x))
        return;
    if (line.kind != report::Kind::Report && line.kind != report::Kind::Error)
        return;
    const double value = report::number(report::main_value(line));
    // Sized once, at the first accepted line, with one series for each channel; the channel number
    // is the index from then on.
    if (series_.empty())
        series_.resize(static_cast<size_t>(report::channel_count()));
    Series &s = series_[static_cast<size_t>(line.channel)];
    if (s.bins.empty() || s.bins.back().points >= s.per_bin) {
        if (s.bins.size() >= kBins) {
            // Full: neighbours merged, each bin now twice as many points.
            std::vector<Bin> merged;
            merged.reserve(kBins);
            // A new bin is opened only when the last is full, so each bin here holds per_bin
            // points, and kBins is even, so none is left without a partner. With 2048 bins of one
            // point, the next point first makes 1024 bins of two, then opens bin 1025.
            for (size_t i = 0; i + 1 < s.bins.size(); i += 2) {
                Bin b = s.bins[i];
                const Bin &n = s.bins[i + 1];
                b.x1 = n.x1;
                b.in_range.add(n.in_range);
                b.outside.add(n.outside);
                b.no_value += n.no_value;
                b.points += n.points;
                merged.push_back(b);
            }
            s.bins.swap(merged);
            s.per_bin *= 2;
        }
        if (s.bins.empty() || s.bins.back().points >= s.per_bin) {
            s.bins.emplace_back();
            s.bins.back().x0 = x;
        }
    }
    // Taken only now: the merge and emplace_back above can move the bins, which would leave an
    // earlier reference dangling.
    Bin &b = s.bins.back();
    b.x1 = x;
    ++b.points;
    // NaN is sorted out before the verdict is looked at. As a range's first value it would stay
    // there for good, since every comparison with NaN is false.
    if (std::isnan(value))
        ++b.no_value;
    else if (line.verdict == Verdict::InRange)
        b.in_range.add(value);
    else
        b.outside.add(value);
    if (!any_ || x < x_min_)
        x_min_ = x;
    if (!any_ || x > x_max_)
        x_max_ = x;
    any_ = true;
    ++points_;
    const int place = line.channel;
    // Channels count upwards within a cycle, so a lower number than the last one means a new
    // cycle: 5 then 0 sets the flag, 0 then 5 does not. It stays set until tick() starts a
    // picture. The initial -1 keeps the first line from counting as a turn.
    cycle_turned_ = cycle_turned_ || place < last_place_;
    last_place_ = place;
}

// The scratch file of the bins so far, written anew for each picture (no gnuplot reads it
// meanwhile): a bin's points at its middle, its lowest and highest value, one point when they
// agree.
bool Plot::write_points(std::string &error) {
    // Both steps are needed: after a merge the new contents can be shorter, and the old tail would
    // remain without the truncation; without the rewind, writing would go on at the old offset and
    // leave a hole before it.
    std::rewind(data_);
    if (::ftruncate(::fileno(data_), 0) != 0) {
        error = std::string("cannot write the scratch file: ") + std::strerror(errno);
        return false;
    }
    for (size_t k = 0; k < series_.size(); ++k) {
        for (const Bin &b : series_[k].bins) {
            // A bin of one point has x0 equal to x1, so its middle is that point's own time.
            const double x = (b.x0 + b.x1) / 2;
            for (const auto &[range, status] :
                 {std::pair<const Range &, int>{b.in_range, InRange}, {b.outside, Outside}}) {
                if (range.count == 0)
                    continue;
                std::fprintf(data_, "%.3f %zu %.10g %d\n", x, k, range.low, status);
                if (range.high != range.low)
                    std::fprintf(data_, "%.3f %zu %.10g %d\n", x, k, range.high, status);
            }
            if (b.no_value > 0)
                std::fprintf(data_, "%.3f %zu 0 %d\n", x, k, NoValue);
        }
    }
    // gnuplot opens the file by name and sees only what has left this process's buffer.
    if (std::fflush(data_) != 0) {
        error = std::string("cannot write the scratch file: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The script of a picture of the points so far, drawn into the temporary name.
bool Plot::write_script(std::string &error) {
    if (!write_points(error))
        return false;
    // Noted before gnuplot is started, so if the script or the start fails, tick() does not try
    // again until another point has come.
    drawn_ = points_;
    double x0 = x_min_, x1 = x_max_;
    // A single time gives an empty x range; widening it by one second each way turns 5 to 5 into 4
    // to 6.
    if (!(x1 > x0)) {
        x0 -= 1;
        x1 += 1;
    }
    const int panels = report::channel_count();
    const int height = 200 + 200 * panels;
    std::ostringstream gp;
    // The default six digits would print a time of 1234567.8 as 1.23457e+06 and shift the limits.
    gp.precision(10);
    if (png_)
        gp << "set terminal pngcairo size 1100," << height << " font 'sans,9'\n";
    else
        gp << "set terminal svg size 1100," << height
           << " dynamic background rgb 'white' font 'sans,9'\n";
    gp << "set output " << quoted(path_ + ".tmp") << "\n"
       << "set multiplot layout " << panels << ",1 title "
       << quoted(std::string("rtdprobe: ") + report::channel_title(0) +
                 " temperature and board checks")
       << "\n"
       << "set grid\nset key outside right top\nset lmargin 12\nset rmargin 26\n"
       << "set offsets 0, 0, graph 0.08, graph 0.08\nset y2range [0:1]\nunset y2tics\n"
       << "set xrange [" << x0 << ":" << x1 << "]\n";
    const std::string data = quoted(data_path_);
    for (int k = 0; k < panels; ++k) {
        const Channel c = k;
        gp << "set title " << quoted(report::channel_title(c)) << "\n"
           << "set ylabel " << quoted(report::unit_of(c)) << "\n";
        if (k == panels - 1)
            gp << "set xlabel " << quoted("board time, seconds since power-on") << "\n";
        // Picks one channel and one status out of the shared file. In gnuplot 1/0 is an undefined
        // value, so rows of other channels or statuses draw no point.
        auto points = [&](int status) {
            std::ostringstream s;
            s << data << " using 1:(($2==" << k << " && $4==" << status << ") ? $3 : 1/0)";
            return s.str();
        };
        gp << "plot " << points(InRange)
           << " with linespoints pt 7 ps 0.35 lc rgb '#1f5fbf' title 'in range', \\\n  "
           << points(Outside) << " with points pt 7 ps 0.7 lc rgb '#d02020' title 'outside'";
        if (prints_no_value(report::mode_of(c))) {
            // An open or shorted sensor prints no value: its lines are marked along the
            // bottom, on a scale of their own so the temperatures keep theirs.
            gp << ", \\\n  " << data << " using 1:(($2==" << k << " && $4==" << NoValue
               << ") ? 0.04 : 1/0) axes x1y2 with points pt 2 ps 0.8 lc rgb '#d02020' "
                  "title 'open or short'";
        } else {
            const report::Window w = report::window_of(c);
            gp << ", \\\n  " << w.low << " with lines dt 2 lc rgb '#707070' title 'window', \\\n  "
               << w.high << " with lines dt 2 lc rgb '#707070' notitle";
        }
        gp << "\n";
    }
    gp << "unset multiplot\n";
    std::ofstream out(dir_ + "/plot.gp");
    out << gp.str();
    // Closed before the check, because a write error may show only when the buffer is flushed;
    // gnuplot also needs the complete script on disk.
    out.close();
    if (!out) {
        error = "cannot write the scratch folder's script";
        return false;
    }
    const std::string log = dir_ + "/gnuplot.err";
    const std::string script = dir_ + "/plot.gp";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncated at each start, so the text finish_drawing() reads back comes from this run of
    // gnuplot alone.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "gnuplot";
    char *argv[] = {program.data(), const_cast<char *>(script.c_str()), nullptr};
    const int rc = posix_spawnp(&drawing_, "gnuplot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself. The pid is reset because its value is
    // unspecified after a failure, and a positive one would be waited for or killed later.
    if (rc != 0) {
        drawing_ = -1;
        error = std::string("cannot run gnuplot: ") + std::strerror(rc);
        return false;
    }
    return true;
}

// Returns true when there is no child, when one is still drawing (only without `wait`), and when
// the picture is in place. A caller that must tell these apart looks at drawing_, which stays
// positive while the child runs.
bool Plot::finish_drawing(bool wait, std::string &error) {
    if (drawing_ <= 0)
        return true;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(drawing_, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0)
        return true; // still drawing
    // Once reaped, the pid may be given to another process, so it is forgotten before the result
    // is judged; the destructor would otherwise signal it.
    drawing_ = -1;
    if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(dir_ + "/gnuplot.err");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        error = "gnuplot failed: " + text;
        ::unlink((path_ + ".tmp").c_str());
        return false;
    }
    // The temporary name is in the same folder as the picture, so the rename replaces the old
    // picture in one step.
    if (::rename((path_ + ".tmp").c_str(), path_.c_str()) != 0) {
        error = "cannot rename the picture into '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

void Plot::tick() {
    if (!data_ || !live_)
        return;
    std::string error;
    // finish_drawing() stands first in the condition so that it runs even after a message was
    // given; otherwise finished children would no longer be reaped or their pictures put in place.
    if (!finish_drawing(false, error) && !said_) {
        std::fprintf(stderr, "rtdprobe-monitor: --plot: %s\n", error.c_str());
        said_ = true;
    }
    // One gnuplot at a time: a fast pipe does not start one for every cycle it brings.
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (drawing_ > 0 || points_ == drawn_ ||
        !(cycle_turned_ || now - last_start_ >= kRedrawSeconds))
        return;
    // Set before the attempt, so a start that fails also waits for the next cycle or the next ten
    // seconds.
    last_start_ = now;
    cycle_turned_ = false;
    if (!write_script(error) && !said_) {
        std::fprintf(stderr, "rtdprobe-monitor: --plot: %s\n", error.c_str());
        said_ = true;
    }
}

bool Plot::draw(std::string &error) {
    if (!any_) {
        error = "nothing to plot: the source held no report or error line";
        return false;
    }
    std::string ignored;
    // Waited for because the last picture reuses the same scratch files and temporary name. Its
    // failure does not matter, as the picture is drawn again from all the points.
    finish_drawing(true, ignored); // a live picture of fewer points
    return write_script(error) && finish_drawing(true, error);
}

} // namespace monitor
