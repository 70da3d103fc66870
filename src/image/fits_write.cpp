// The FITS files this system writes: stacked masters and HDR results with
// their quality extension, and calibration masters. Each is staged beside its
// destination and moved into place only when complete.

#include "image/fits.h"
#include "image/fits_cards.h"
#include "image/temporary_ownership.h"
#include "platform/byte_reader.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/numbers.h"
#include "platform/parallel.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace tarvo {

namespace {

// Writing builds the whole header first, then streams samples as big-endian floats and pads each
// unit to a full block. FITS::save derives offsets and scale for a stacked master, or divides a
// fusion by its reference white, and records what it did in cards that FITS::read looks for. It
// adds the flags as a QZQUALITY extension when the image has a map. FITS::saveCalibrationMaster
// shares the sample writer but leaves the values as they are and writes no map. Both check sizes
// before they open the writer, and commit last.
constexpr int64_t blockBytes = 2880;
constexpr int64_t encodeChunk = 262'144;        // samples a worker takes at a time
// Eight times encodeChunk, so that the workers share several chunks in each write; the reused
// buffer then takes 8 MiB at most.
constexpr int64_t progressEvery = 2'097'152;    // samples per write, between cancellation checks
constexpr int64_t qualitySlice = 4'194'304;     // quality bytes per write
constexpr int64_t statisticsSamples = 120'000;  // grid points of the background estimate
constexpr int64_t minimumBackgroundPoints = 64;
constexpr uint32_t quietNaN = 0x7FC00000;

// The zeros that fill the last block: 40,000 bytes leave 2,560 in the last block, so 320 are
// added. A length that is already a multiple, zero included, gets none.
std::vector<uint8_t> zeroPadding(int64_t length) {
    const int64_t r = length % blockBytes;
    return std::vector<uint8_t>(r == 0 ? 0 : static_cast<size_t>(blockBytes - r), 0);
}

// Background offsets of a stacked colour master: each channel's median over
// a sparse grid inside 5 % margins, less the darkest channel's.
std::vector<double> stackBackgroundOffsets(const FITS& image) {
    std::vector<double> offsets(static_cast<size_t>(image.channels), 0.0);
    // Offsets balance channels against each other, so an image without three channels gets zeros.
    if (image.channels != 3) return offsets;
    const int64_t w = image.width;
    const int64_t h = image.height;
    const int64_t plane = image.plane();
    // The step is chosen so that the grid has about 120,000 points at most: 24 million pixels give
    // the square root of 200, rounded up to 15.
    const auto step = std::max<int64_t>(
        1, static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(plane) / statisticsSamples))));
    std::vector<float> values[3];
    const auto usable = [&](int64_t i) {
        const float v = image.pixels[static_cast<size_t>(i)];
        // Without a map, each sample is judged as if its saturation were unknown.
        const uint8_t flags =
            image.quality ? (*image.quality)[static_cast<size_t>(i)] : PixelQuality::unknownSaturation;
        return PixelQuality::isUsable(flags) && std::isfinite(v);
    };
    for (int64_t y = h / 20; y < h - h / 20; y += step) {
        checkCancellation();
        for (int64_t x = w / 20; x < w - w / 20; x += step) {
            const int64_t i = y * w + x;
            // A pixel counts only if all three channels are usable, so the three medians describe
            // the same places. Judging channels apart would let a star clipped in one channel
            // shift the balance.
            if (!usable(i) || !usable(i + plane) || !usable(i + 2 * plane)) continue;
            for (int64_t c = 0; c < 3; ++c) values[c].push_back(image.pixels[static_cast<size_t>(i + c * plane)]);
        }
    }
    // Too few points give no dependable median; zeros leave the channels as they are.
    if (static_cast<int64_t>(values[0].size()) < minimumBackgroundPoints) return offsets;
    double medians[3];
    for (int c = 0; c < 3; ++c) {
        auto& v = values[c];
        const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
        // Puts the middle value in place without sorting the rest. For an even count this is the
        // upper of the two middle values.
        std::nth_element(v.begin(), middle, v.end());
        medians[c] = *middle;
    }
    const double darkest = std::min({medians[0], medians[1], medians[2]});
    // Medians of 120, 100 and 140 give offsets of 20, 0 and 40. No offset is negative and the
    // darkest channel has zero.
    for (int c = 0; c < 3; ++c) offsets[static_cast<size_t>(c)] = medians[c] - darkest;
    return offsets;
}

// The power of two at or above the largest finite sample, at least 1.
double stackScale(const FITS& image) {
    const auto samples = image.pixels.span();
    const auto count = static_cast<int64_t>(samples.size());
    const int64_t blocks = (count + encodeChunk - 1) / encodeChunk;
    // Each block's largest, then the largest of those: the maximum does not
    // depend on how the samples are cut.
    std::vector<float> largest(static_cast<size_t>(blocks), 1.0f);
    parallelFor(blocks, [&](Range range) {
        checkCancellation();
        for (const auto block : range) {
            // Each block writes to its own element, so the workers need no lock. Elements start at
            // 1, which sets the lower bound of the scale.
            float& top = largest[static_cast<size_t>(block)];
            const int64_t stop = std::min(count, (block + 1) * encodeChunk);
            for (int64_t i = block * encodeChunk; i < stop; ++i) {
                const float v = samples[static_cast<size_t>(i)];
                if (std::isfinite(v) && v > top) top = v;
            }
        }
    });
    const float top = largest.empty() ? 1.0f : *std::ranges::max_element(largest);
    // A largest sample of 40,000 has a logarithm of about 15.3, which rounds up to 16 and gives
    // 65,536. An exact power such as 32,768 stays as it is.
    return std::exp2(std::ceil(std::log2(static_cast<double>(top))));
}

// Writes samples as big-endian floats, transformed by `value`, through one
// reused buffer of `checkEvery` samples, encoded on the worker pool.
template <class Value>
void writeSamples(FITSFileWriter& writer, std::span<const float> samples, Value value, int64_t checkEvery,
                  const std::function<void(double)>* progress) {
    const auto count = static_cast<int64_t>(samples.size());
    // At least one encodeChunk is encoded per write, even if the caller asks for less. With
    // 2,097,152 per write, 5,000,000 samples go out in three writes, the last of 805,696.
    const int64_t stretch = std::max(checkEvery, encodeChunk);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, stretch) * 4));
    for (int64_t first = 0; first < count; first += stretch) {
        checkCancellation();
        // Reported before each stretch, so it starts at 0 and stays below 1 here; the final 1.0 is
        // left to the caller. Both a null pointer and an empty function mean no reports.
        if (progress && *progress) (*progress)(static_cast<double>(first) / static_cast<double>(count));
        const int64_t n = std::min(stretch, count - first);
        parallelFor(n,
                    [&](Range range) {
                        // Indices are relative to the stretch for the buffer and absolute for
                        // `value`. Each sample has its own four bytes, so workers do not meet.
                        for (const auto i : range) storeBE32(buffer.data() + i * 4, value(first + i));
                    },
                    {.grain = encodeChunk / 4, .serialBelow = encodeChunk / 4});
        // Runs after the whole stretch is encoded, which keeps the bytes in image order whatever
        // order the workers finished in.
        writer.append(std::span(buffer).first(static_cast<size_t>(n * 4)));
    }
}

}  // namespace

// Cards not copied from the input because they describe its encoding, exposure or scaling. Keeping
// them would contradict, or duplicate, the cards that the writer adds. The set is built once, on
// first use.
const KeywordSet& FITS::alwaysDroppedKeywords() {
    static const KeywordSet keywords{"SIMPLE",  "BITPIX",   "NAXIS",    "NAXIS1",   "NAXIS2",   "NAXIS3",   "BSCALE",
                                     "BZERO",   "CHECKSUM", "DATASUM",  "BLANK",    "END",      "EXTEND",   "DATAMIN",
                                     "DATAMAX", "BAYERPAT", "XBAYROFF", "YBAYROFF", "EXPTIME",  "EXPOSURE", "LIVETIME",
                                     "TELAPSE", "NCOMBINE", "STACKCNT", "TOTEXP",   "TOTALEXP", "BUNIT",    "HDRGRID",
                                     "QZQVER",  "QZLSCALE", "QZRSCALE"};
    return keywords;
}

// The part of alwaysDroppedKeywords that save puts back for a preserved long exposure. A keyword
// listed here but not there has no effect, since save only erases these from the dropped set.
const KeywordSet& FITS::exposureKeywords() {
    static const KeywordSet keywords{"EXPTIME",  "EXPOSURE", "LIVETIME", "TELAPSE", "NCOMBINE",
                                     "STACKCNT", "TOTEXP",   "TOTALEXP", "BUNIT"};
    return keywords;
}

// Stores (sample - offset) / scale for each sample. A stack gets computed offsets and scale;
// otherwise offsets are zero and the scale is the reference white, so a white of 1 keeps finite
// samples unchanged.
void FITS::save(const std::filesystem::path& path, const SaveOptions& options) const {
    const auto& stack = options.stack;
    const bool flagged = quality.has_value();

    KeywordSet dropped = alwaysDroppedKeywords();
    // Offset cards of an earlier save describe samples that are about to be transformed anew.
    for (const auto key : backgroundOffsetKeys) dropped.emplace(key);
    const bool rescaled = !stack && options.referenceWhite != 1.0f;
    // A declared level is redundant beside a map, and wrong once the samples change units.
    if (flagged || stack || rescaled) dropped.insert({"SATURATE", "SATLEVEL"});
    // Display levels in the input's units no longer apply to samples divided by the white.
    if (rescaled) dropped.insert({"CBLACK", "CWHITE"});
    // Must come after the set is filled: the samples are still those of one exposure, so its time
    // and count cards remain true.
    if (options.preserveLong)
        for (const auto& key : exposureKeywords()) dropped.erase(key);
    // The input's filter is dropped only when the stack brings its own; otherwise the card is
    // carried over.
    if (stack && stack->filter) dropped.emplace("FILTER");

    // The map must have one flag per sample, because the extension repeats the primary's
    // dimensions and has none of its own.
    if (static_cast<int64_t>(pixels.size()) != sampleCount() || (flagged && quality->size() != pixels.size()))
        throw HDRError("La imagen y su mapa de calidad tienen dimensiones incompatibles.");
    // The white becomes a divisor, so zero, negative, NaN and infinite values are refused.
    if (!std::isfinite(options.referenceWhite) || options.referenceWhite <= 0)
        throw HDRError("La composición no contiene señal positiva.");

    const std::vector<double> offsets =
        stack ? stackBackgroundOffsets(*this) : std::vector<double>(static_cast<size_t>(channels), 0.0);
    const double scale = stack ? stackScale(*this) : static_cast<double>(options.referenceWhite);

    FITSCards header = FITSCards::imageStart(-32, width, height, channels);
    if (flagged) header.logical("EXTEND");
    header.append(keepingCards(cards, [&](std::string_view keyword) { return !dropped.contains(keyword); }));
    if (stack) {
        if (stack->filter) header.text("FILTER", FITSCards::asciiFilter(*stack->filter));
        header.real("EXPTIME", stack->exposure);
        header.integer("NCOMBINE", stack->frames);
        header.real("TOTEXP", stack->exposure * static_cast<double>(stack->frames));
        header.text("HDRGRID", stack->grid);
        header.fixed("HISTORY Calibrated and stacked on the common HDR reference grid.");
    } else if (options.preserveLong) {
        header.fixed("HISTORY Long exposure preserved, no blend.");
    } else {
        header.fixed("HISTORY HDR fusion. Reference grid from the long exposure.");
    }
    header.fixed("HISTORY " + options.history);
    if (rescaled) {
        header.real("HDRWHITE", options.referenceWhite, " / Input units per stored unit");
        header.fixed("HISTORY Primary pixels = input / HDRWHITE.");
    }
    if (stack) {
        // In FITS::read this card tells that the samples are meant to stay scaled; without it, a
        // flagged file with HDRGRID would go through the legacy conversion.
        header.real("QZLSCALE", scale, " / Input units per stored unit");
        // Zero offsets get no card, so an absent card stands for nothing removed.
        for (size_t c = 0; c < std::min<size_t>(offsets.size(), 3); ++c)
            if (offsets[c] != 0) header.real(backgroundOffsetKeys[c], offsets[c], " / Removed in input units");
        header.fixed("HISTORY Primary pixels = (input - channel offset) / QZLSCALE.");
    }

    // Opened after the checks and the statistics, so bad input throws before any output is
    // started.
    FITSFileWriter writer(path);
    writer.append(header.bytes());
    const int64_t planeSize = plane();
    const auto samples = pixels.span();
    writeSamples(
        writer, samples,
        [&](int64_t i) {
            // Samples lie plane after plane, so the division gives the channel: with planes of
            // 1,000 samples, index 2,500 is in channel 2.
            const double offset = offsets[static_cast<size_t>(i / planeSize)];
            // With offset 20 and scale 65,536, a sample of 40,020 is stored as 0.6103515625. The
            // work is done in double and rounded once.
            const auto stored =
                static_cast<float>((static_cast<double>(samples[static_cast<size_t>(i)]) - offset) / scale);
            // Infinities and NaN all become one quiet NaN, so the file has a single mark for a
            // missing value.
            return std::isfinite(stored) ? std::bit_cast<uint32_t>(stored) : quietNaN;
        },
        progressEvery, &options.encodingProgress);
    // The extension must start on a block boundary, where qualityExtension looks for it.
    writer.append(zeroPadding(sampleCount() * 4));

    if (flagged) {
        FITSCards extension;
        // XTENSION has to be the first card, since the reader recognises the unit by its first
        // eight bytes.
        extension.fixed("XTENSION= 'IMAGE   '");
        extension.integer("BITPIX", 8);
        // The axis cards must match the primary's as text, NAXIS3 included or left out, or
        // qualityExtension refuses the file.
        extension.integer("NAXIS", channels == 3 ? 3 : 2);
        extension.integer("NAXIS1", width);
        extension.integer("NAXIS2", height);
        if (channels == 3) extension.integer("NAXIS3", 3);
        extension.integer("PCOUNT", 0);
        extension.integer("GCOUNT", 1);
        extension.fixed("EXTNAME = 'QZQUALITY'");
        // The reader accepts version 1 alone, so a change to the layout of the flags needs a
        // change there too.
        extension.integer("QZQVER", 1);
        extension.fixed("COMMENT Flags (bits): 1 unknown, 2 saturated, 4 outside, 8 invalid,");
        extension.fixed("COMMENT 16 saturated contributor excluded. Zero means usable and known.");
        writer.append(extension.bytes());
        const auto flags = quality->span();
        // Flags go out in the same plane order as the samples, one byte each and untransformed.
        for (size_t first = 0; first < flags.size(); first += qualitySlice)
            writer.append(flags.subspan(first, std::min<size_t>(qualitySlice, flags.size() - first)));
        writer.append(zeroPadding(static_cast<int64_t>(flags.size())));
    }
    // The last point at which a cancelled save leaves the destination as it was.
    checkCancellation();
    if (options.encodingProgress) options.encodingProgress(1.0);
    writer.commit();
}

// Writes the samples unscaled, so the cards of scaled masters are dropped along with those of a
// single frame's time, exposure and type. Type and frame count are then written anew.
void FITS::saveCalibrationMaster(const std::filesystem::path& path, const CalibrationMasterOptions& options) const {
    static const KeywordSet dropped{"SIMPLE",   "BITPIX",   "NAXIS",    "NAXIS1",   "NAXIS2",   "NAXIS3",   "BSCALE",
                                    "BZERO",    "BLANK",    "CHECKSUM", "DATASUM",  "END",      "EXTEND",   "DATAMIN",
                                    "DATAMAX",  "IMAGETYP", "FRAME",    "NCOMBINE", "STACKCNT", "EXPTIME",  "EXPOSURE",
                                    "CCD-TEMP", "SATURATE", "SATLEVEL", "DATE-OBS", "TIME-OBS", "DATE-END", "MJD-OBS",
                                    "MJD-END",  "JD",       "JD-OBS",   "UT-START", "HDRGRID",  "QZQVER",   "QZLSCALE",
                                    "QZRSCALE", "QZBGOFF1", "QZBGOFF2", "QZBGOFF3"};

    FITSCards header = FITSCards::imageStart(-32, width, height, channels);
    header.append(keepingCards(cards, [&](std::string_view keyword) { return !dropped.contains(keyword); }));
    header.fixed("IMAGETYP= " + FITSCards::quoted(options.imageType));
    header.integer("NCOMBINE", options.frames);
    // Without a valid exposure the master has no EXPTIME card at all, as the input's was dropped
    // above.
    if (options.exposure && std::isfinite(*options.exposure) && *options.exposure > 0)
        header.real("EXPTIME", *options.exposure);
    // Zero and negative temperatures are valid, so only finiteness is tested; -10 is written as
    // -10.00.
    if (options.temperature && std::isfinite(*options.temperature))
        header.raw("CCD-TEMP", fmt::format("{:.2f}", *options.temperature));
    for (const auto& line : options.history) header.fixed("HISTORY " + line);

    // The padding below is computed from the header's dimensions, so a buffer of another size
    // would put the file out of step with its header.
    if (static_cast<int64_t>(pixels.size()) != sampleCount())
        throw HDRError("El máster de calibración tiene dimensiones incompatibles.");

    FITSFileWriter writer(path);
    writer.append(header.bytes());
    const auto samples = pixels.span();
    // Calibration masters keep every sample's own bits, NaN payloads included.
    writeSamples(
        writer, samples, [&](int64_t i) { return std::bit_cast<uint32_t>(samples[static_cast<size_t>(i)]); },
        progressEvery, nullptr);
    writer.append(zeroPadding(sampleCount() * 4));
    writer.commit();
}

}  // namespace tarvo
