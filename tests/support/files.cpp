/*
 * Gives tests their access to files, shell commands and process limits. TemporaryFolder,
 * FileSizeLimit and FileShrinker each change something outside the object in the constructor and
 * undo or settle it in the destructor, so their scope decides how long the effect lasts. The
 * remaining functions keep no state between calls; sha256 condenses bytes to a hex string, which
 * lets contents be compared by a short text.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace tarvo::test {

// An unset variable, an empty one and a path that is no folder all give nullopt. The error_code
// overload keeps a failed lookup from throwing.
std::optional<std::filesystem::path> samplesFolder() {
    const char* folder = std::getenv("TARVO_SAMPLES");
    if (!folder || !*folder) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
    return std::filesystem::path(folder);
}

// Only the exit status counts, since the shell discards all output of the lookup.
bool haveTool(const std::string& name) { return runCommand("command -v " + name + " >/dev/null 2>&1").status == 0; }

// Captures standard output only; standard error still goes wherever the test program's own goes.
// The pipe is read to its end before pclose, so a command with much output is not cut off or left
// blocked on a full pipe.
CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    // A shell ended by a signal has no exit code and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Inside single quotes the shell takes everything literally except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::filesystem::path& path) {
    std::string quoted = "'";
    for (const char c : path.string()) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

TemporaryFolder::TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::random_device random;
    // An empty TMPDIR counts as unset. Two random numbers make it unlikely that test programs
    // running side by side share a folder.
    path_ = std::filesystem::path(base && *base ? base : "/tmp") /
            ("tarvo-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
    // Errors are collected here and dropped, because an exception leaving a destructor would end
    // the program.
    std::error_code ignored;
    // Tests may leave read-only folders behind them.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// Lowers the file size limit of the whole process, so a test can make writes fail partway. Other
// threads are affected too while the object lives.
FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    previousLimit_ = limit.rlim_cur;
    // By default the signal for exceeding the limit kills the process. Ignored, it lets the write
    // fail with an error code instead, so this must precede the lower limit.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes, and it may not exceed the hard one. With the hard limit
    // untouched, the destructor can raise the soft one again without privileges.
    limit.rlim_cur = std::min<rlim_t>(bytes, limit.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = previousLimit_;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The handler returns only after the limit is restored, the reverse of the constructor's
    // order.
    std::signal(SIGXFSZ, previousHandler_);
}

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    writeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The directory iterator has no defined order, so names are sorted to be comparable. Subfolders
// are listed but not entered, and a missing folder throws.
std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

namespace {

constexpr std::array<uint32_t, 64> k = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, as a shift by 32 is undefined; the callers use 2 to 25.
uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

}  // namespace

std::string sha256(std::span<const uint8_t> bytes) {
    std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::vector<uint8_t> message(bytes.begin(), bytes.end());
    // Taken from the input, since the padding must not count towards the length.
    const uint64_t bits = uint64_t{bytes.size()} * 8;
    // Padding fills whole blocks of 64 bytes: a 0x80 byte, zeros up to 56, then 8 length bytes. An
    // input of 55 bytes fits one block, while 56 bytes need two.
    message.push_back(0x80);
    while (message.size() % 64 != 56) message.push_back(0);
    // The length is in bits, highest byte first: 3 bytes of input end in 0x18, which is 24.
    for (int i = 7; i >= 0; --i) message.push_back(static_cast<uint8_t>(bits >> (i * 8)));
    for (size_t chunk = 0; chunk < message.size(); chunk += 64) {
        std::array<uint32_t, 64> w{};
        for (size_t i = 0; i < 16; ++i) {
            const uint8_t* p = &message[chunk + i * 4];
            // Words are assembled highest byte first, whatever the byte order of the machine.
            w[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        }
        for (size_t i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // Sums rely on unsigned arithmetic wrapping at 32 bits, here and in the rounds below.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // Copies the state, so h still holds the value before this block when the rounds' result
        // is added to it.
        auto [a, b, c, d, e, f, g, hh] = h;
        for (size_t i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = hh + s1 + ch + k[i] + w[i];
            const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + maj;
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
    std::string hex;
    for (const uint32_t word : h) {
        char piece[9];
        // Leading zeros are kept, so the result always has 64 digits; the ninth char holds the
        // terminator.
        std::snprintf(piece, sizeof piece, "%08x", word);
        hex += piece;
    }
    return hex;
}

// The thread starts during construction and reads the other members, so thread_ must be declared
// after them.
FileShrinker::FileShrinker(std::filesystem::path path, std::vector<uint8_t> bytes)
    : path_(std::move(path)), bytes_(std::move(bytes)), thread_([this] { run(); }) {}

FileShrinker::~FileShrinker() {
    stop_ = true;
    // Joining first ensures that no late truncation follows the final write, which leaves the file
    // complete.
    thread_.join();
    writeFile(path_, bytes_);
}

// Repeatedly cuts the file to half and restores it, so a reader can find it shorter than it was a
// moment before. Of 1001 bytes, 500 stay and 501 are written back.
void FileShrinker::run() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    const auto half = static_cast<off_t>(bytes_.size() / 2);
    while (!stop_) {
        // If the open failed, this call fails too and the loop ends at once.
        if (::ftruncate(fd, half) != 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (::pwrite(fd, bytes_.data() + half, bytes_.size() - static_cast<size_t>(half), half) < 0) break;
        // The file stays whole far longer than it stays cut, so most of the time a reader sees the
        // full length.
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
    ::close(fd);
}

}  // namespace tarvo::test
