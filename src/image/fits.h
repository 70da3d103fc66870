#pragma once

#include "image/pixel_quality.h"
#include "platform/buffer.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/image_sides.h"
#include "platform/parallel.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

class WorkingFolder;

// Keyword to value text: quotes removed, blanks trimmed, the last card wins.
using Keywords = std::map<std::string, std::string, std::less<>>;
using KeywordSet = std::set<std::string, std::less<>>;

// One keyword of a map read as text, an integer or a number: nothing when it
// is absent or, for the last two, when its text is not one.
const std::string* keywordText(const Keywords& keywords, std::string_view key);
std::optional<int64_t> keywordInteger(const Keywords& keywords, std::string_view key);
std::optional<double> keywordNumber(const Keywords& keywords, std::string_view key);

struct FITSReadOptions {
    bool detectSaturation = false;         // build a map when the file has none
    bool requireSaturationHit = false;     // keep it only when a sample reaches the level
    std::optional<float> saturationLevel;  // else SATURATE and SATLEVEL
};

// What the writer records for a stacked master.
struct FITSStackMetadata {
    double exposure = 0;  // seconds of one frame
    int64_t frames = 0;
    std::string grid;  // the run's reference-grid UUID, upper case
    std::optional<std::string> filter;
};

struct FITSSaveOptions {
    std::string history;
    float referenceWhite = 1;
    bool preserveLong = false;
    std::optional<FITSStackMetadata> stack;
    std::function<void(double)> encodingProgress;
};

struct FITSCalibrationMasterOptions {
    std::string imageType;  // "Master Bias", "Master Dark", ...
    int64_t frames = 0;
    std::optional<double> exposure;
    std::optional<double> temperature;
    std::vector<std::string> history;
};

// The one in-memory image of the system: the header as read, planar 32-bit
// samples (channel after channel, rows in the file's order, the first row at
// the bottom of the picture, NaN for no data) and an optional quality byte per
// sample. Copies share their samples until one of them writes.
class FITS {
public:
    int64_t width = 0;
    int64_t height = 0;
    int64_t channels = 1;
    std::vector<std::string> cards;  // 80-column cards as read, END excluded
    Keywords keywords;
    SharedBuffer<float> pixels;
    std::optional<SharedBuffer<uint8_t>> quality;

    // An image of another's size and header, with `channels` planes and no
    // samples yet: what a step that makes new pixels from that image starts from.
    static FITS headerOf(const FITS& image, int64_t channels) {
        FITS header;
        header.width = image.width;
        header.height = image.height;
        header.channels = channels;
        header.cards = image.cards;
        header.keywords = image.keywords;
        return header;
    }
    static FITS headerOf(const FITS& image) { return headerOf(image, image.channels); }

    int64_t plane() const { return width * height; }
    int64_t sampleCount() const { return plane() * channels; }
    bool hasPixels() const { return !pixels.empty(); }
    // The flags of sample i as PixelQuality::sample reports them.
    uint8_t qualityAt(int64_t i) const {
        return PixelQuality::sample(
            pixels[static_cast<size_t>(i)],
            quality ? std::optional<uint8_t>((*quality)[static_cast<size_t>(i)]) : std::nullopt);
    }
    // The value text of a keyword, or nothing.
    const std::string* value(std::string_view keyword) const { return keywordText(keywords, keyword); }
    std::optional<double> doubleValue(std::string_view keyword) const { return keywordNumber(keywords, keyword); }
    std::optional<int64_t> integerValue(std::string_view keyword) const { return keywordInteger(keywords, keyword); }
    // EXPTIME, else EXPOSURE, when finite and above zero.
    std::optional<double> exposure() const;
    // Plane c of the samples.
    std::span<const float> planeSpan(int64_t c) const {
        return pixels.span().subspan(static_cast<size_t>(c * plane()), static_cast<size_t>(plane()));
    }
    std::span<const float> row(int64_t c, int64_t y) const {
        return pixels.span().subspan(static_cast<size_t>(c * plane() + y * width), static_cast<size_t>(width));
    }

    // The keywords that describe a unit's layout rather than its content.
    static const KeywordSet& structuralKeywords();

    // ---- Reading ------------------------------------------------------------

    using ReadOptions = FITSReadOptions;
    // Any supported file, as planar floats with its quality map.
    static FITS read(const std::filesystem::path& path, const ReadOptions& options = {});
    // A master of an HDR fusion: flags from its extension or its declared level.
    static FITS readHDRMaster(const std::filesystem::path& path);
    // The header alone, without decoding or mapping the pixels.
    static FITS readHeader(const std::filesystem::path& path);

    // ---- Header cards -------------------------------------------------------

    struct Header {
        std::vector<std::string> cards;
        Keywords keywords;
        int64_t next = 0;  // the offset after the header, a multiple of 2880
    };
    // The cards of one header from offset up to END, within its first MiB.
    static std::optional<Header> readCards(std::span<const uint8_t> bytes, int64_t offset);
    static std::optional<std::string> quotedString(std::string_view value);
    // A value text with Fortran exponents ("1.5D2") converted when it is a number.
    static std::string numericValue(std::string_view value);

    struct ParsedHeader;
    // Checks a primary header against the system's limits. fileSize bounds
    // the data; pass no size to skip that test.
    static ParsedHeader parseHeader(std::span<const uint8_t> bytes, const std::filesystem::path& path,
                                    std::optional<int64_t> fileSize);
    class PrimaryLayout;

    // The cards whose keyword passes the test; a CONTINUE card goes with its predecessor.
    static std::vector<std::string> keepingCards(const std::vector<std::string>& cards,
                                                 const std::function<bool(std::string_view)>& keep);
    // Columns 1 to 8 of a card, blanks and tabs trimmed.
    static std::string_view cardKeyword(std::string_view card);

    // ---- Formats ------------------------------------------------------------

    // The 15 lower-case extensions a folder's images are taken by: the camera
    // files that are only recognised come in to be told they need converting.
    static const KeywordSet& imageExtensions();
    // The 10 of them that are read, and that open panels offer.
    static const KeywordSet& readableExtensions();
    static bool isImageFile(const std::filesystem::path& path);
    // The file's bytes mapped when they are plain FITS, else the plain FITS
    // bytes its converter made.
    static Bytes imageData(const std::filesystem::path& path, bool headerOnly);
    // The converted plain FITS bytes, or nothing when the bytes are plain FITS.
    static std::optional<Bytes> decoded(const Bytes& bytes, const std::filesystem::path& path, bool headerOnly);
    // Plain FITS bytes that are memory-mapped: the file, or a copy in the
    // scratch folder, which is made only when a copy is needed.
    static Bytes mappedImageData(const std::filesystem::path& path, WorkingFolder& scratch);
    // Throws the reader's own incompleteness message for the file when its
    // mapped bytes shrank while they were read: what was made of them is void.
    static void checkIntact(const Bytes& bytes, const std::filesystem::path& path);
    // The result of read(), which reads the mapped bytes of the file. When
    // the file shrank meanwhile, its incompleteness message takes the place
    // of the result, and of a refusal too: zeros that stand for lost bytes
    // would be refused for what they are not.
    template <class Read>
    static auto readingIntact(const Bytes& bytes, const std::filesystem::path& path, Read&& read) {
        try {
            auto result = read();
            checkIntact(bytes, path);
            return result;
        } catch (const HDRError&) {
            checkIntact(bytes, path);
            throw;
        }
    }
    // A refusal as the user reads it: the error itself when its text names
    // the file, else its text after the file's name.
    static HDRError namingFile(const HDRError& error, const std::filesystem::path& path);

    // The bytes of a single-unit plain FITS file. payload holds big-endian
    // samples; absent for a header alone.
    static Bytes plainFITS(int64_t bits, int64_t width, int64_t height, int64_t channels,
                           const std::vector<std::string>& cards,
                           const std::vector<std::pair<std::string, std::string>>& extra,
                           std::optional<std::span<const uint8_t>> payload);
    // The same with room for a payload of payloadBytes, which fill writes in place.
    static Bytes plainFITS(int64_t bits, int64_t width, int64_t height, int64_t channels,
                           const std::vector<std::string>& cards,
                           const std::vector<std::pair<std::string, std::string>>& extra, int64_t payloadBytes,
                           const std::function<void(std::span<uint8_t>)>& fill);

    // ---- Writing ------------------------------------------------------------

    using StackMetadata = FITSStackMetadata;
    using SaveOptions = FITSSaveOptions;
    // A 32-bit float FITS file with its QZQUALITY extension when flagged,
    // staged beside the destination and moved into place on success.
    void save(const std::filesystem::path& path, const SaveOptions& options) const;

    using CalibrationMasterOptions = FITSCalibrationMasterOptions;
    void saveCalibrationMaster(const std::filesystem::path& path, const CalibrationMasterOptions& options) const;

    // The keywords the stacked-master and HDR writers never copy.
    static const KeywordSet& alwaysDroppedKeywords();
    static const KeywordSet& exposureKeywords();
    static constexpr std::string_view backgroundOffsetKeys[3] = {"QZBGOFF1", "QZBGOFF2", "QZBGOFF3"};

    // ---- Statistics ---------------------------------------------------------

    // One brightness plane: the plane itself for mono, a fixed mix for colour.
    SharedBuffer<float> luminance() const;
    struct Plateau {
        float level = 0;
        int64_t pixels = 0;  // counted up to 200,001
    };
    // A flat plateau at the image's maximum: the sign of clipping.
    std::optional<Plateau> saturationPlateau() const;
};

struct FITS::ParsedHeader {
    FITS image;  // no pixels
    int64_t start = 0;
    int64_t bits = 0;
};

// Where and how the primary data of a plain FITS file lie.
class FITS::PrimaryLayout {
public:
    PrimaryLayout(std::span<const uint8_t> bytes, const std::filesystem::path& path);

    FITS header;
    int64_t start = 0;
    int64_t bits = 0;
    double scale = 1;
    double zero = 0;
    std::optional<int64_t> blank;

    int64_t count() const { return header.sampleCount(); }
    int64_t bytesPerPixel() const { return (bits < 0 ? -bits : bits) / 8; }
    // Samples [range) of the primary array, as 32-bit floats, into out.
    void decode(std::span<const uint8_t> bytes, Range range, std::span<float> out) const;
};

}  // namespace tarvo
