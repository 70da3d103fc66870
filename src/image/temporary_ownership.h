#pragma once

#include "platform/files.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Who owns a temporary file or working folder is told by an advisory lock
// alone, which the system drops when its owner's descriptor closes or its
// process ends. A leftover is anything whose lock nobody holds.
namespace TemporaryOwnership {

inline constexpr std::string_view lockName = ".en-uso";
inline constexpr std::string_view stagingPrefix = ".Noctilume ";
// The working folder of a calibration combination, for decoded copies of its frames.
inline constexpr std::string_view calibrationPrefix = "Tarvo-calibracion-";
inline constexpr std::string_view partialSuffix = ".partial";
inline constexpr std::chrono::seconds staleAge{43'200};

using Clock = std::chrono::system_clock;

// Takes the folder's lock file; the owner keeps the descriptor for the run.
std::optional<FileDescriptor> hold(const std::filesystem::path& folder);
void release(std::optional<FileDescriptor>& descriptor);
bool isHeld(const std::filesystem::path& file);

// The partial-file name of a destination: ".<name>.<UUID>.partial".
std::string partialName(std::string_view destinationName, std::string_view uuid);
// True when name is ".<of>.<UUID>.partial" (any UUID); with no `of`, for any destination.
bool isPartialName(std::string_view name, std::optional<std::string_view> of);

// The folder a user chose for a file the system writes: the folder holding
// it, or above a working folder of a run, the folder that holds that one.
std::filesystem::path chosenFolder(const std::filesystem::path& file);

struct Removed {
    int64_t count = 0;
    int64_t bytes = 0;
};
// Removes unheld partial files (of one destination name when given) and,
// without a name, abandoned working folders. Never throws.
Removed removeOrphans(const std::filesystem::path& folder, std::optional<std::string_view> partialsOf,
                      Clock::time_point now);
// Removes the unheld partial files of every destination in the folder,
// and nothing else. Never throws.
Removed removeOrphanedPartials(const std::filesystem::path& folder, Clock::time_point now);

// An empty working folder without its lock is one whose owner died between
// making it and locking it, or failed to remove it: after this while it is
// abandoned, whatever its age.
inline constexpr std::chrono::seconds emptyFolderGrace{60};

}  // namespace TemporaryOwnership

// A working folder in a parent folder, "<prefix><UUID>", made on first use
// with its lock held, and removed with everything in it when the object
// goes. Making it first sweeps the parent of the working folders and
// partial files that nobody holds any longer, as a killed owner left them.
class WorkingFolder {
public:
    WorkingFolder(std::filesystem::path parent, std::string_view prefix);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    // The folder, made the first time; safe from several threads. A parent
    // that does not exist is not made: it is refused, with its name.
    const std::filesystem::path& path();
    const std::filesystem::path& parent() const { return parent_; }

private:
    std::filesystem::path parent_;
    std::filesystem::path path_;
    std::optional<FileDescriptor> lock_;
    std::mutex making_;
    bool made_ = false;
};

// Writes one FITS output into a locked hidden partial file beside its
// destination and moves it into place on commit. A writer dropped without
// commit removes its partial file; the destination is never touched.
class FITSFileWriter {
public:
    explicit FITSFileWriter(std::filesystem::path destination);
    ~FITSFileWriter();
    FITSFileWriter(const FITSFileWriter&) = delete;
    FITSFileWriter& operator=(const FITSFileWriter&) = delete;

    void append(std::span<const uint8_t> bytes);
    // Syncs, renames onto the destination, and only then lets the lock go.
    void commit();

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& temporary() const { return temporary_; }
    bool committed() const { return committed_; }

private:
    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    FileDescriptor handle_;
    bool committed_ = false;
};

}  // namespace tarvo
