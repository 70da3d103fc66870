// Finding the sensor data of a TIFF-structured RAW file among its
// thumbnails, previews and metadata, and everything its decoding and its FITS
// image need to know.

#include "raw/raw_description.h"

#include "platform/checked.h"
#include "platform/text.h"
#include "raw/exposure_time.h"
#include "raw/lossless_jpeg.h"

#include <array>
#include <cmath>

namespace tarvo {

namespace {

namespace Tag {
constexpr int64_t newSubfileType = 254;
constexpr int64_t imageWidth = 256;
constexpr int64_t imageLength = 257;
constexpr int64_t bitsPerSample = 258;
constexpr int64_t compression = 259;
constexpr int64_t photometric = 262;
constexpr int64_t make = 271;
constexpr int64_t model = 272;
constexpr int64_t stripOffsets = 273;
constexpr int64_t rowsPerStrip = 278;
constexpr int64_t stripByteCounts = 279;
constexpr int64_t dateTime = 306;
constexpr int64_t tileWidth = 322;
constexpr int64_t tileLength = 323;
constexpr int64_t tileOffsets = 324;
constexpr int64_t tileByteCounts = 325;
// This tag and nikonCompression are looked up in the directory of a maker note, where numbers have
// the maker's own meaning; the other tags are looked up in directories of the file itself.
constexpr int64_t canonSensorInfo = 224;
constexpr int64_t nikonCompression = 150;
constexpr int64_t sonyCurve = 28688;
constexpr int64_t sonyWhite = 30847;
constexpr int64_t cfaRepeatDimensions = 33421;
constexpr int64_t cfaPattern = 33422;
constexpr int64_t exif = 34665;
constexpr int64_t isoSpeed = 34855;
constexpr int64_t dateTimeOriginal = 36867;
constexpr int64_t makerNote = 37500;
constexpr int64_t dngVersion = 50706;
constexpr int64_t linearizationTable = 50712;
constexpr int64_t whiteLevel = 50717;
constexpr int64_t defaultCropOrigin = 50719;
constexpr int64_t defaultCropSize = 50720;
constexpr int64_t canonSlices = 50752;
constexpr int64_t activeArea = 50829;
}  // namespace Tag

namespace Compression {
constexpr int64_t none = 1;
constexpr int64_t oldJPEG = 6;
constexpr int64_t losslessJPEG = 7;
constexpr int64_t sony = 32767;
constexpr int64_t nikon = 34713;
}  // namespace Compression

constexpr int64_t colourFilterArray = 32803;
constexpr int64_t linearRaw = 34892;
constexpr int64_t sonyCurveSize = 65'536;
constexpr int64_t sonyCurveTop = 4095;

using Directory = TIFFFile::Directory;

// The stages of reading a description, in the order the constructor runs them.
class DescriptionReader {
public:
    // The reader keeps references to both objects and copies of the directories. all_ is not
    // changed afterwards, so pointers into it, such as those from holding(), stay valid while the
    // reader lives.
    DescriptionReader(const TIFFFile& tiff, RawDescription& d)
        : tiff_(tiff), d_(d), all_(tiff.allDirectories()), first_(tiff.directory(tiff.firstDirectory()).entries) {}

    // The order carries the data: variant() needs the make, sensorData() the raw directory,
    // encoding() the sizes and byte counts, pattern() the crop and the active area, levels() the
    // chosen encoding, and cards() nearly all of it. canon() does the work of the four stages in
    // the other branch but sets no white level.
    void read() {
        camera();
        variant();
        sensorData();
        if (d_.format == "CR2") {
            canon();
        } else {
            encoding();
            area();
            pattern();
            levels();
        }
        // Both branches pass here, so sizes taken from a JPEG header are held to the same limits
        // as those from tags.
        checkSize();
        cards();
    }

private:
    void camera() {
        make_ = tolerantText(Tag::make);
        model_ = tolerantText(Tag::model);
    }

    void variant() {
        // A DNG can carry any camera maker's name, so its version tag is asked before the make
        // decides.
        const bool dng = holding(Tag::dngVersion) != nullptr;
        const std::string make = make_ ? uppercased(*make_) : "";
        const auto data = tiff_.data();
        if (!dng && make.starts_with("CANON") && data.size() > 9 && data[8] == 'C' && data[9] == 'R') {
            d_.format = "CR2";
            // This format gives the position of its raw directory in the file header, at byte 12,
            // so no search by photometric value is needed.
            raw_ = tiff_.directory(tiff_.u32(12)).entries;
            return;
        }
        d_.format = dng ? "DNG" : make.starts_with("NIKON") ? "NEF" : make.starts_with("SONY") ? "ARW" : "RAW";
        raw_ = rawDirectory();
    }

    // The colour-filter directory that is no thumbnail, the widest first.
    Directory rawDirectory() const {
        const Directory* best = nullptr;
        // Starting at -1 lets a directory without a readable width (taken as 0) still be chosen.
        // Between equal widths the first one stays.
        int64_t bestWidth = -1;
        for (const auto& directory : all_) {
            const auto photometric = tolerantFirst(directory, Tag::photometric);
            if (!photometric || *photometric != colourFilterArray) continue;
            // Bit 0 marks a reduced image. A directory without the tag is kept as a candidate.
            if (const auto type = tolerantFirst(directory, Tag::newSubfileType); type && (*type & 1) != 0) continue;
            const int64_t width = tolerantFirst(directory, Tag::imageWidth).value_or(0);
            if (width > bestWidth) {
                best = &directory;
                bestWidth = width;
            }
        }
        if (best) return *best;
        // Reached only when no directory qualified, so a file that has both kinds is read by its
        // mosaic.
        for (const auto& directory : all_)
            if (tolerantFirst(directory, Tag::photometric) == linearRaw)
                throw HDRError("%@ es un DNG ya revelado (sin mosaico Bayer). Guárdalo sin revelar.", d_.name);
        throw CameraRaw::unsupported(d_.name);
    }

    // Everything here comes from the raw directory alone, and an unreadable value throws. Absent
    // tags fall back to uncompressed and 16 bits, while an absent width or height becomes 0, which
    // canon() replaces and checkSize() refuses.
    void sensorData() {
        compression_ = firstOf(ints(Tag::compression), Compression::none);
        bits_ = firstOf(ints(Tag::bitsPerSample), 16);
        d_.width = firstOf(ints(Tag::imageWidth), 0);
        d_.height = firstOf(ints(Tag::imageLength), 0);
        d_.offsets = ints(Tag::stripOffsets);
        if (d_.offsets.empty()) d_.offsets = ints(Tag::tileOffsets);
        d_.counts = ints(Tag::stripByteCounts);
        if (d_.counts.empty()) d_.counts = ints(Tag::tileByteCounts);
        const auto tileWidth = ints(Tag::tileWidth);
        const auto tileLength = ints(Tag::tileLength);
        if (!tileWidth.empty() && !tileLength.empty()) d_.tile = {tileWidth[0], tileLength[0]};
        if (const auto rows = ints(Tag::rowsPerStrip); !rows.empty() && rows[0] >= 1) d_.rowsPerStrip = rows[0];
        // Each offset needs its byte count. An empty list is refused too, which is what lets
        // canon() read offsets[0].
        if (d_.offsets.empty() || d_.offsets.size() != d_.counts.size())
            throw HDRError("%@: no se encuentran los datos del sensor.", d_.name);
    }

    void canon() {
        if (compression_ != Compression::oldJPEG) throw CameraRaw::unsupported(d_.name);
        const auto jpeg = LosslessJPEG::header(tiff_.data(), d_.offsets[0], d_.name);
        // The components of a column lie side by side as samples of the mosaic, so 2 components of
        // 2,000 columns make a row of 4,000.
        d_.width = jpeg.width * jpeg.components;
        d_.height = jpeg.height;
        auto slices = ints(Tag::canonSlices);
        if (slices.size() != 3 || slices[0] < 1) slices.clear();
        d_.encoding = RawDescription::Canon{std::move(slices)};
        d_.crop = {0, 0, d_.width, d_.height};
        if (const auto border = canonSensor()) {
            // All four borders belong to the image, hence the + 1: left 100 and right 5099 make
            // 5000 columns. A border that is inverted or reaches past the frame leaves the whole
            // frame as crop.
            const auto [left, top, right, bottom] = *border;
            if (left < right && top < bottom && right < d_.width && bottom < d_.height)
                d_.crop = {left, top, right - left + 1, bottom - top + 1};
        }
        // The sensor is red at its origin; a crop that starts on an odd row
        // or column starts on another colour.
        d_.pattern = CameraRaw::shifted("RGGB", d_.crop.x, d_.crop.y);
    }

    // Left, top, right and bottom of the image pixels, from the maker note.
    std::optional<std::array<int64_t, 4>> canonSensor() const {
        const auto exif = first_.find(Tag::exif);
        if (exif == first_.end()) return std::nullopt;
        const auto pointer = tiff_.integers(exif->second);
        if (pointer.empty()) return std::nullopt;
        const auto exifDirectory = tiff_.directory(tiff_.base() + pointer[0]).entries;
        const auto note = exifDirectory.find(Tag::makerNote);
        if (note == exifDirectory.end()) return std::nullopt;
        const auto maker = tiff_.directory(note->second.offset).entries;
        const auto sensor = maker.find(Tag::canonSensorInfo);
        if (sensor == maker.end()) return std::nullopt;
        const auto values = tiff_.integers(sensor->second);
        if (values.size() <= 8) return std::nullopt;
        return std::array{values[5], values[6], values[7], values[8]};
    }

    void encoding() {
        switch (compression_) {
            case Compression::none:
                d_.encoding = RawDescription::Packed{bits_};
                return;
            case Compression::losslessJPEG:
                d_.encoding = RawDescription::LosslessJPEG{};
                return;
            case Compression::sony: {
                if (d_.format != "ARW") break;
                const int64_t first = d_.counts.empty() ? 0 : d_.counts[0];
                // One and a half bytes a sample divides the two layouts. For 6000 x 4000 the limit
                // is 36,000,000 bytes: a first strip of 24,000,000 is decoded with the curve, one
                // of 48,000,000 is read as packed samples.
                const auto pixels = checkedSize(d_.width, d_.height, 3);
                if (pixels && first < *pixels / 2)
                    d_.encoding = RawDescription::Sony{sonyCurve()};
                else
                    d_.encoding = RawDescription::Packed{bits_};
                return;
            }
            case Compression::nikon: {
                if (d_.format != "NEF") break;
                const auto meta = nikonMeta();
                if (!meta) throw HDRError("%@: faltan los datos de compresión de Nikon.", d_.name);
                d_.encoding = RawDescription::Nikon{*meta, bits_};
                return;
            }
            default:
                break;
        }
        throw CameraRaw::unsupported(d_.name);
    }

    // Builds a curve of five straight segments between six knots, the slope doubling from 1 to 16.
    // With the first knots at 1000 and 2000, entry 1000 is 1000 and entry 2000 is 1000 + 2 * 1000
    // = 3000. Without the tag the four middle knots are 0, only the last segment remains and entry
    // i is 16 * i.
    std::vector<int32_t> sonyCurve() const {
        int64_t knots[6] = {0, 0, 0, 0, 0, sonyCurveTop};
        const Directory* source = raw_.contains(Tag::sonyCurve) ? &raw_ : holding(Tag::sonyCurve);
        if (source) {
            const auto values = tiff_.integers(source->at(Tag::sonyCurve));
            // A stored 8000 becomes the knot 2000. The mask keeps knots at 4095 or below, so the
            // loops stay inside the table.
            for (size_t i = 0; i < std::min<size_t>(4, values.size()); ++i) knots[i + 1] = (values[i] >> 2) & 0xFFF;
        }
        std::vector<int32_t> curve(sonyCurveSize);
        for (int64_t i = 0; i < sonyCurveSize; ++i) curve[static_cast<size_t>(i)] = static_cast<int32_t>(i);
        // Each entry builds on the one before it, so segments have to be filled in ascending
        // order; two equal knots make an empty segment.
        for (int r = 0; r < 5; ++r)
            for (int64_t i = knots[r] + 1; i <= knots[r + 1]; ++i)
                curve[static_cast<size_t>(i)] = curve[static_cast<size_t>(i - 1)] + (1 << r);
        return curve;
    }

    // Where the maker note keeps the Nikon decoding parameters.
    std::optional<int64_t> nikonMeta() const {
        const Directory* holder = holding(Tag::makerNote);
        if (!holder) return std::nullopt;
        int64_t p = holder->at(Tag::makerNote).offset;
        std::string signature;
        for (int64_t i = 0; i < 6; ++i) signature += static_cast<char>(tiff_.byte(p + i));
        // The length is given because the signature ends in a zero byte, which a view made from
        // the bare literal would leave out. Without the signature the note is read as a TIFF
        // structure from its first byte.
        if (signature == std::string_view("Nikon\0", 6)) p += 10;  // its own TIFF header follows
        const TIFFFile note(tiff_.data(), p);
        const auto entries = note.directory(note.firstDirectory()).entries;
        const auto found = entries.find(Tag::nikonCompression);
        if (found == entries.end()) return std::nullopt;
        return found->second.offset;
    }

    void area() {
        active_ = {0, 0, d_.width, d_.height};
        // The tag lists top, left, bottom, right: {20, 30, 4020, 6030} becomes x 30, y 20, 6000
        // wide and 4000 high. Any other shape of value leaves the whole mosaic.
        if (const auto a = ints(Tag::activeArea); a.size() == 4 && a[0] < a[2] && a[1] < a[3])
            active_ = {a[1], a[0], a[3] - a[1], a[2] - a[0]};
        d_.crop = active_;
        if (!raw_.contains(Tag::defaultCropOrigin) || !raw_.contains(Tag::defaultCropSize)) return;
        const auto origin = tiff_.numbers(raw_.at(Tag::defaultCropOrigin));
        const auto size = tiff_.numbers(raw_.at(Tag::defaultCropSize));
        // Written as negated comparisons so that NaN is refused as well.
        if (origin.size() != 2 || size.size() != 2 || !(size[0] >= 16) || !(size[1] >= 16)) return;
        // Values that are no plausible sample count leave the active area in force.
        const auto whole = [](double v) -> std::optional<int64_t> {
            if (!std::isfinite(v) || std::abs(v) > 1e9) return std::nullopt;
            return static_cast<int64_t>(v);
        };
        const auto ox = whole(origin[0]), oy = whole(origin[1]), sx = whole(size[0]), sy = whole(size[1]);
        if (!ox || !oy || !sx || !sy) return;
        // The crop origin counts from the active area. With the active area at x 30 and 6000 wide,
        // an origin of 8 gives x 38, and a size of 6100 is cut to 6030 - 38 = 5992. An origin
        // beyond the area gives a zero or negative size, which checkSize() refuses.
        const int64_t x = active_.x + *ox;
        const int64_t y = active_.y + *oy;
        d_.crop = {x, y, std::min(active_.x + active_.width - x, *sx), std::min(active_.y + active_.height - y, *sy)};
    }

    void pattern() {
        const auto dimensions = tolerantInts(Tag::cfaRepeatDimensions);
        const auto values = tolerantInts(Tag::cfaPattern);
        // Only a 2 x 2 cell is taken. Values 0, 1 and 2 stand for R, G and B, so 0, 1, 1, 2 spells
        // RGGB.
        if (dimensions == std::vector<int64_t>{2, 2} && values.size() >= 4) {
            std::string letters;
            bool seen[3] = {false, false, false};
            for (size_t i = 0; i < 4; ++i) {
                if (values[i] < 0 || values[i] > 2) throw HDRError("%@ no tiene un mosaico Bayer RGB.", d_.name);
                seen[static_cast<size_t>(values[i])] = true;
                letters += "RGB"[values[i]];
            }
            if (!seen[0] || !seen[1] || !seen[2]) throw HDRError("%@ no tiene un mosaico Bayer RGB.", d_.name);
            // A DNG states its pattern at the active area, the others at the mosaic's origin.
            const bool dng = d_.format == "DNG";
            // With the active area at x 5 and the crop at x 8, a DNG shifts by 3, an odd step that
            // swaps the columns; other formats shift by 8, which changes nothing.
            d_.pattern =
                CameraRaw::shifted(letters, d_.crop.x - (dng ? active_.x : 0), d_.crop.y - (dng ? active_.y : 0));
            return;
        }
        // Reached for an absent, unreadable or differently sized pattern as well; only a DNG is
        // refused for it.
        if (d_.format == "DNG") throw HDRError("%@ no declara su mosaico Bayer.", d_.name);
        d_.pattern = "RGGB";
    }

    // Later sources replace earlier ones: the white level tag, then the ARW tag, then the top of
    // the curve when the data is decoded with it.
    void levels() {
        if (const auto white = tolerantFirst(raw_, Tag::whiteLevel); white && *white >= 1)
            d_.white = static_cast<double>(*white);
        if (d_.format == "ARW")
            if (const auto white = tolerantFirst(raw_, Tag::sonyWhite); white && *white > 0)
                d_.white = static_cast<double>(*white);
        if (const auto* sony = std::get_if<RawDescription::Sony>(&d_.encoding))
            d_.white = static_cast<double>(sony->curve[sonyCurveTop - 1] >> 2);
        try {
            if (raw_.contains(Tag::linearizationTable)) {
                auto table = tiff_.integers(raw_.at(Tag::linearizationTable));
                if (table.size() >= 2) d_.linearization = std::move(table);
            }
        } catch (const HDRError&) {
            // An unreadable table is no table.
        }
    }

    // After this the crop is not empty and lies inside the mosaic, which maskedBlack() depends on,
    // since it indexes rows without a check of its own.
    void checkSize() const {
        const auto& c = d_.crop;
        if (d_.width <= 0 || d_.height <= 0 || d_.width > CameraRaw::largestMosaicSide ||
            d_.height > CameraRaw::largestMosaicSide || c.x < 0 || c.y < 0 || c.width <= 0 || c.height <= 0 ||
            c.x + c.width > d_.width || c.y + c.height > d_.height)
            throw HDRError("%@ tiene unas dimensiones no admitidas.", d_.name);
    }

    void cards() {
        CameraRaw::CardValues values{.make = make_,
                                     .model = model_,
                                     .pattern = d_.pattern,
                                     .white = d_.white,
                                     .format = d_.format,
                                     .crop = d_.crop};
        values.exposure = exposure();
        // Unlike the make and model, an unreadable ISO value or date is not caught here and ends
        // the reading.
        if (const Directory* holder = holding(Tag::isoSpeed)) {
            const auto iso = tiff_.integers(holder->at(Tag::isoSpeed));
            if (!iso.empty()) values.iso = iso[0];
        }
        const Directory* dated = holding(Tag::dateTimeOriginal);
        const int64_t dateTag = dated ? Tag::dateTimeOriginal : Tag::dateTime;
        // dateTime serves only when no directory holds dateTimeOriginal.
        if (!dated) dated = holding(Tag::dateTime);
        if (dated) values.date = tiff_.text(dated->at(dateTag));
        d_.cards = CameraRaw::headerCards(values);
        d_.little = tiff_.little();
    }

    // The exposure in seconds, from the Exif directories first, then the
    // first directory, the raw directory (where DNG writers also keep it)
    // and every other directory in walk order.
    std::optional<double> exposure() const {
        std::vector<Directory> exif;
        for (const auto& directory : all_) {
            const auto pointer = directory.find(Tag::exif);
            if (pointer == directory.end()) continue;
            for (const int64_t position : tiff_.integers(pointer->second)) {
                try {
                    exif.push_back(tiff_.directory(tiff_.base() + position).entries);
                } catch (const HDRError&) {
                    // a damaged Exif directory records nothing; the walk left it out too
                }
            }
        }
        std::vector<CameraRaw::ExposurePlace> places;
        // Pointers into exif are taken only once it is complete; growing the vector could move its
        // directories.
        for (const auto& directory : exif) places.push_back({&tiff_, &directory});
        places.push_back({&tiff_, &first_});
        places.push_back({&tiff_, &raw_});
        for (const auto& directory : all_) places.push_back({&tiff_, &directory});
        return CameraRaw::recordedExposure(places);
    }

    // ---- Lookups ------------------------------------------------------------

    // The first directory in walk order that holds the tag.
    const Directory* holding(int64_t tag) const {
        for (const auto& directory : all_)
            if (directory.contains(tag)) return &directory;
        return nullptr;
    }

    std::optional<std::string> tolerantText(int64_t tag) const {
        const Directory* holder = holding(tag);
        if (!holder) return std::nullopt;
        try {
            return tiff_.text(holder->at(tag));
        } catch (const HDRError&) {
            return std::nullopt;
        }
    }

    // The first value of a tag, nothing when it is absent or unreadable.
    std::optional<int64_t> tolerantFirst(const Directory& directory, int64_t tag) const {
        const auto found = directory.find(tag);
        if (found == directory.end()) return std::nullopt;
        try {
            const auto values = tiff_.integers(found->second, 1);
            if (values.empty()) return std::nullopt;
            return values[0];
        } catch (const HDRError&) {
            return std::nullopt;
        }
    }

    // The values of the raw directory, else of the first directory holding the
    // tag; nothing when unreadable.
    std::vector<int64_t> tolerantInts(int64_t tag) const {
        const Directory* source = raw_.contains(tag) ? &raw_ : holding(tag);
        if (!source) return {};
        try {
            return tiff_.integers(source->at(tag));
        } catch (const HDRError&) {
            return {};
        }
    }

    // The values of a tag of the raw directory; read failures propagate.
    std::vector<int64_t> ints(int64_t tag) const {
        // Other directories are not searched: a size or offset of a thumbnail would describe
        // different data.
        const auto found = raw_.find(tag);
        if (found == raw_.end()) return {};
        return tiff_.integers(found->second);
    }

    static int64_t firstOf(const std::vector<int64_t>& values, int64_t fallback) {
        // A stored 0 is kept; the fallback covers only an absent or empty tag.
        return values.empty() ? fallback : values[0];
    }

    const TIFFFile& tiff_;
    RawDescription& d_;
    std::vector<Directory> all_;
    Directory first_;
    Directory raw_;
    std::optional<std::string> make_;
    std::optional<std::string> model_;
    int64_t compression_ = Compression::none;
    int64_t bits_ = 16;
    // Set by area() and read by pattern(); it stays empty for a CR2.
    RawRect active_;
};

}  // namespace

RawDescription::RawDescription(const TIFFFile& tiff, const std::string& fileName) : name(fileName) {
    // The name is already set at this point, which the reader needs for its error messages.
    DescriptionReader(tiff, *this).read();
}

}  // namespace tarvo
