// The PT100 chain's error on the simulated board: for sensor temperatures across the range,
// the temperature the firmware reports against the true one (quantisation of the converter
// plus the firmware's resistance-to-temperature function), the largest error in three ranges
// and the two ends of the measurable range.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "board/board.h"
#include "child_run.h"
#include "host_core.h"
#include "report.h"
#include "run.h"

namespace {

// The first PT100 report of a fresh board at `celsius`: the temperature printed, or NAN when
// the firmware rejects the sample.
double reported(double celsius) {
    auto first_reports = [celsius](int out) {
        board::BoardOptions options;
        options.conditions.pt100_celsius = celsius;
        board::Board *bd = new board::Board(options);
        bd->terminal.set_keep(true);
        run::RunLength length;
        length.seconds = 1500 * chip::kMs; // the 20th sample comes at about 1.1 s
        length.cycles = 0;
        run::run_firmware(*bd, length, [out, bd] {
            bench::write_all(out, bd->terminal.text());
            _exit(0);
        });
    };
    const std::string text = bench::run_in_child(first_reports).bytes;
    double celsius_printed = NAN;
    report::LineSplitter split([&](std::string_view line, bool ended) {
        const report::Line l = report::parse_line(line);
        if (ended && std::isnan(celsius_printed) && l.kind == report::Kind::Report &&
            l.channel == report::channel_named("pt100"))
            celsius_printed = report::number(l.degc);
    });
    split.feed(text);
    return celsius_printed;
}

// The edge of the measurable range between `inside` and `outside`, to 0.001 degC.
double edge(double inside, double outside) {
    while (std::fabs(outside - inside) > 0.001) {
        double mid = (inside + outside) / 2;
        (std::isnan(reported(mid)) ? outside : inside) = mid;
    }
    return inside;
}

} // namespace

int main(int argc, char **argv) {
    double step = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(step >= 0.01)) {
        std::fprintf(stderr, "usage: pt100_accuracy [STEP_DEGC]\n");
        return 2;
    }
    struct Range {
        const char *name;
        double worst = 0, at = 0;
    } ranges[3] = {{"below 0 degC"}, {"0 to 100 degC"}, {"above 100 degC"}};
    double first = NAN, last = NAN;
    std::printf("%10s %12s %10s\n", "true degC", "reported", "error");
    for (double t = -200.0; t <= 850.0 + 1e-9; t += step) {
        double r = reported(t);
        if (std::isnan(r)) {
            if (!std::isnan(first) && std::isnan(last))
                last = t - step;
            continue;
        }
        if (std::isnan(first))
            first = t;
        double err = r - t;
        std::printf("%10.2f %12.4f %+10.4f\n", t, r, err);
        Range &range = ranges[t < 0 ? 0 : (t <= 100 ? 1 : 2)];
        if (std::fabs(err) > std::fabs(range.worst)) {
            range.worst = err;
            range.at = t;
        }
    }
    std::printf("\nlargest error\n");
    for (const auto &range : ranges)
        std::printf("  %-15s %+8.4f degC at %.2f degC\n", range.name, range.worst, range.at);
    if (!std::isnan(first) && !std::isnan(last))
        std::printf("\nmeasurable range %.3f to %.3f degC\n", edge(first, first - step),
                    edge(last, last + step));
    return 0;
}
