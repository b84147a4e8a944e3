// Requirements of the parts' datasheets, checked by the models as the firmware drives them.
// A model declares each requirement it checks as a named Rule beside its code and reports a
// broken one here, with the figure the datasheet asks for, the figure measured on the board
// and the board time. The model itself stays as permissive as the part: it goes on doing what
// the part does (or, where the datasheet is silent, what its rule's text says), and the run's
// owner decides what a violation means for the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "chip/time.h"

namespace chip {

struct Rule {
    const char *name;        // "part.requirement", e.g. "ads1120.cs-setup"
    const char *requirement; // what the datasheet asks for
    const char *when_broken; // what the model does then
};

struct Violation {
    const Rule *rule;
    Time at;
    std::string required;
    std::string measured;
};

class Rules {
  public:
    // Models without a clock of their own report at the time of `scheduler`.
    explicit Rules(const Scheduler *scheduler = nullptr) : scheduler_(scheduler) {}

    // Each rule's first violations are printed and kept; the rest are only counted, so a
    // firmware that breaks a rule in every cycle of a long run neither floods stderr nor
    // fills memory.
    static constexpr unsigned kShownPerRule = 5;

    void report(const Rule &rule, Time at, std::string required, std::string measured);

    // While one lives, nothing is reported: a debugger's look at a register, or a write it
    // makes, is not the firmware's access.
    class Muted {
      public:
        explicit Muted(Rules &rules) : rules_(rules) { ++rules_.muted_; }
        ~Muted() { --rules_.muted_; }
        Muted(const Muted &) = delete;
        Muted &operator=(const Muted &) = delete;

      private:
        Rules &rules_;
    };
    // At the current board time.
    void report(const Rule &rule, std::string required, std::string measured) {
        report(rule, scheduler_ ? scheduler_->now() : 0, std::move(required), std::move(measured));
    }

    uint64_t count() const { return total_; }
    uint64_t count(const char *name) const;
    // The kept violations, in the order they happened.
    const std::vector<Violation> &violations() const { return kept_; }

    // Where violations are printed: stderr by default, nowhere when null.
    FILE *out = stderr;

    // "rule NAME broken at S s: required ..., measured ..."
    static std::string describe(const Violation &v);
    // One line per rule broken, with how often, for the end of a run.
    std::string summary() const;

  private:
    struct Tally {
        const Rule *rule;
        uint64_t count;
    };
    const Scheduler *scheduler_;
    unsigned muted_ = 0;
    std::vector<Tally> tallies_;
    std::vector<Violation> kept_;
    uint64_t total_ = 0;
};

// Figures as the datasheets write them: "57.813 us", "50 ns", "54.688 ms".
std::string duration_text(double ns);
inline std::string duration_text(Time ns) {
    return duration_text(static_cast<double>(ns));
}
// A byte as "0x43", a register value as "0x00000175".
std::string byte_text(uint8_t value);
std::string word_text(uint32_t value);

// Reports a write of `value` to register `name` that sets any of its `reserved` bits (the
// reference manual asks them kept at their reset value, 0).
void report_reserved(Rules &rules, const Rule &rule, const char *name, uint32_t reserved,
                     uint32_t value);
// Every register write asks: the check itself is inline, the report is not.
inline void check_reserved(Rules &rules, const Rule &rule, const char *name, uint32_t reserved,
                           uint32_t value) {
    if ((value & reserved) != 0)
        report_reserved(rules, rule, name, reserved, value);
}

} // namespace chip
