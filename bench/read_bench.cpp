// Reading speed for a 24-megapixel light: plain 16-bit with saturation
// detection, tile-compressed against funpack, and a header alone.

#include "bench.h"

#include "image/fits.h"
#include "platform/byte_reader.h"
#include "platform/files.h"

#include <fmt/format.h>

#include <fcntl.h>

#include <cmath>
#include <random>

namespace tarvo::bench {

namespace {

constexpr int64_t width = 6000;
constexpr int64_t height = 4000;

// A sky of 16-bit samples: a gradient, noise and a few saturated blocks.
std::filesystem::path writeLight(const Workspace& workspace) {
    auto path = workspace / "light16.fits";
    std::vector<std::string> cards = {"SATURATE= 65535", "EXPTIME = 300.0"};
    const auto bytes = FITS::plainFITS(
        16, width, height, 1, cards, {{"BZERO", "32768"}}, width * height * 2, [](std::span<uint8_t> out) {
            std::mt19937 random(7);
            std::normal_distribution<float> noise(0, 12);
            for (int64_t y = 0; y < height; ++y) {
                for (int64_t x = 0; x < width; ++x) {
                    float v = 1200.0f + static_cast<float>(x + y) * 0.01f + noise(random);
                    if ((x / 500 + y / 500) % 7 == 0 && x % 500 < 20) v = 65535;
                    const auto stored = static_cast<int16_t>(std::lround(v) - 32768);
                    storeBE16(out.data() + (y * width + x) * 2, static_cast<uint16_t>(stored));
                }
            }
        });
    FileDescriptor fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    writeAll(fd.get(), bytes.span(), path);
    fd.close(path);
    return path;
}

}  // namespace

void readRows(Table& table, const Workspace& workspace) {
    const auto light = writeLight(workspace);
    FITS::read(light);  // the page cache holds the file from here on, as it would after a copy
    table.add("Lectura FITS 16 bits con saturación, 24 Mpx",
              bestOf(5, [&] { FITS::read(light, {.detectSaturation = true}); }), "≈ 50 ms");
    table.add("Solo la cabecera, 24 Mpx", bestOf(20, [&] { FITS::readHeader(light); }), "sin leer los datos");

    for (const auto& [name, flags] : std::vector<std::pair<std::string, std::string>>{{"Rice", "-r"}, {"GZIP", "-g"}}) {
        const auto packed = workspace / (name + ".fits.fz");
        const auto command = fmt::format("fpack {} -O '{}' '{}' 2>/dev/null", flags, packed.string(), light.string());
        if (timeCommand(command) < 0) {
            table.note(fmt::format("{}: fpack no está instalado", name));
            continue;
        }
        try {
            const double ours = bestOf(3, [&] { FITS::read(packed); });
            const double theirs =
                bestOf(3, [&] { timeCommand(fmt::format("funpack -S '{}' > /dev/null 2>&1", packed.string())); });
            table.add(fmt::format("Lectura {} (fpack), 24 Mpx", name), ours,
                      fmt::format("< funpack: {:.1f} ms", theirs * 1000));
        } catch (const std::exception& error) {
            table.note(fmt::format("{}: {}", name, error.what()));
        }
    }
}

}  // namespace tarvo::bench
