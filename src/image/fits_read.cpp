// From a file to an image: samples as floats, the quality extension our own
// writer adds, and on request a saturation map.

#include "image/camera_raw.h"
#include "image/fits.h"
#include "platform/cancellation.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/numbers.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

namespace tarvo {

namespace {

// Reading turns a file into bytes of plain FITS, then into float samples with an optional quality
// map. FITS::read takes the map from the QZQUALITY extension where there is one; failing that, and
// if asked, it flags samples against a declared saturation level. Layout and extension are checked
// before pixel memory is reserved, and blocks are then decoded and flagged together on several
// threads. FITS::readHeader avoids the pixels of plain FITS files by reading chunks until the END
// card, and sends other formats through the same conversion as a full read.
constexpr int64_t blockBytes = 2880;
constexpr int64_t cardBytes = 80;
constexpr int64_t headerLimit = 1 << 20;
constexpr int64_t headerChunk = 4 * blockBytes;
constexpr int64_t samplesPerCheck = 262'144;

constexpr std::string_view incompatibleFormat =
    "Formato incompatible en %@. Se admiten FITS (también comprimidos con fpack), XISF y RAW de cámara (CR2, CR3, "
    "NEF, ARW y DNG).";

// Where the flags start in the file, and the extension's own cards, kept because undoLegacyScaling
// looks up its scale and offsets there.
struct QualityExtension {
    int64_t dataStart = 0;
    Keywords keywords;
};

// The QZQUALITY extension after the primary data, checked against the
// primary header; nothing when the next unit is absent or is another one.
std::optional<QualityExtension> qualityExtension(const Bytes& bytes, const FITS::PrimaryLayout& layout,
                                                 const std::string& name) {
    // Units start on 2880-byte boundaries. With data at 2880 and 100 x 100 float samples, the data
    // ends at 42880 and the next unit is looked for at 43200.
    const int64_t end = *roundedUp(layout.start + layout.count() * layout.bytesPerPixel(), blockBytes);
    if (bytes.size() - end < 8 || bytes.text(end, 8) != "XTENSION") return std::nullopt;
    auto header = FITS::readCards(bytes.span(), end);
    if (!header || header->keywords.empty()) return std::nullopt;
    const auto& k = header->keywords;
    // Up to here a mismatch means the unit belongs to someone else and is ignored. Once the name
    // matches, a mismatch throws instead, so that a damaged map is not taken for a missing one.
    if (const auto* extname = keywordText(k, "EXTNAME"); !extname || *extname != "QZQUALITY") return std::nullopt;

    const auto refuse = [&] {
        return HDRError("La extensión QZQUALITY de %@ no es compatible o está incompleta.", name);
    };
    const auto is = [&](std::string_view key, std::string_view expected) {
        const auto* v = keywordText(k, key);
        return v && *v == expected;
    };
    if (!is("XTENSION", "IMAGE") || !is("BITPIX", "8") || !is("PCOUNT", "0") || !is("GCOUNT", "1") ||
        !is("QZQVER", "1"))
        throw refuse();
    // Dimensions are compared as card text, and a card must be present in both headers or absent
    // from both. This ties one flag to each sample, which the copy in FITS::read relies on.
    for (const auto key : {"NAXIS", "NAXIS1", "NAXIS2", "NAXIS3"}) {
        const auto* primary = keywordText(layout.header.keywords, key);
        const auto* extension = keywordText(k, key);
        if ((primary == nullptr) != (extension == nullptr) || (primary && *primary != *extension)) throw refuse();
    }
    // With BITPIX 8 each sample has one byte, so the sample count is also the byte count. The
    // padding after the flags is not required to be there.
    if (header->next + layout.count() > bytes.size()) throw refuse();
    return QualityExtension{header->next, std::move(header->keywords)};
}

// Older masters stored (input - offset) / scale without a QZLSCALE card.
void undoLegacyScaling(FITS& image, const Keywords& extension) {
    // The fallback stands in for an absent card only; a card that is present but unreadable gives
    // no number, and the callers below throw.
    const auto number = [&](std::string_view key, std::string_view fallback) {
        const auto* v = keywordText(extension, key);
        return parseDouble(v ? std::string_view(*v) : fallback);
    };
    const auto scale = number("QZRSCALE", "1");
    if (!scale || !std::isfinite(*scale) || *scale < 1) throw HDRError::verbatim("Escala del máster Tarvo inválida.");
    const int64_t channels = std::min<int64_t>(image.channels, 3);
    double offsets[3] = {0, 0, 0};
    // All offsets are checked before the first sample is changed, so a bad card for the last
    // channel cannot leave the others half restored.
    for (int64_t c = 0; c < channels; ++c) {
        const auto offset = number(FITS::backgroundOffsetKeys[c], "0");
        if (!offset || !std::isfinite(*offset) || *offset < 0)
            throw HDRError::verbatim("Ajuste del fondo del máster Tarvo inválido.");
        offsets[c] = *offset;
    }
    const int64_t plane = image.plane();
    const auto pixels = image.pixels.mutableSpan();
    for (int64_t c = 0; c < channels; ++c) {
        // This channel was stored unchanged, so its samples can stay as they are.
        if (*scale == 1 && offsets[c] == 0) continue;
        const double s = *scale;
        const double o = offsets[c];
        for (int64_t block = 0; block < plane; block += samplesPerCheck) {
            checkCancellation();
            const int64_t stop = std::min(plane, block + samplesPerCheck);
            for (int64_t i = c * plane + block; i < c * plane + stop; ++i) {
                auto& v = pixels[static_cast<size_t>(i)];
                // Inverts the stored form: with scale 4 and offset 10, a stored 2.5 becomes 10 + 4
                // * 2.5 = 20. The sum is done in double and rounded once; NaN stays NaN.
                v = static_cast<float>(o + s * static_cast<double>(v));
            }
        }
    }
}

// The smallest usable declared level, or nothing.
std::optional<float> saturationLevel(const FITS& header, const FITS::ReadOptions& options) {
    std::vector<float> candidates;
    // A level given by the caller replaces the header's cards altogether: if it turns out not to
    // be finite and positive, the result is no level, not a fallback to the cards.
    if (options.saturationLevel) {
        candidates.push_back(*options.saturationLevel);
    } else {
        for (const auto key : {"SATURATE", "SATLEVEL"})
            if (const auto* text = header.value(key))
                if (const auto level = parseFloat(*text)) candidates.push_back(*level);
    }
    std::optional<float> level;
    // The smallest wins because flagging too much is the cautious error: SATURATE 65535 with
    // SATLEVEL 60000 gives 60000. NaN, infinite, zero and negative candidates are passed over.
    for (const float candidate : candidates)
        if (std::isfinite(candidate) && candidate > 0 && (!level || candidate < *level)) level = candidate;
    return level;
}

// Samples flagged together: loops of this fixed length vectorise.
constexpr size_t laneSamples = 64;

// Flags samples [0, count): saturated at or above the threshold, invalid when
// not finite. Returns whether any is saturated.
template <size_t count>
bool flagLane(const float* __restrict pixels, uint8_t* __restrict flags, float threshold) {
    int hits = 0;
    for (size_t i = 0; i < count; ++i) {
        const float v = pixels[i];
        // Both tests on every sample: a test behind another would be a branch.
        const bool finite = std::isfinite(v);
        const bool reaches = v >= threshold;
        // Infinity passes the threshold test, so finiteness is needed too: an infinite sample is
        // flagged invalid, not saturated. The single & evaluates both sides without a branch.
        const bool saturated = finite & reaches;
        hits |= static_cast<int>(saturated);
        flags[i] = static_cast<uint8_t>(static_cast<uint8_t>(saturated) * PixelQuality::saturated |
                                        static_cast<uint8_t>(!finite) * PixelQuality::invalid);
    }
    return hits != 0;
}

// The saturation map of decoded samples, lane by lane; whether any is saturated.
bool flagSamples(std::span<const float> pixels, std::span<uint8_t> flags, float threshold) {
    bool hit = false;
    size_t i = 0;
    // Full lanes first, then the rest one by one: 200 samples make three lanes and eight single
    // steps. The |= calls flagLane even after a hit, which matters because the call also writes
    // the flags. The flags span must be at least as long as the pixels.
    for (; i + laneSamples <= pixels.size(); i += laneSamples)
        hit |= flagLane<laneSamples>(pixels.data() + i, flags.data() + i, threshold);
    for (; i < pixels.size(); ++i) hit |= flagLane<1>(pixels.data() + i, flags.data() + i, threshold);
    return hit;
}

}  // namespace

FITS FITS::read(const std::filesystem::path& path, const ReadOptions& options) {
    const std::string name = displayName(path);
    const Bytes bytes = imageData(path, false);
    // Decoding reads the whole mapping: a file cut meanwhile is told as such,
    // whatever the zeros in place of its bytes decoded to.
    const auto decode = [&] {
        const PrimaryLayout layout(bytes.span(), path);
        const auto extension = qualityExtension(bytes, layout, name);

        FITS image = layout.header;
        const int64_t count = layout.count();

        std::optional<float> level;
        // A stored map takes precedence over a declared level. Detection is also skipped for
        // samples whose header has QZLSCALE or QZHDRCMP set to T, whatever level the caller
        // passed.
        if (!extension && options.detectSaturation) {
            const auto* hdrCompressed = image.value("QZHDRCMP");
            const bool stackedMaster = image.value("QZLSCALE") != nullptr;
            if (!stackedMaster && !(hdrCompressed && *hdrCompressed == "T")) level = saturationLevel(image, options);
        }

        // The memory starts uninitialized, so the blocks below must cover each sample once. The
        // flag buffer depends on the same rule: flagLane writes a value for each sample, zero
        // included.
        image.pixels = SharedBuffer<float>::uninitialized(static_cast<size_t>(count));
        const auto samples = image.pixels.mutableSpan();
        std::span<uint8_t> flags;
        if (level) {
            image.quality = SharedBuffer<uint8_t>::uninitialized(static_cast<size_t>(count));
            flags = image.quality->mutableSpan();
        }

        // Decoding and detection share one pass over blocks of the mapped file.
        const int64_t blocks = (count + samplesPerCheck - 1) / samplesPerCheck;
        // Shared by the workers and changed in one direction only, from false to true. Relaxed
        // order is enough, since no other data is published through it and it is read after the
        // loop.
        std::atomic<bool> hit = false;
        parallelFor(blocks, [&](Range range) {
            for (const auto block : range) {
                checkCancellation();
                const int64_t first = block * samplesPerCheck;
                // The last block may be short: 300,000 samples make two blocks, the second with
                // 37,856. Blocks do not overlap, so workers write samples and flags without locks.
                const int64_t last = std::min(count, first + samplesPerCheck);
                const auto out = samples.subspan(static_cast<size_t>(first), static_cast<size_t>(last - first));
                layout.decode(bytes.span(), Range{first, last}, out);
                if (!level) continue;
                if (flagSamples(samples.subspan(static_cast<size_t>(first), static_cast<size_t>(last - first)),
                                flags.subspan(static_cast<size_t>(first)), *level))
                    hit.store(true, std::memory_order_relaxed);
            }
        });
        // Callers that ask for a hit get no map when nothing reached the level. Without that
        // option the map is kept, with zeros for the finite samples below the level.
        if (level && options.requireSaturationHit && !hit.load()) image.quality.reset();

        if (extension) {
            // Copied out of the file's bytes, so the image does not depend on them once this
            // function returns.
            image.quality = SharedBuffer<uint8_t>::copyOf(
                bytes.span().subspan(static_cast<size_t>(extension->dataStart), static_cast<size_t>(count)));
            // HDRGRID marks a stacked master. With QZLSCALE in the primary header the samples are
            // left in their stored units; without it they are brought back to input units here.
            if (image.value("HDRGRID") && !image.value("QZLSCALE")) {
                try {
                    undoLegacyScaling(image, extension->keywords);
                } catch (const HDRError& error) {
                    // The messages thrown by undoLegacyScaling carry no file name, so it is added
                    // here.
                    throw namingFile(error, path);
                }
            }
        }
        return image;
    };
    return readingIntact(bytes, path, decode);
}

// Detection applies to files without a QZQUALITY extension; where there is one, its flags are
// returned as stored.
FITS FITS::readHDRMaster(const std::filesystem::path& path) {
    // A declared level that no sample reaches still tells that every sample
    // below it is unsaturated: the fusion may trust such a master's samples.
    return read(path, {.detectSaturation = true});
}

FITS FITS::readHeader(const std::filesystem::path& path) {
    const std::string name = displayName(path);
    // For files whose header must be built by conversion. No file length is passed on, since the
    // size on disk does not describe the converted bytes.
    const auto convertedHeader = [&] {
        const Bytes converted = imageData(path, true);
        return parseHeader(converted.span(), path, std::nullopt).image;
    };

    FileDescriptor fd = openFile(path, O_RDONLY);
    // Finds the length by seeking to the end, then rewinds. A path that cannot seek, such as a
    // pipe, fails here.
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) throwFileError(errno, path, "No se pudo leer");

    std::vector<uint8_t> buffer(16);
    // Shrunk to what was really read, so that a very short file is not judged by the zeros the
    // buffer was filled with.
    buffer.resize(static_cast<size_t>(readSome(fd.get(), buffer, path)));
    const bool xisf =
        buffer.size() >= 8 && std::string_view(reinterpret_cast<const char*>(buffer.data()), 8) == "XISF0100";
    if (xisf || CameraRaw::isRaw(buffer)) {
        fd.reset();
        return convertedHeader();
    }

    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throwFileError(errno, path, "No se pudo leer");
    buffer.clear();
    int64_t examined = 0;  // bytes of complete cards already looked at
    // Each round adds up to 11,520 bytes, or 144 cards, and resumes at the first card not yet
    // examined. An END card that starts below the 1 MiB limit is accepted.
    for (;;) {
        const size_t had = buffer.size();
        buffer.resize(had + headerChunk);
        const int64_t got = readSome(fd.get(), std::span(buffer).subspan(had), path);
        buffer.resize(had + static_cast<size_t>(got));
        checkCancellation();
        bool foundEnd = false;
        for (; examined + cardBytes <= static_cast<int64_t>(buffer.size()); examined += cardBytes) {
            if (examined >= headerLimit) throw HDRError(incompatibleFormat, name);
            // The view is made anew for each card because growing the buffer may move it.
            const std::string_view keyword(reinterpret_cast<const char*>(buffer.data() + examined), 8);
            if (cardKeyword(keyword) == "END") {
                foundEnd = true;
                break;
            }
        }
        if (foundEnd) break;
        // A read of zero bytes means the file ended without an END card; without this test the
        // loop would not stop.
        if (examined >= headerLimit || got == 0) throw HDRError(incompatibleFormat, name);
    }
    fd.reset();

    const auto cards = readCards(buffer, 0);
    if (cards) {
        const auto* naxis = keywordText(cards->keywords, "NAXIS");
        // An empty primary unit means the image may sit in an extension, which the conversion
        // looks for.
        if (naxis && *naxis == "0") return convertedHeader();
    }
    // The buffer holds little more than the header, so the real file length is passed beside it.
    return parseHeader(buffer, path, static_cast<int64_t>(size)).image;
}

}  // namespace tarvo
