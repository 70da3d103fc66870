#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {

// The folder of real sample files, or nothing when it is absent.
std::optional<std::filesystem::path> samplesFolder();
// Skips the current test when the samples are absent; else names their folder:
//   TARVO_REQUIRE_SAMPLES(samples);
#define TARVO_REQUIRE_SAMPLES(name)                                  \
    const auto name##Found = ::tarvo::test::samplesFolder();         \
    if (!name##Found) GTEST_SKIP() << "The sample folder is absent"; \
    const std::filesystem::path name = *name##Found

// True when a command-line tool is on the PATH.
bool haveTool(const std::string& name);
#define TARVO_REQUIRE_TOOL(name) \
    if (!::tarvo::test::haveTool(name)) GTEST_SKIP() << name << " is not installed"

// Runs a shell command; returns its exit status and its standard output.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult runCommand(const std::string& command);
std::string shellQuoted(const std::filesystem::path& path);

// A fresh folder removed with its contents when the object goes away.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Cuts a file to half its length and writes it back whole, over and over,
// while it lives, as a sync tool or a program rewriting a folder would; it
// leaves the file whole. A whole file rests for a few ticks of the file
// system's clock, by which a reader tells that it was written meanwhile.
class FileShrinker {
public:
    FileShrinker(std::filesystem::path path, std::vector<uint8_t> bytes);
    ~FileShrinker();
    FileShrinker(const FileShrinker&) = delete;
    FileShrinker& operator=(const FileShrinker&) = delete;

private:
    void run();

    std::filesystem::path path_;
    std::vector<uint8_t> bytes_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// While one lives, this process may write files of at most `bytes` bytes:
// a write past that fails as on a full disk, without the signal that would
// end the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    uint64_t previousLimit_ = 0;
    void (*previousHandler_)(int) = nullptr;
};

std::vector<uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
void writeFile(const std::filesystem::path& path, const std::string& text);
// The names of the entries of a folder, sorted.
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

// SHA-256 of bytes, in lower-case hex.
std::string sha256(std::span<const uint8_t> bytes);

}  // namespace tarvo::test
