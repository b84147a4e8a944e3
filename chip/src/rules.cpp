/*
 * Counts broken rules and turns them into text. Each unmuted report raises the grand total and its
 * rule's tally; only the first kShownPerRule per rule are kept as violations and, when an output
 * stream is set, printed. The free functions format the durations, words and bytes that go into
 * such messages.
 */
#include "chip/rules.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace chip {

// Looks up by name text, whereas report() matches the Rule's address; a rule never reported gives
// 0.
uint64_t Rules::count(const char *name) const {
    for (const auto &t : tallies_)
        if (std::strcmp(t.rule->name, name) == 0)
            return t.count;
    return 0;
}

void Rules::report(const Rule &rule, Time at, std::string required, std::string measured) {
    // Muted reports leave no trace, not even in the totals.
    if (muted_ != 0)
        return;
    ++total_;
    Tally *tally = nullptr;
    for (auto &t : tallies_)
        if (t.rule == &rule)
            tally = &t;
    if (tally == nullptr) {
        tallies_.push_back(Tally{&rule, 0});
        tally = &tallies_.back();
    }
    // Counts before comparing, so the violation that reaches the limit is still kept and the next
    // is only counted.
    if (++tally->count > kShownPerRule)
        return;
    kept_.push_back(Violation{&rule, at, std::move(required), std::move(measured)});
    if (out == nullptr)
        return;
    std::fprintf(out, "%s\n", describe(kept_.back()).c_str());
    if (tally->count == kShownPerRule)
        std::fprintf(out, "rule %s: further violations counted, not shown\n", rule.name);
}

std::string Rules::describe(const Violation &v) {
    char at[32];
    // Nine padded digits fit a kSecond of 10^9 ticks: 1500000 then reads 0.001500000.
    std::snprintf(at, sizeof at, "%llu.%09llu", static_cast<unsigned long long>(v.at / kSecond),
                  static_cast<unsigned long long>(v.at % kSecond));
    return std::string("rule ") + v.rule->name + " broken at " + at + " s: required " + v.required +
           ", measured " + v.measured + " (" + v.rule->requirement + "; " + v.rule->when_broken +
           ")";
}

// One line per broken rule, in order of first report; empty if none broke.
std::string Rules::summary() const {
    std::string out;
    for (const auto &t : tallies_)
        out += std::string("rule ") + t.rule->name + ": broken " + std::to_string(t.count) +
               (t.count == 1 ? " time\n" : " times\n");
    return out;
}

std::string duration_text(double ns) {
    const double magnitude = std::fabs(ns);
    const char *unit = "ns";
    double value = ns;
    if (magnitude >= 1e9) {
        unit = "s";
        value = ns / 1e9;
    } else if (magnitude >= 1e6) {
        unit = "ms";
        value = ns / 1e6;
    } else if (magnitude >= 1e3) {
        unit = "us";
        value = ns / 1e3;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", value);
    // Trailing zeros say nothing: "50 ns", "57.813 us", "1.5 ms".
    std::string s = text;
    // The decimal point stops this loop, so 100.000 keeps its whole-number zeros and ends as 100.
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s + " " + unit;
}

std::string word_text(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Reports unconditionally; the caller must already have found a reserved bit set.
void report_reserved(Rules &rules, const Rule &rule, const char *name, uint32_t reserved,
                     uint32_t value) {
    rules.report(rule, "reserved bits of " + std::string(name) + " written as 0",
                 std::string(name) + " written " + word_text(value) + ", reserved bits " +
                     word_text(value & reserved));
}

std::string byte_text(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

} // namespace chip
