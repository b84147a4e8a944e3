// What a user who misspelt an option is told: the closest option's name and where the options
// are listed, instead of the parser's list of arguments it did not expect.
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "version.h"

namespace run {

// Letters to insert, delete or change to make `a` into `b`.
inline size_t edit_distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The option a misspelt `name` most likely meant: one whose name the word begins (`--temp`,
// `-c` for `--cycles`), the closest of those; else the closest of all, if close enough; "" if
// none is.
inline std::string closest_option(const std::string &name, const std::vector<std::string> &names) {
    const size_t letters = name.find_first_not_of('-');
    const std::string word = letters == std::string::npos ? "" : name.substr(letters);
    std::string best, best_begun;
    size_t best_distance = SIZE_MAX, best_begun_distance = SIZE_MAX;
    for (const std::string &n : names) {
        const size_t d = edit_distance(name, n);
        if (d < best_distance) {
            best_distance = d;
            best = n;
        }
        const std::string bare = n.substr(n.find_first_not_of('-'));
        if (!word.empty() && bare.size() > word.size() && bare.compare(0, word.size(), word) == 0 &&
            d < best_begun_distance) {
            best_begun_distance = d;
            best_begun = n;
        }
    }
    if (!best_begun.empty())
        return best_begun;
    return best_distance <= std::max<size_t>(2, name.size() / 3) ? best : "";
}

// The first argument shaped as an option that names none of `app`'s, as "unknown option
// '--cycle'; did you mean '--cycles'?" (the question only when one is close); "" when there
// is none. Negative numbers are values, and nothing after "--" is an option.
inline std::string unknown_option(const CLI::App &app, int argc, const char *const *argv) {
    std::vector<std::string> names;
    for (const CLI::Option *option : app.get_options()) {
        for (const std::string &n : option->get_lnames())
            names.push_back("--" + n);
        for (const std::string &n : option->get_snames())
            names.push_back("-" + n);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg.size() < 2 || arg[0] != '-' || std::isdigit(static_cast<unsigned char>(arg[1])) ||
            arg[1] == '.')
            continue;
        const std::string name = arg.substr(0, arg.find('='));
        if (std::find(names.begin(), names.end(), name) != names.end())
            continue;
        std::string text = "unknown option '" + name + "'";
        const std::string best = closest_option(name, names);
        if (!best.empty())
            text += "; did you mean '" + best + "'?";
        return text;
    }
    return "";
}

// The message for a parse error other than a call for help: the unknown option if there is
// one, else the parser's own words; then where the options are listed.
inline std::string parse_error_text(const CLI::App &app, const CLI::ParseError &error, int argc,
                                    const char *const *argv) {
    std::string text = unknown_option(app, argc, argv);
    if (text.empty())
        text = error.what();
    return app.get_name() + ": " + text + " (" + app.get_name() + " --help lists the options)";
}

// Declares --version, then parses argv: --help and --version print and exit 0, a bad option
// prints what is wrong and exits 2.
inline void parse_or_exit(CLI::App &app, int argc, char **argv) {
    app.set_version_flag("--version", app.get_name() + " " + version(),
                         "Print the program's version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            std::exit(app.exit(e));
        std::fprintf(stderr, "%s\n", parse_error_text(app, e, argc, argv).c_str());
        std::exit(2);
    }
}

} // namespace run
