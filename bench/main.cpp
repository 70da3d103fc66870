// tarvo-bench: a developer's instrument for speed and memory. Never installed.

#include "bench.h"
#include "image/fits.h"
#include "platform/errors.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, which a change of the system's time does not disturb.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// read FILE [DUMP]: prints WIDTH HEIGHT CHANNELS SECONDS; DUMP receives the
// planar samples as little-endian floats.
int readCommand(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) throw std::invalid_argument("uso: tarvo-bench read ARCHIVO [VOLCADO]");
    const auto start = Clock::now();
    const auto image = tarvo::FITS::read(args[0]);
    // Taken before printing and dumping, so the figure is the read alone.
    const double seconds = secondsSince(start);
    fmt::print("{} {} {} {:.6f}\n", image.width, image.height, image.channels, seconds);
    if (args.size() == 2) {
        std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
        // Writes the floats as they lie in memory, plane after plane, so the byte order of the
        // dump is the machine's own.
        out.write(reinterpret_cast<const char*>(image.pixels.data()),
                  static_cast<std::streamsize>(image.pixels.size() * sizeof(float)));
        // A file that did not open is caught here too, since writing to a failed stream leaves it
        // failed.
        if (!out) throw std::runtime_error("no se pudo escribir " + args[1]);
    }
    return 0;
}

// cards FILE: the header cards of the image as read, without its pixels,
// each padded to its 80 columns, END last.
int cardsCommand(const std::vector<std::string>& args) {
    if (args.size() != 1) throw std::invalid_argument("uso: tarvo-bench cards ARCHIVO");
    const auto header = tarvo::FITS::readHeader(args[0]);
    // The width pads a short card and the precision cuts a long one, so each line has 80 columns
    // either way.
    for (const auto& card : header.cards) fmt::print("{:<80.80}\n", card);
    fmt::print("{:<80}\n", "END");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The aims are set for 8 cores; TARVO_BENCH_CORES changes that.
    const char* cores = std::getenv("TARVO_BENCH_CORES");
    // Done before any command so that threads started later inherit the limit. Text that is not a
    // number reads as 0, which leaves an empty set of processors; the kernel refuses it and the
    // limit stays as it was.
    tarvo::bench::limitToCores(cores ? std::atoi(cores) : 8);
    try {
        using Rows = void (*)(tarvo::bench::Table&, const tarvo::bench::Workspace&);
        // Runs the given groups of rows in order, in one workspace, and prints at the end. If one
        // of them throws, no table is printed, but the workspace is still removed on the way out.
        const auto tableOf = [](std::initializer_list<Rows> rows) {
            const tarvo::bench::Workspace workspace;
            tarvo::bench::Table table;
            for (const auto add : rows) add(table, workspace);
            table.print();
            return 0;
        };
        // With no arguments the whole table runs. The lambda among the entries drops the
        // workspace, to fit registrationRows, which takes none, to the common signature; having no
        // captures, it converts to the plain function pointer.
        if (args.empty())
            return tableOf({tarvo::bench::readRows,
                            [](tarvo::bench::Table& table, const tarvo::bench::Workspace&) {
                                tarvo::bench::registrationRows(table);
                            },
                            tarvo::bench::hdrRows, tarvo::bench::stackRows, tarvo::bench::denseRows});
        // The two table names count only when they stand alone; with anything after them they fall
        // through to the usage text.
        if (args[0] == "hdr" && args.size() == 1) return tableOf({tarvo::bench::hdrRows});
        if (args[0] == "dense" && args.size() == 1) return tableOf({tarvo::bench::denseRows});
        // The commands get their arguments without their own name, so args[0] there is the first
        // one after it.
        if (args[0] == "read") return readCommand({args.begin() + 1, args.end()});
        if (args[0] == "cards") return cardsCommand({args.begin() + 1, args.end()});
        if (args[0] == "fuse") return tarvo::bench::fuseCommand({args.begin() + 1, args.end()});
        if (args[0] == "analyse") return tarvo::bench::analyseCommand({args.begin() + 1, args.end()});
        if (args[0] == "night") return tarvo::bench::nightCommand({args.begin() + 1, args.end()});
        if (args[0] == "stack") return tarvo::bench::stackCommand({args.begin() + 1, args.end()});
        // Reached when no command matched. The text goes to the error stream and the exit code is
        // 1, the same as for a failure.
        std::fprintf(
            stderr,
            "uso: tarvo-bench [hdr | dense | read ARCHIVO [VOLCADO] | cards ARCHIVO | analyse LIGHTS [CALIBRACIÓN…] | "
            "stack [--robust] [--live] [--weighting uniform|nebula|stars] [--reference first|auto] [--demosaic "
            "bilinear|malvar] LIGHTS SALIDA [CALIBRACIÓN…] | night CARPETA [ANCHO ALTO LIGHTS bayer|mono [dense "
            "[SEMILLA] [trailed]]] | fuse LARGA CORTA SALIDA.fits]\n");
        return 1;
    } catch (...) {
        // In the words the window would use, file errors and memory included.
        std::fprintf(stderr, "%s\n", tarvo::failureDescription(std::current_exception()).c_str());
    }
    return 1;
}
