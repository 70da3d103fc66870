/*
 * Cuts, rewrites, renames and replaces files under a live mapping, then checks what the mapped
 * bytes read as and whether changed() tells of it. The sizes are multiples of the system's page,
 * because a read past a cut faults only on pages that lie wholly beyond the new end. The file
 * contents hold no zero byte, so a zero read through a mapping stands for lost data. The last
 * tests map from several threads at once and check that a fault outside these mappings still ends
 * the process.
 */
#include "platform/bytes.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

const int64_t page = ::sysconf(_SC_PAGE_SIZE);

// Values run from 1 to 251 and start over, so index 250 gives 251 and index 251 gives 1. Because
// 251 divides no page size, neighbouring pages differ: with pages of 4096 bytes the second starts
// at 81, not 1, and a page read from the wrong place shows.
std::vector<uint8_t> pattern(int64_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(1 + i % 251);
    return bytes;
}

// The system call needs its leading :: since this helper hides its name. A failed ASSERT leaves
// only the helper, not the test that called it.
void truncate(const std::filesystem::path& path, int64_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

TEST(MappedFile, ACutUnderTheMappingReadsZerosAndIsTold) {
    const struct {
        int64_t size;
        int64_t cut;
    } cases[] = {
        {5 * page, 2 * page},             // whole pages lost: they would fault
        {5 * page, 0},                    // every page lost
        {3 * page + 100, 2 * page + 7},   // cut inside a page
        {2 * page + 900, 2 * page + 80},  // cut inside the last page: no page faults
    };
    for (const auto& c : cases) {
        const test::TemporaryFolder folder;
        const auto path = folder / "light.fits";
        const auto written = pattern(c.size);
        test::writeFile(path, written);
        const Bytes bytes = Bytes::mapFile(path);
        // Taken before the cut and asked after it: a slice must learn of a change to the file
        // although it covers only part of the mapping.
        const Bytes tail = bytes.slice(page, c.size - page);
        EXPECT_FALSE(bytes.changed());
        truncate(path, c.cut);
        int64_t lost = 0;
        for (int64_t i = 0; i < bytes.size(); ++i) {
            if (i < c.cut) {
                ASSERT_EQ(bytes[i], written[static_cast<size_t>(i)]) << i;
            } else {
                lost += bytes[i] == 0;
            }
        }
        // For the third case the cut leaves 2 pages and 7 bytes of 3 pages and 100, so one page
        // and 93 bytes must read as zero. In the fourth the 820 lost bytes share a page with kept
        // ones, so changed() must notice the cut without any fault to tell it.
        EXPECT_EQ(lost, c.size - c.cut) << c.size << " cut to " << c.cut;
        EXPECT_TRUE(bytes.changed()) << c.size << " cut to " << c.cut;
        EXPECT_TRUE(tail.changed());
    }
}

TEST(MappedFile, AFileWrittenAgainHasChangedOneRenamedOrReplacedHasNot) {
    const test::TemporaryFolder folder;
    const auto path = folder / "dark.fits";
    test::writeFile(path, pattern(3 * page));
    const Bytes rewritten = Bytes::mapFile(path);
    {
        // Cut and written back whole before a page was read: it reads whole,
        // yet what was read in between cannot be trusted.
        const auto whole = pattern(3 * page);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock tick of the first writing
        truncate(path, page / 2);
        // Opened without O_TRUNC, so the half page left by the cut stays and only the rest is
        // written back to the same file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, whole.data() + page / 2, whole.size() - page / 2, page / 2),
                  static_cast<ssize_t>(whole.size() - page / 2));
        ::close(fd);
    }
    EXPECT_EQ(rewritten[3 * page - 1], pattern(3 * page).back());
    EXPECT_TRUE(rewritten.changed());

    // A new mapping counts changes from the moment it is made, so the rewriting above does not
    // mark it.
    const Bytes renamed = Bytes::mapFile(path);
    std::filesystem::rename(path, folder / "dark_1.fits");
    EXPECT_FALSE(renamed.changed());

    const Bytes replaced = Bytes::mapFile(folder / "dark_1.fits");
    test::writeFile(folder / "other.fits", pattern(page));
    std::filesystem::rename(folder / "other.fits", folder / "dark_1.fits");  // the mapping keeps the old file, whole
    EXPECT_FALSE(replaced.changed());
    // The replacing file is one page long, so this byte in the third page can come only from the
    // old file.
    EXPECT_EQ(replaced[3 * page - 1], pattern(3 * page).back());

    EXPECT_FALSE(Bytes::owned(pattern(10)).changed());
}

TEST(MappedFile, ManyMappingsComeAndGoAcrossThreads) {
    const test::TemporaryFolder folder;
    const auto path = folder / "flat.fits";
    test::writeFile(path, pattern(2 * page));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < 500; ++k) {
                const Bytes bytes = Bytes::mapFile(path);
                // Each round drops its mapping at the end of the body, so mapping, reading and
                // unmapping overlap among the four threads.
                ASSERT_EQ(bytes[2 * page - 1], pattern(2 * page).back());
                ASSERT_FALSE(bytes.changed());
            }
        });
    for (auto& thread : threads) thread.join();
}

TEST(MappedFileDeathTest, AFaultOutsideTheSystemsMappingsStillEndsTheProcess) {
    const test::TemporaryFolder folder;
    const auto path = folder / "foreign.bin";
    test::writeFile(path, pattern(4 * page));
    const Bytes ours = Bytes::mapFile(path);  // the handler is in place
    // The statement runs in a child process, which cuts the file to one page and reads the fourth
    // through a mapping of its own. The volatile pointer keeps the compiler from dropping a read
    // whose value goes unused.
    EXPECT_DEATH(
        {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            auto* foreign = static_cast<volatile const uint8_t*>(
                ::mmap(nullptr, static_cast<size_t>(4 * page), PROT_READ, MAP_PRIVATE, fd, 0));
            ::ftruncate(::open(path.c_str(), O_WRONLY | O_CLOEXEC), page);
            (void)foreign[3 * page];
        },
        "");  // by the signal, or by the sanitizer's report of it
    // A signal that was raised, not caused by a memory access, must end the process too, even with
    // the handler in place.
    EXPECT_DEATH(::raise(SIGBUS), "");
}

}  // namespace
}  // namespace tarvo
