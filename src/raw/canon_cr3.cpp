// CR3 files: ISO base-media boxes holding image tracks, camera metadata in
// TIFF blocks, and the sensor image in the CRX codec.

#include "raw/canon_cr3.h"

#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/text.h"
#include "raw/crx_frame.h"
#include "raw/exposure_time.h"
#include "raw/tiff_file.h"

#include <fmt/format.h>

namespace tarvo::CanonCR3 {

namespace {

// Compared as text with Box::uuid, so it must stay 32 lower-case hex digits without hyphens, the
// form boxes() builds.
constexpr std::string_view metadataUUID = "85c0b687820f11e08111f4ce462b6a48";
// Bytes of fixed fields at the start of a CRAW entry; track() skips them to reach the codec's
// child boxes.
constexpr int64_t sampleEntryFields = 82;
constexpr int64_t shortestHeader = 32;
// Indexed by Header::layout, which the Header constructor holds to 0 to 3, so the order here is
// tied to the codes in the file.
constexpr const char* layoutPatterns[] = {"RGGB", "GRBG", "GBRG", "BGGR"};

namespace Tag {
constexpr int64_t make = 271;
constexpr int64_t model = 272;
constexpr int64_t isoSpeed = 34855;
constexpr int64_t dateTimeOriginal = 36867;
}  // namespace Tag

// Returns a copy, because callers pass the temporary list from children(); a pointer or reference
// into it would dangle.
std::optional<Box> firstChild(const std::vector<Box>& list, std::string_view type) {
    for (const auto& box : list)
        if (box.type == type) return box;
    return std::nullopt;
}

// Reads of a box body that are checked against its end.
class Body {
public:
    // u16 and u32 read at the offset as given, so callers compare size() with the furthest byte
    // they need first.
    Body(std::span<const uint8_t> file, const Box& box) : file_(file), box_(box) {}
    int64_t size() const { return box_.end - box_.body; }
    int64_t u16(int64_t at) const { return loadBE16(file_.data() + box_.body + at); }
    int64_t u32(int64_t at) const { return loadBE32(file_.data() + box_.body + at); }

private:
    std::span<const uint8_t> file_;
    // Held by reference: the Box must outlive the Body.
    const Box& box_;
};

// One image track, once its codec header has been accepted.
struct Track {
    Header header;
    std::optional<std::array<int64_t, 4>> area;  // left, top, right, bottom, inclusive
    int64_t offset = 0;
    int64_t size = 0;
};

// A TIFF block of the metadata box and its one directory.
struct Block {
    TIFFFile tiff;
    TIFFFile::Directory entries;

    // A tag's text or first integer, nothing when it is absent or unreadable.
    std::optional<std::string> text(int64_t tag) const {
        return read(tag, [&](const TIFFFile::Entry& e) { return std::optional(tiff.text(e)); });
    }
    std::optional<int64_t> integer(int64_t tag) const {
        return read(tag, [&](const TIFFFile::Entry& e) -> std::optional<int64_t> {
            const auto values = tiff.integers(e, 1);
            return values.empty() ? std::nullopt : std::optional(values[0]);
        });
    }

private:
    // Both readers come through here, so an absent tag and one whose reading throws HDRError give
    // the same empty result. The return type is that of the callback, which therefore has to be an
    // optional.
    template <typename Read>
    auto read(int64_t tag, Read value) const -> decltype(value(TIFFFile::Entry{})) {
        const auto found = entries.find(tag);
        if (found == entries.end()) return std::nullopt;
        try {
            return value(found->second);
        } catch (const HDRError&) {
            return std::nullopt;
        }
    }
};

// Fills a File from the box tree in one pass over the children of moov: metadata() sets the camera
// fields, track() turns each trak into a candidate, and choose() copies the winner's header, place
// and crop. It keeps a reference to the File under construction, whose name must already be set
// because the error messages use it.
class ContainerWalk {
public:
    ContainerWalk(std::span<const uint8_t> file, File& out) : file_(file), out_(out) {}

    void walk() {
        const auto top = boxes(file_, 0, static_cast<int64_t>(file_.size()));
        const auto moov = firstChild(top, "moov");
        if (!moov) throw noImage();
        std::optional<Track> chosen;
        for (const auto& child : children(*moov, 0)) {
            if (child.type == "uuid" && child.uuid == metadataUUID) {
                metadata(child);
            } else if (child.type == "trak") {
                const auto candidate = track(child);
                // Only a strictly larger area replaces the choice, so of two tracks of equal size
                // the first one stays. A 6000 × 4000 track beats a 1620 × 1080 one wherever it
                // stands.
                if (candidate && (!chosen || candidate->header.width * candidate->header.height >
                                                 chosen->header.width * chosen->header.height))
                    chosen = candidate;
            }
        }
        if (!chosen) throw noImage();
        choose(*chosen);
    }

private:
    HDRError noImage() const { return HDRError("%@: archivo CR3 sin datos de imagen.", out_.name); }

    std::vector<Box> children(const Box& box, int64_t skip) const { return boxes(file_, box.body + skip, box.end); }

    void metadata(const Box& box) {
        // CMT1 holds the first TIFF directory and CMT2 the Exif one.
        std::optional<Block> first, exif;
        for (const auto& child : children(box, 0)) {
            if (child.type != "CMT1" && child.type != "CMT2") continue;
            // Each block is caught on its own, so damage in one still leaves the other usable. A
            // repeated block replaces the earlier one.
            try {
                const TIFFFile tiff(file_, child.body);
                auto entries = tiff.directory(tiff.firstDirectory()).entries;
                (child.type == "CMT1" ? first : exif).emplace(Block{tiff, std::move(entries)});
            } catch (const HDRError&) {
                continue;  // a damaged block records nothing
            }
        }
        if (first) {
            out_.make = first->text(Tag::make);
            out_.model = first->text(Tag::model);
        }
        if (exif) {
            out_.iso = exif->integer(Tag::isoSpeed);
            out_.date = exif->text(Tag::dateTimeOriginal);
        }
        // The Exif directory is where the camera writes the time; the first
        // directory may keep a copy.
        std::vector<CameraRaw::ExposurePlace> places;
        for (const auto* block : {&exif, &first})
            if (*block) places.push_back({&(*block)->tiff, &(*block)->entries});
        // Exposure is optional metadata: an error here must not stop the image from being read.
        try {
            out_.exposure = CameraRaw::recordedExposure(places);
        } catch (const HDRError&) {
            out_.exposure.reset();  // an unreadable record is none
        }
    }

    // Goes down mdia, minf and stbl to the sample table. Whatever is missing or not decodable on
    // the way gives nothing instead of throwing, so a track of another kind is passed over and the
    // walk goes on.
    std::optional<Track> track(const Box& trak) const {
        const auto mdia = firstChild(children(trak, 0), "mdia");
        if (!mdia) return std::nullopt;
        const auto minf = firstChild(children(*mdia, 0), "minf");
        if (!minf) return std::nullopt;
        const auto stbl = firstChild(children(*minf, 0), "stbl");
        if (!stbl) return std::nullopt;
        const auto table = children(*stbl, 0);

        const auto stsd = firstChild(table, "stsd");
        if (!stsd) return std::nullopt;
        const auto entries = children(*stsd, 8);  // after version, flags and entry count
        const auto craw = firstChild(entries, "CRAW");
        // The fixed fields must fit before they are skipped, or the child list would start beyond
        // the entry.
        if (!craw || craw->end < craw->body + sampleEntryFields) return std::nullopt;
        const auto codec = children(*craw, sampleEntryFields);
        const auto cmp1 = firstChild(codec, "CMP1");
        if (!cmp1) return std::nullopt;
        Track t;
        try {
            // The subspan stays inside the file because boxes() yields only boxes with body ≤ end
            // ≤ file size.
            t.header = Header(
                file_.subspan(static_cast<size_t>(cmp1->body), static_cast<size_t>(cmp1->end - cmp1->body)), out_.name);
        } catch (const HDRError&) {
            return std::nullopt;  // a track the decoder cannot read is no candidate
        }
        t.area = area(codec);
        t.offset = chunkOffset(table);
        t.size = sampleSize(table);
        const auto end = checkedAdd(t.offset, t.size);
        // Zero is what chunkOffset() and sampleSize() return when they find nothing, so these
        // tests also catch missing tables. The sum is checked for overflow before it is compared
        // with the file size.
        if (t.offset < 1 || t.size == 0 || !end || *end > static_cast<int64_t>(file_.size())) return std::nullopt;
        return t;
    }

    std::optional<std::array<int64_t, 4>> area(const std::vector<Box>& codec) const {
        const auto cdi1 = firstChild(codec, "CDI1");
        if (!cdi1) return std::nullopt;
        const auto iad1 = firstChild(children(*cdi1, 4), "IAD1");
        if (!iad1) return std::nullopt;
        const Body body(file_, *iad1);
        // The last field read lies at 22 and takes two bytes, hence the 24.
        if (body.size() < 24 || body.u16(10) != 2) return std::nullopt;
        return std::array{body.u16(16), body.u16(18), body.u16(20), body.u16(22)};
    }

    // Reads the first chunk's offset alone, after 8 bytes of version, flags and entry count. The
    // 64-bit table is preferred; one too short to hold an entry falls through to stco. Returns 0
    // for no usable offset, which track() refuses.
    int64_t chunkOffset(const std::vector<Box>& table) const {
        if (const auto co64 = firstChild(table, "co64"); co64 && Body(file_, *co64).size() >= 16) {
            const uint64_t offset = loadBE64(file_.data() + co64->body + 8);
            // Tested while unsigned: an offset above INT64_MAX would turn negative in the cast.
            return offset > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(offset);
        }
        if (const auto stco = firstChild(table, "stco"); stco && Body(file_, *stco).size() >= 12)
            return Body(file_, *stco).u32(8);
        return 0;
    }

    int64_t sampleSize(const std::vector<Box>& table) const {
        const auto stsz = firstChild(table, "stsz");
        if (!stsz) return 0;
        const Body body(file_, *stsz);
        if (body.size() < 12) return 0;
        const int64_t common = body.u32(4);
        // A common size of zero means that sizes are listed per sample, and the first of them
        // follows the sample count.
        if (common == 0 && body.size() >= 16) return body.u32(12);
        return common;
    }

    void choose(const Track& t) {
        const auto& h = t.header;
        out_.header = h;
        out_.dataOffset = t.offset;
        out_.dataSize = t.size;
        out_.crop = {0, 0, h.width, h.height};
        if (t.area) {
            const auto [left, top, right, bottom] = *t.area;
            // The edges are inclusive, so left 100 and right 5999 make a crop 5900 wide. An area
            // that is inverted, one sample thin or beyond the mosaic is ignored, and the crop
            // stays the whole frame.
            if (left < right && top < bottom && right < h.width && bottom < h.height)
                out_.crop = {left, top, right - left + 1, bottom - top + 1};
        }
        // The pattern describes the crop's own first pixel: an RGGB sensor cropped at an odd
        // column and an even row starts with GRBG. The crop must therefore be final before this
        // line.
        out_.pattern = CameraRaw::shifted(layoutPatterns[h.layout], out_.crop.x, out_.crop.y);
    }

    std::span<const uint8_t> file_;
    File& out_;
};

}  // namespace

std::vector<Box> boxes(std::span<const uint8_t> file, int64_t from, int64_t to) {
    std::vector<Box> list;
    // Clamped to the file, so every box returned can be read up to its end.
    to = std::min(to, static_cast<int64_t>(file.size()));
    int64_t p = from;
    while (p >= 0 && p + 8 <= to) {
        const uint8_t* at = file.data() + p;
        int64_t size = loadBE32(at);
        int64_t header = 8;
        if (size == 0) {
            // A size of zero means that the box runs to the end of its range, so it is the last
            // one.
            size = to - p;
        } else if (size == 1) {
            if (p + 16 > to) break;
            const uint64_t large = loadBE64(at + 8);
            // A 64-bit size counts its own 16 header bytes, so less than 16 is malformed. The
            // upper limit keeps the cast to a signed number from going negative.
            if (large > static_cast<uint64_t>(INT64_MAX) || large < 16) break;
            size = static_cast<int64_t>(large);
            header = 16;
        } else if (size < 8) {
            // Sizes 2 to 7 cannot hold the header. Refusing them also makes p advance by at least
            // 8 each time, so the loop ends.
            break;
        }
        // Compared by subtraction, since p + size could overflow with a huge 64-bit size.
        if (size > to - p) break;
        Box box{.type = utf8Valid(std::string_view(reinterpret_cast<const char*>(at + 4), 4)),
                .body = p + header,
                .end = p + size};
        // The extended type is moved out of the body, so children(box, 0) starts at the first
        // child. A uuid box too short for it keeps an empty uuid and so never matches the metadata
        // one.
        if (box.type == "uuid" && box.body + 16 <= box.end) {
            for (int64_t i = 0; i < 16; ++i) box.uuid += fmt::format("{:02x}", file[static_cast<size_t>(box.body + i)]);
            box.body += 16;
        }
        list.push_back(std::move(box));
        p += size;
    }
    return list;
}

Header::Header(std::span<const uint8_t> body, const std::string& name) {
    // The fields read without further tests end with the four bytes at 28, hence 32.
    if (static_cast<int64_t>(body.size()) < shortestHeader) throw HDRError("%@: cabecera CR3 incompleta.", name);
    const uint8_t* b = body.data();
    version = loadBE16(b + 4);
    width = loadBE32(b + 8);
    height = loadBE32(b + 12);
    tileWidth = loadBE32(b + 16);
    tileHeight = loadBE32(b + 20);
    bits = b[24];
    // Two fields share each of bytes 25 and 26. A byte 25 of 0x41 means 4 planes and layout 1,
    // GRBG.
    planes = b[25] >> 4;
    layout = b[25] & 0x0F;
    encoding = b[26] >> 4;
    levels = b[26] & 0x0F;
    headerSize = loadBE32(b + 28);
    // A body of exactly 32 bytes has no extension.
    const bool extended = body.size() > 32 && (b[32] & 0x80) != 0 && body.size() >= 57 && planes == 4 &&
                          (b[56] & 0x40) != 0 && body.size() >= 85;
    // Byte 84 counts only when both flag bits are set and the body reaches it; otherwise the
    // sample depth is used. The order of tests in extended matters, as each length test stands
    // before the byte it guards.
    medianBits = extended ? b[84] : bits;

    const int64_t largestSide = CameraRaw::largestMosaicSide;
    // Later code relies on these limits: layout indexes layoutPatterns, and even sides let the
    // mosaic split into planes of half the width and height.
    const bool accepted = (version == 0x100 || version == 0x200) && planes == 4 && encoding == 0 && layout <= 3 &&
                          bits >= 8 && bits <= 16 && medianBits >= 1 && medianBits <= 16 && levels <= 3 && width != 0 &&
                          height != 0 && width % 2 == 0 && height % 2 == 0 && width <= largestSide &&
                          height <= largestSide && tileWidth >= 44 && tileHeight >= 44;
    if (!accepted) throw HDRError("%@ usa una variante del códec CR3 no admitida.", name);
}

// Counted in plane samples, half the mosaic's, and rounded up so that a partial tile counts. Width
// 6000 with tiles of 4000 gives (3000 + 1999) / 2000 = 2. A header without a tile size gives 0
// instead of dividing by zero.
int64_t Header::tileColumns() const {
    const int64_t side = tileWidth / 2;
    return side < 1 ? 0 : (width / 2 + side - 1) / side;
}

int64_t Header::tileRows() const {
    const int64_t side = tileHeight / 2;
    return side < 1 ? 0 : (height / 2 + side - 1) / side;
}

void Header::requireDecodableTiling(const std::string& name) const {
    // Several tiles pass when there are no wavelet levels, and wavelet levels pass when there is
    // one tile; only the two together are refused.
    if (levels >= 1 && tileColumns() * tileRows() >= 2)
        throw HDRError(
            "%@ es un C-RAW en varias teselas, todavía no admitido. Usa RAW en la cámara o conviértelo a DNG.", name);
}

// The name is set before the walk, which uses it in messages. The tiling test runs here and not in
// decode(), so a header-only read refuses such a file too.
File::File(std::span<const uint8_t> file, const std::string& fileName) : name(fileName) {
    ContainerWalk(file, *this).walk();
    header.requireDecodableTiling(name);
}

// A File keeps no bytes, so the caller passes the same span it was built from: dataOffset and
// dataSize were checked against that one. As an example of the size test, 6000 × 4000 samples need
// at least 3,000,000 bytes of data.
SharedBuffer<uint16_t> File::decode(std::span<const uint8_t> file) const {
    // Every sample costs at least one bit of the frame, as in the TIFF
    // formats: a frame too small for its mosaic is cut, and its size, with
    // the wavelet's buffers, is not allocated.
    if (header.width * header.height > 8 * dataSize) throw HDRError("%@ está incompleto.", name);
    // The frame's header block is checked against the file before the mosaic exists.
    const CRXFrame frame(header, file, dataOffset, dataSize, name);
    auto mosaic = SharedBuffer<uint16_t>::filled(static_cast<size_t>(header.width * header.height), 0);
    frame.decode(mosaic.mutableSpan());
    return mosaic;
}

CameraRaw::Mosaic read(std::span<const uint8_t> file, const std::string& name, bool headerOnly) {
    const File cr3(file, name);
    CameraRaw::Mosaic mosaic{.format = "CR3", .width = cr3.header.width, .height = cr3.header.height, .crop = cr3.crop};
    mosaic.cards = CameraRaw::headerCards({.exposure = cr3.exposure,
                                           .iso = cr3.iso,
                                           .date = cr3.date,
                                           .make = cr3.make,
                                           .model = cr3.model,
                                           .pattern = cr3.pattern,
                                           .format = "CR3",
                                           .crop = cr3.crop});
    if (!headerOnly) {
        // Checked only when samples are wanted, and before the decoding work starts.
        CameraRaw::checkCropSize(cr3.crop, name);
        mosaic.samples = cr3.decode(file);
    }
    return mosaic;
}

}  // namespace tarvo::CanonCR3
