// HDR fusion speed for two 24-megapixel colour masters: loading and
// measuring, a full composition, the previews of a slider drag and of a
// settled view, the TIFF export and the peak anonymous memory; and the
// `fuse` command on two masters of the user's.

#include "bench.h"

#include "hdr/display_tiff.h"
#include "hdr/hdr_session.h"
#include "hdr/preview.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "support/noise.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

namespace tarvo::bench {

namespace {

using test::gaussianNoise;
using test::mixBits;
using test::unitOf;

constexpr int64_t fieldWidth = 6000;
constexpr int64_t fieldHeight = 4000;
// The level where the long master clips. The nebula's core adds up to 304,000 to the sky, so even
// the weakest channel, at 0.7 of that, passes it.
constexpr float longClip = 60000;
// Scales stars and nebula by channel, but not the sky or pedestal, so the three planes differ in
// signal and share one background.
constexpr double channelFactors[3] = {1.0, 0.85, 0.7};

struct Star {
    double x, y, peak;
};

// The state starts from a fixed value, so each call gives the same stars. The long and the short
// master call it separately and still show one field.
std::vector<Star> fieldStars() {
    constexpr int count = 600;
    std::vector<Star> stars;
    stars.reserve(count);
    uint64_t state = 11;
    const auto next = [&] { return unitOf(state = mixBits(state)); };
    // Braces evaluate from left to right, so the draws go to x, y and peak in that order. Peaks
    // are spread evenly in logarithm, 500 × 40^u: a draw of 0.5 gives about 3,160. The margin of
    // 40 pixels keeps the star centres away from the edges.
    for (int k = 0; k < count; ++k)
        stars.push_back({40 + next() * (fieldWidth - 80), 40 + next() * (fieldHeight - 80),
                         std::exp(std::log(500.0) + next() * std::log(40.0))});
    return stars;
}

// What sets one simulated master apart from another; the stars and the nebula are the same for
// each. The pedestal counts only when the divisor is not 1, as a divisor of 1 takes the fixed sky
// level instead. Without a clip no sample is flagged.
struct MasterRecipe {
    double exposure = 300;
    double divisor = 1;  // long units per unit of this master
    float pedestal = 0;
    std::optional<float> clip;
    double noiseScale = 1;
    uint64_t noiseSeed = 1;
    double dx = 0, dy = 0;  // where the field lies on this master
};

// Sky, stars and a nebula whose core reaches 300,000 above the sky, in
// three channels, with read noise; samples at the clipping level are flagged.
FITS simulatedMaster(const MasterRecipe& recipe) {
    constexpr double sky = 1000, sigma = 1.3;
    const auto stars = fieldStars();
    const int64_t plane = fieldWidth * fieldHeight;
    FITS image;
    image.width = fieldWidth;
    image.height = fieldHeight;
    image.channels = 3;
    // Keyword, equals sign and a right-aligned value fill 30 columns, and the resize pads the card
    // with spaces to the 80 a FITS card has. The keyword map below gets the same text, so the two
    // agree.
    image.cards = {fmt::format("{:<8}= {:>20}", "EXPTIME", fmt::format("{:.1f}", recipe.exposure))};
    image.cards.front().resize(80, ' ');
    image.keywords["EXPTIME"] = fmt::format("{:.1f}", recipe.exposure);
    // Both buffers start with undefined contents, so the loops below must write each sample and
    // each flag of the three planes.
    image.pixels = SharedBuffer<float>::uninitialized(static_cast<size_t>(3 * plane));
    image.quality = SharedBuffer<uint8_t>::uninitialized(static_cast<size_t>(3 * plane));
    const auto pixels = image.pixels.mutableSpan();
    const auto flags = image.quality->mutableSpan();
    // Each task writes the samples of its own rows, and the noise is asked for by seed and sample
    // index, not drawn from a generator the tasks would share.
    parallelFor(fieldHeight, [&](Range rows) {
        // One row of star light, local to the task and cleared for each row it takes. It is summed
        // once and then used for the three channels.
        std::vector<double> signal(static_cast<size_t>(fieldWidth));
        for (const auto y : rows) {
            std::ranges::fill(signal, 0.0);
            // Turns a row of this master back into a row of the field: with dy at -2.1, row 100
            // shows field row 102.1.
            const double fy = static_cast<double>(y) - recipe.dy;
            for (const auto& s : stars) {
                // Stars are cut off 8 pixels from their centre, about six sigma, where the
                // brightest, with a peak near 20,000, adds about 0.0001.
                if (std::abs(s.y - fy) > 8) continue;
                const double sx = s.x + recipe.dx;
                for (auto x = static_cast<int64_t>(std::max(0.0, sx - 8));
                     x <= std::min<int64_t>(fieldWidth - 1, static_cast<int64_t>(sx + 8)); ++x) {
                    const double ddx = static_cast<double>(x) - sx, ddy = fy - s.y;
                    signal[static_cast<size_t>(x)] += s.peak * std::exp(-(ddx * ddx + ddy * ddy) / (2 * sigma * sigma));
                }
            }
            for (int64_t x = 0; x < fieldWidth; ++x) {
                const double px = static_cast<double>(x) - recipe.dx - 3300, py = fy - 1800;
                const double r2 = px * px + py * py;
                // A wide glow of 4,000 and a narrow core of 300,000 around the same centre, at
                // 3300, 1800 of the field.
                const double cloud =
                    4000 * std::exp(-r2 / (2 * 700.0 * 700.0)) + 300000 * std::exp(-r2 / (2 * 150.0 * 150.0));
                const double light = signal[static_cast<size_t>(x)] + cloud;
                for (int64_t c = 0; c < 3; ++c) {
                    const int64_t i = c * plane + y * fieldWidth + x;
                    const double truth = channelFactors[c] * light;
                    // At the core's centre, in the first channel and before noise, the long master
                    // gets 304,000 + 1,000 and the short one 304,000 / 10 + 200 = 30,600. So the
                    // short one holds detail where the long one clips.
                    double v = truth / recipe.divisor + (recipe.divisor == 1 ? sky : recipe.pedestal) +
                               10 * recipe.noiseScale * gaussianNoise(recipe.noiseSeed, i);
                    uint8_t flag = 0;
                    // The test comes after the noise, so the flag agrees with the stored value: a
                    // flagged sample holds exactly the clipping level.
                    if (recipe.clip && v >= *recipe.clip) {
                        v = *recipe.clip;
                        flag = PixelQuality::saturated;
                    }
                    pixels[static_cast<size_t>(i)] = static_cast<float>(v);
                    flags[static_cast<size_t>(i)] = flag;
                }
            }
        }
    });
    return image;
}

void writeMaster(const std::filesystem::path& path, const MasterRecipe& recipe) {
    simulatedMaster(recipe).save(path, {.history = "Simulated master.", .referenceWhite = 1, .preserveLong = true});
}

// Reads the kernel's count of anonymous resident memory for this process, which leaves out file
// pages such as the page cache. It gives 0 when the line is absent.
int64_t anonymousKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("RssAnon:")) return std::stoll(line.substr(8));
    return 0;
}

// The largest anonymous resident memory seen while it lives, sampled every few milliseconds.
class AnonymousMemoryPeak {
public:
    // The thread starts in the initialiser and reads the other two members at once. They are
    // declared before it and so are built first; keep sampler_ last.
    AnonymousMemoryPeak()
        : sampler_([this] {
              while (!stop_.load()) {
                  // Plain load and store are enough, since this thread is the sole writer of the
                  // peak.
                  peak_.store(std::max(peak_.load(), anonymousKilobytes()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    // The flag must be set before the join, or the loop would never end. Destroying a thread that
    // was not joined would end the program.
    ~AnonymousMemoryPeak() {
        stop_.store(true);
        sampler_.join();
    }
    // Takes one more reading, so a rise since the last sample still counts.
    double gigabytes() const { return static_cast<double>(std::max(peak_.load(), anonymousKilobytes())) / 1e6; }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<int64_t> peak_ = 0;
    std::thread sampler_;
};

// The options the session suggests, or the defaults when it suggests none, with preserveLong
// cleared. The table and the fuse command both take theirs from here.
FusionOptions blendOptions(const HDRSession& session) {
    auto options = session.suggestedOptions(FusionOptions{}).value_or(FusionOptions{});
    options.preserveLong.reset();
    return options;
}

}  // namespace

void hdrRows(Table& table, const Workspace& workspace) {
    const auto longPath = workspace / "hdr_long.fits", shortPath = workspace / "hdr_short.fits";
    writeMaster(longPath, {.exposure = 300, .clip = longClip});
    // A tenth of the exposure at a tenth of the scale, with its own noise and a shift that is not
    // a whole number of pixels, so loading has a real offset to measure.
    writeMaster(
        shortPath,
        {.exposure = 30, .divisor = 10, .pedestal = 200, .noiseScale = 0.3, .noiseSeed = 2, .dx = 3.4, .dy = -2.1});
    HDRSession::load(longPath, shortPath);  // the page cache holds both files from here on

    // Starts after the masters are written, so the buffers that simulated them are gone before
    // sampling begins. It then covers all the rows below.
    const AnonymousMemoryPeak memory;
    HDRSession session;
    table.add("HDR: carga y medida de dos másteres RGB de 24 Mpx",
              bestOf(2, [&] { session = HDRSession::load(longPath, shortPath); }), "≈ 1500 ms");
    const HDRSession copy = session;
    table.note(fmt::format("HDR: copiar la sesión comparte las muestras: {}",
                           copy.longMaster.pixels.sharesStorageWith(session.longMaster.pixels) &&
                                   copy.alignedPixels.sharesStorageWith(session.alignedPixels)
                               ? "sí"
                               : "no"));
    const auto options = blendOptions(session);
    FusionOutput output;
    table.add("HDR: composición completa, 24 Mpx", bestOf(3, [&] { output = session.compose(options); }), "≈ 400 ms");

    const PixelPoint middle{fieldWidth / 2, fieldHeight / 2};
    // Built outside the timed work, so the row counts the composition alone. The same holds for
    // the settled view below.
    const auto quick = session.previewSource(false, middle, 1040, 640);
    FusionOptions dragged = options;
    table.add("HDR: vista previa al arrastrar (560 px)",
              bestOf(10,
                     [&] {
                         // Switches between 80 and 81, so no two runs in a row ask for the same
                         // composition.
                         dragged.threshold = dragged.threshold == 80 ? 81 : 80;
                         quick.compose(dragged, {.mode = PreviewMode::hdr, .rasterLimit = 560});
                     }),
              "≈ 16 ms");
    const auto field = session.previewSource(false, middle, 1040);
    table.add("HDR: vista previa completa (2560 px)",
              bestOf(5, [&] { field.compose(options, {.mode = PreviewMode::hdr}); }), "≈ 150 ms");
    table.add("HDR: vista previa completa, todas las vistas",
              bestOf(3, [&] { field.compose(options, {.look = HDRPreviewLook::linearFITS}); }), "");
    // Exports the output left by the last full composition, so this row must follow that one.
    table.add("HDR: TIFF de 16 bits, 24 Mpx",
              bestOf(1,
                     [&] {
                         saveDisplayTIFF(workspace / "hdr_view.tiff", session, output.image, 2.2,
                                         {.coreBrightness = 65, .transitionSoftness = 50});
                     }),
              "≈ 4000 ms");
    table.note(fmt::format("HDR: memoria anónima máxima {:.2f} GB (objetivo < 2.5 GB)", memory.gigabytes()));
}

int fuseCommand(const std::vector<std::string>& args) {
    // Wrong arguments are reported by throwing; main prints the text and returns 1.
    if (args.size() != 3) throw std::invalid_argument("uso: tarvo-bench fuse LARGA CORTA SALIDA.fits");
    auto start = Clock::now();
    const auto session = HDRSession::load(args[0], args[1]);
    const double loading = secondsSince(start);
    const auto options = blendOptions(session);
    // The clock restarts after the options are worked out, so they count neither as loading nor as
    // composing.
    start = Clock::now();
    const auto output = session.compose(options, {.locateCore = true});
    const double composing = secondsSince(start);
    start = Clock::now();
    output.image.save(args[2],
                      {.history = fmt::format("Threshold {}%, feather {} px.", options.threshold, options.feather),
                       .referenceWhite = session.referenceWhite});
    const double writing = secondsSince(start);

    std::string gains, offsets;
    // Goes by the number of gains and reads the offsets at the same index, so there must be at
    // least as many offsets. The separator goes before each value but the first.
    for (size_t c = 0; c < session.gains.size(); ++c) {
        gains += fmt::format("{}{:.5f}", c ? " " : "", session.gains[c]);
        offsets += fmt::format("{}{:.3f}", c ? " " : "", session.offsets[c]);
    }
    std::string plateaus;
    for (const auto& name : session.sharedPlateauChannels) plateaus += (plateaus.empty() ? "" : " ") + name;
    fmt::print("ganancias {}\ndesplazamientos {}\n", gains, offsets);
    fmt::print("veredicto: {}\nmesetas: {}\n", session.exposureAssessment.name(), plateaus);
    // This command always blends; the window blends only a recoverable long master.
    fmt::print("la ventana: {}\n",
               session.exposureAssessment.isRecoverable() ? "fusiona" : "conserva la larga sin fusionar");
    // The covered part is a fraction, shown as a percentage: 0.0123 prints as 1.230 %.
    fmt::print("umbral {} %, difuminado {} px, cubierto {:.3f} %\n", options.threshold, options.feather,
               output.covered * 100);
    fmt::print("carga y medida {:.3f} s, composición {:.3f} s, escritura {:.3f} s\n", loading, composing, writing);
    for (const auto& warning : session.warnings) fmt::print("aviso: {}\n", warning);
    return 0;
}

}  // namespace tarvo::bench
