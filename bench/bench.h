#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fastest of several runs: the figure least disturbed by the machine.
double bestOf(int runs, const std::function<void()>& work);

// Rows of figures, each printed beside its aim.
class Table {
public:
    void add(std::string name, double seconds, std::string aim);
    void note(std::string text);
    void print() const;

private:
    struct Row {
        std::string name;
        double seconds = 0;
        std::string aim;
    };
    std::vector<Row> rows_;
};

// A folder for the benchmark's files, removed at exit.
class Workspace {
public:
    Workspace();
    // A fresh folder inside `parent`, removed with the workspace.
    explicit Workspace(const std::filesystem::path& parent);
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Wall-clock seconds of a shell command, or a negative value when it fails.
double timeCommand(const std::string& command);

void readRows(Table& table, const Workspace& workspace);
void registrationRows(Table& table);

// Runs the benchmark on at most `cores` processors, the machine the aims are set for.
void limitToCores(int cores);
void hdrRows(Table& table, const Workspace& workspace);
// fuse LONG SHORT OUTPUT.fits
int fuseCommand(const std::vector<std::string>& args);
void stackRows(Table& table, const Workspace& workspace);
void denseRows(Table& table, const Workspace& workspace);

// analyse LIGHTS [CALIBRATION…]: a line per light with its measurement and grade.
int analyseCommand(const std::vector<std::string>& args);
// night FOLDER: writes the benchmark's simulated night, its lights and its calibration.
int nightCommand(const std::vector<std::string>& args);
// stack [--robust] [--live] LIGHTS OUTPUT [CALIBRATION…]: the phase times of one run.
int stackCommand(const std::vector<std::string>& args);

}  // namespace tarvo::bench
