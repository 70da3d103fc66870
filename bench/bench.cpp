/*
 * Times work on a steady clock, gathers the figures as rows that stay unseen until the table is
 * printed, and lends the benchmarks a scratch folder deleted with its owner. A negative time marks
 * a failed command, and in a table a row of text alone. Narrowing the processors acts on the
 * calling thread and is inherited by threads started later, so it comes before the work.
 */
#include "bench.h"

#include "platform/files.h"
#include "platform/text.h"

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace tarvo::bench {

double bestOf(int runs, const std::function<void()>& work) {
    // Infinity loses to the first real time, and is what comes back when runs is zero.
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, secondsSince(start));
    }
    return best;
}

void Table::add(std::string name, double seconds, std::string aim) {
    rows_.push_back({std::move(name), seconds, std::move(aim)});
}

void Table::note(std::string text) { rows_.push_back({std::move(text), -1, {}}); }

void Table::print() const {
    fmt::print("{:<58} {:>12}  {}\n", "medida", "resultado", "objetivo");
    for (const auto& row : rows_) {
        if (row.seconds < 0) {
            fmt::print("{}\n", row.name);
            continue;
        }
        fmt::print("{:<58} {:>9.2f} ms  {}\n", row.name, row.seconds * 1000, row.aim);
    }
}

Workspace::Workspace() : Workspace(scratchDirectory()) {}

Workspace::Workspace(const std::filesystem::path& parent) : path_(parent / ("tarvo-bench-" + newUUID())) {
    std::filesystem::create_directories(path_);
}

Workspace::~Workspace() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void limitToCores(int cores) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) <= cores) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    // Takes the lowest allowed processors: from 2, 3, 6 and 7, with cores at 2, it keeps 2 and 3.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &chosen);
        ++taken;
    }
    sched_setaffinity(0, sizeof chosen, &chosen);
}

double timeCommand(const std::string& command) {
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    return status == 0 ? secondsSince(start) : -1;
}

}  // namespace tarvo::bench
