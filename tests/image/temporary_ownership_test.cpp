/*
 * Checks who may remove temporary files and folders, and when. Ownership is shown by a file lock:
 * ForeignLock takes one from a child process, while FITSFileWriter, WorkingFolder and hold take
 * theirs in this process. The Ownership fixture plants partial files and working folders in a
 * fresh folder, some locked and some given an older time; the tests then start a sweep, either
 * directly or by using a writer or a working folder, and look at what is left.
 */
#include "image/temporary_ownership.h"
#include "platform/text.h"
#include "support/errors.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TemporaryOwnership::Clock;

// Holds a lock from another process, as another window or instance would.
class ForeignLock {
public:
    // Returns once the lock is held, so a test can sweep straight after making one. The child
    // reports through the pipe and then sleeps with its descriptor open, which keeps the lock.
    explicit ForeignLock(const fs::path& file) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        child_ = ::fork();
        if (child_ == 0) {
            // O_CREAT lets a test lock a file that is not there yet.
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
            ::flock(fd, LOCK_EX);
            char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            ::pause();
            ::_exit(0);
        }
        // The read blocks until the child has its lock and writes its byte. Without this wait a
        // sweep could run before the lock exists.
        char byte;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // The kernel drops the lock when the killed child's descriptor closes. Waiting for the child
    // makes sure it has ended before the test goes on, and leaves no zombie.
    ~ForeignLock() {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }

private:
    pid_t child_ = -1;
};

// Moves the modification time back on the file system's own clock, which need not share its epoch
// with Clock.
void setAge(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

class Ownership : public ::testing::Test {
protected:
    // A partial file of 10 bytes that nobody locks. Its fresh UUID lets several stand for the same
    // output.
    fs::path partial(const std::string& of) {
        const auto path = folder / TemporaryOwnership::partialName(of, newUUID());
        test::writeFile(path, std::string(10, 'x'));
        return path;
    }
    // Holds 100 + 20 + 30 = 150 bytes, spread over a plain file, a hidden one and one in a
    // subfolder, so that byte counts show whether the whole tree was measured. The lock file is
    // empty and is not locked here; a test that wants it held adds a ForeignLock.
    fs::path workingFolder(bool withLock) {
        const auto path = folder / (std::string(TemporaryOwnership::stagingPrefix) + newUUID());
        fs::create_directory(path);
        test::writeFile(path / "frame-1.float", std::string(100, 'x'));
        test::writeFile(path / ".hidden", std::string(20, 'x'));
        fs::create_directory(path / "Calibración");
        test::writeFile(path / "Calibración" / "master_bias.fits", std::string(30, 'x'));
        if (withLock) test::writeFile(path / TemporaryOwnership::lockName, std::string());
        return path;
    }
    test::TemporaryFolder folder;
};

// A writer killed while it wrote one output left its partial file; the next
// writer of any output in that folder removes it, and nothing live or not ours.
TEST_F(Ownership, WriterSweepsUnheldPartialsOfEveryDestination) {
    const auto unheld = partial("a.fits");
    const auto held = partial("a.fits");
    const auto other = partial("b.tiff");
    // A destination whose name starts with this writer's own; its leftovers are swept like those
    // of b.tiff.
    const auto backup = partial("a.fits.bak");
    const auto userOwn = folder / ".a.fits.copia.partial";  // a user's own file, not ours
    const auto visible = folder / "a.fits.partial";
    const auto working = workingFolder(false);  // a run's folder is no writer's to sweep
    test::writeFile(userOwn, std::string("mine"));
    test::writeFile(visible, std::string("mine"));
    const ForeignLock lock(held);
    {
        // Making the writer is what sweeps: nothing is appended or committed in this block.
        FITSFileWriter writer(folder / "a.fits");
        EXPECT_FALSE(fs::exists(unheld));
        EXPECT_TRUE(fs::exists(held));
        EXPECT_FALSE(fs::exists(other));
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_TRUE(fs::exists(userOwn));
        EXPECT_TRUE(fs::exists(visible));
        EXPECT_TRUE(fs::exists(working));
        EXPECT_TRUE(fs::exists(writer.temporary()));
        // The writer locks its own partial file, which is what spares it from the sweeps of other
        // writers.
        EXPECT_TRUE(TemporaryOwnership::isHeld(writer.temporary()));
    }
}

// The partial file of a text written whole is held while it is written, so a
// writer in another window never takes it for a killed one's.
TEST_F(Ownership, ATextWrittenWholeHoldsItsPartialFileUntilItIsInPlace) {
    const auto destination = folder / "ajustes.json";
    std::thread sweeper([&] {
        // The sweeps race with the writes below. Were a partial file left unlocked at some moment,
        // a sweep could delete it before it reaches its final name.
        for (int k = 0; k < 1000; ++k) TemporaryOwnership::removeOrphanedPartials(folder.path(), Clock::now());
    });
    for (int k = 0; k < 80; ++k) writeFileAtomically(destination, std::string(20'000, 'a' + k % 26));
    sweeper.join();
    EXPECT_EQ(test::folderEntries(folder.path()), std::vector<std::string>{"ajustes.json"});
}

TEST_F(Ownership, DroppedWriterLeavesNothingAndCommitReplacesAtOnce) {
    const auto destination = folder / "a.fits";
    test::writeFile(destination, std::string("old"));
    {
        // Goes out of scope without commit, so the old three bytes must stay and the partial file
        // must go.
        FITSFileWriter writer(destination);
        writer.append(std::vector<uint8_t>(100, 1));
    }
    EXPECT_EQ(test::folderEntries(folder.path()), std::vector<std::string>{"a.fits"});
    EXPECT_EQ(test::readFile(destination).size(), 3u);

    FITSFileWriter writer(destination);
    writer.append(std::vector<uint8_t>(100, 1));
    writer.commit();
    EXPECT_TRUE(writer.committed());
    EXPECT_EQ(test::folderEntries(folder.path()), std::vector<std::string>{"a.fits"});
    EXPECT_EQ(test::readFile(destination).size(), 100u);
}

// A disk that fills while an output is written: the failure names the file
// the user chose, in its folder, never the hidden partial file.
TEST_F(Ownership, AFailedWriteNamesTheDestination) {
    const auto destination = folder / "M42_HDR.fits";
    std::string message;
    try {
        // Declared before the writer, so the writer is destroyed first and has to clean up while
        // the limit still holds. If nothing throws, message stays empty and the check below fails.
        const test::FileSizeLimit small(4096);
        FITSFileWriter writer(destination);
        writer.append(std::vector<uint8_t>(10'000, 1));
    } catch (const std::system_error& error) {
        message = error.what();
    }
    EXPECT_TRUE(message.starts_with("No se pudo escribir " + destination.string() + ":")) << message;
    EXPECT_TRUE(test::folderEntries(folder.path()).empty());
}

TEST(ChosenFolder, IsTheFolderAboveARunsWorkingFolder) {
    // The folder is never created: the answer comes from the names in the path alone.
    const fs::path out = "/noche/salida";
    EXPECT_EQ(TemporaryOwnership::chosenFolder(out / "M42.fits"), out);
    EXPECT_EQ(TemporaryOwnership::chosenFolder(out / (std::string(TemporaryOwnership::stagingPrefix) + newUUID()) /
                                               "frame-5.float"),
              out);
}

TEST_F(Ownership, RunStartRemovesAbandonedWorkingFoldersAndPartials) {
    const auto held = workingFolder(true);
    const ForeignLock lock(held / TemporaryOwnership::lockName);
    // Has a lock file that nobody holds. That is enough for it to go, even though its frame was
    // written just now.
    const auto crashed = workingFolder(true);
    setAge(crashed / "frame-1.float", 0s);
    // Without a lock file age decides, and the limit is 12 hours, or 43,200 s. This folder gets
    // contents 5 s younger than that, and the next one contents 6 s older.
    const auto justStale = workingFolder(false);
    const auto stale = workingFolder(false);
    const auto empty = folder / (std::string(TemporaryOwnership::stagingPrefix) + newUUID());
    fs::create_directory(empty);
    const auto foreignFolder = folder / ".Noctilume de otro";  // not named by us
    fs::create_directory(foreignFolder);
    const auto partialFile = partial("master_300s.fits");

    const auto now = Clock::now();
    const auto before = [&](std::chrono::seconds age) {
        // The file clock reads later than at the moment now was taken, so the time elapsed since
        // is subtracted too. If 2 s have passed, an age of 10 s means 12 s before the file clock's
        // present, and the ages stay exact on a slow machine.
        return fs::file_time_type::clock::now() - (Clock::now() - now) - age;
    };
    for (const auto& f : fs::recursive_directory_iterator(justStale))
        fs::last_write_time(f.path(), before(43'200s - 5s));
    // The iterator yields what is inside the folder but not the folder itself, whose own time
    // stays recent. The contents' age must therefore be what condemns it.
    for (const auto& f : fs::recursive_directory_iterator(stale)) fs::last_write_time(f.path(), before(43'201s + 5s));
    fs::last_write_time(empty, before(50'000s));

    const auto removed = TemporaryOwnership::removeOrphans(folder.path(), std::nullopt, now);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_TRUE(fs::exists(justStale));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_TRUE(fs::exists(foreignFolder));
    EXPECT_FALSE(fs::exists(partialFile));
    // The crashed, stale and empty folders and the partial file.
    EXPECT_EQ(removed.count, 4);
    EXPECT_EQ(removed.bytes, (100 + 20 + 30 + 0) + (100 + 20 + 30) + 0 + 10);
}

// An empty working folder without its lock was left by an owner that died
// before locking it, or could not remove it: after a minute it goes.
TEST_F(Ownership, AnEmptyUnlockedWorkingFolderGoesAfterAMinute) {
    const auto fresh = folder / (std::string(TemporaryOwnership::calibrationPrefix) + newUUID());
    const auto old = folder / (std::string(TemporaryOwnership::stagingPrefix) + newUUID());
    fs::create_directory(fresh);
    fs::create_directory(old);
    // One second past the limit, while the other folder is only just made.
    setAge(old, 61s);
    const auto removed = TemporaryOwnership::removeOrphans(folder.path(), std::nullopt, Clock::now());
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(removed.count, 1);
}

TEST_F(Ownership, AWorkingFolderIsMadeOnFirstUseSweptAfterAKillAndGoneWithItsOwner) {
    // One a killed combination left: its lock file, unheld, and a decoded copy.
    const auto killed = folder / (std::string(TemporaryOwnership::calibrationPrefix) + newUUID());
    fs::create_directory(killed);
    test::writeFile(killed / TemporaryOwnership::lockName, std::string());
    test::writeFile(killed / (newUUID() + ".fits"), std::string(2880, ' '));
    {
        WorkingFolder scratch(folder.path(), TemporaryOwnership::calibrationPrefix);
        EXPECT_TRUE(fs::exists(killed));  // nothing happens before it is used
        // The first call sweeps the leftovers and makes the locked folder; the second returns the
        // same path and makes no other.
        const auto path = scratch.path();
        EXPECT_EQ(scratch.path(), path);
        EXPECT_FALSE(fs::exists(killed));
        EXPECT_TRUE(TemporaryOwnership::isHeld(path / TemporaryOwnership::lockName));
        EXPECT_EQ(test::folderEntries(folder.path()), std::vector<std::string>{path.filename().string()});
    }
    EXPECT_TRUE(test::folderEntries(folder.path()).empty());
}

// A TMPDIR that does not exist is named, and not made behind the user's back.
TEST_F(Ownership, AMissingTemporaryFolderIsNamedNotMade) {
    const auto missing = folder / "no-existe";
    WorkingFolder scratch(missing, TemporaryOwnership::calibrationPrefix);
    // Constructing the WorkingFolder above does not fail. The missing folder is reported when the
    // path is first asked for.
    EXPECT_EQ(test::failureMessage([&] { scratch.path(); }),
              "La carpeta temporal " + missing.string() + " no existe. Créala o indica otra con TMPDIR.");
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Ownership, HoldAndReleaseTheWorkingFolderLock) {
    const auto path = folder / "run";
    fs::create_directory(path);
    auto descriptor = TemporaryOwnership::hold(path);
    ASSERT_TRUE(descriptor);
    EXPECT_TRUE(TemporaryOwnership::isHeld(path / TemporaryOwnership::lockName));
    EXPECT_EQ(fs::status(path / TemporaryOwnership::lockName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    TemporaryOwnership::release(descriptor);
    // Releasing also empties the optional, so the caller cannot go on using a closed descriptor.
    // Releasing an empty one, as below, does nothing.
    EXPECT_FALSE(descriptor);
    EXPECT_FALSE(TemporaryOwnership::isHeld(path / TemporaryOwnership::lockName));
    std::optional<FileDescriptor> none;
    TemporaryOwnership::release(none);

    const ForeignLock lock(path / TemporaryOwnership::lockName);
    // A lock held elsewhere gives an empty result instead of waiting, and the other owner's lock
    // file stays where it is.
    EXPECT_FALSE(TemporaryOwnership::hold(path));
    EXPECT_TRUE(fs::exists(path / TemporaryOwnership::lockName));
}

}  // namespace
}  // namespace tarvo
