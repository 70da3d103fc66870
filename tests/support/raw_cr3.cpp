/*
 * Assembles a CR3 file in memory as nested boxes. Bodies are built from the inside out, because
 * box needs the finished body to write its size, and concat joins siblings. buildCR3 makes the
 * metadata with tiffBlock, then for each track a trak with the cmp1 header and the size and offset
 * of its frame, and last the mdat with the frames. Tracks and frames must keep the same order, as
 * the offsets are summed along it.
 */
#include "support/raw_cr3.h"

#include "support/raw_tiff.h"

namespace tarvo::test {

// Keeps the low 16 bits; anything above them is dropped.
void put16(std::vector<uint8_t>& o, uint32_t v) { o.insert(o.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put32(std::vector<uint8_t>& o, uint32_t v) {
    o.insert(o.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

namespace {

void put64(std::vector<uint8_t>& o, uint64_t v) {
    put32(o, static_cast<uint32_t>(v >> 32));
    put32(o, static_cast<uint32_t>(v));
}

const std::vector<uint8_t> metadataUUID = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                           0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

// Builds one of the two metadata blocks from the same options. The exif flag selects the exposure
// records that belong to the block, so over the two calls each record lands in exactly one;
// exposure, ISO and date go only into the exif block.
std::vector<uint8_t> tiffBlock(const std::vector<std::pair<uint16_t, std::string>>& texts, const CR3Options& o,
                               bool exif) {
    TIFFWriter tiff(true);
    const auto d = tiff.directory();
    for (const auto& [tag, text] : texts) tiff.ascii(d, tag, text);
    for (const auto& record : o.exposureRecords)
        if ((record.place == ExposureRecord::exif) == exif) writeExposure(tiff, d, record);
    if (exif) {
        if (o.exposure) tiff.rationals(d, 33434, {*o.exposure});
        if (o.iso) tiff.shorts(d, 34855, {*o.iso});
        if (o.date) tiff.ascii(d, 36867, *o.date);
    }
    return tiff.build();
}

}  // namespace

// The size counts the 8 bytes of size and type as well, so a body of 4 bytes gives 12. The type
// must have four characters for that to hold.
std::vector<uint8_t> box(const std::string& type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    put32(out, static_cast<uint32_t>(body.size() + 8));
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> cmp1(const CR3Track& t) {
    std::vector<uint8_t> b;
    put16(b, 0);
    put16(b, 0x30);  // header length, not read
    put16(b, static_cast<uint32_t>(t.version));
    put16(b, 0);
    put32(b, static_cast<uint32_t>(t.width));
    put32(b, static_cast<uint32_t>(t.height));
    put32(b, static_cast<uint32_t>(t.tileWidth));
    put32(b, static_cast<uint32_t>(t.tileHeight));
    b.push_back(static_cast<uint8_t>(t.bits));
    // Two values share this byte: 4 in the high half and the layout in the low half, so layout 1
    // gives 0x41. The layout has to stay within 0 to 15.
    b.push_back(static_cast<uint8_t>(4 << 4 | t.layout));
    b.push_back(static_cast<uint8_t>(t.levels));
    b.push_back(0);
    put32(b, static_cast<uint32_t>(t.headerSize));
    // The fields so far take 32 bytes; the rest is zero fill. This must precede the writes below,
    // which index bytes up to 84.
    b.resize(t.medianBits ? 96 : 60, 0);
    if (t.medianBits) {
        b[32] = 0x80;
        b[56] = 0x40;
        b[84] = static_cast<uint8_t>(*t.medianBits);
    }
    return b;
}

std::vector<uint8_t> buildCR3(const CR3Options& o) {
    const auto ftyp =
        box("ftyp", concat({{'c', 'r', 'x', ' '}, {0, 0, 0, 1}, {'c', 'r', 'x', ' ', 'i', 's', 'o', 'm'}}));
    const auto cmt1 = box("CMT1", tiffBlock({{271, o.make}, {272, o.model}}, o, false));
    const auto cmt2 = box("CMT2", tiffBlock({}, o, true));
    const auto cncv = box("CNCV", {'C', 'a', 'n', 'o', 'n', 'C', 'R', '3', '_', '0', '0', '1', '/', '0', '0',
                                   '.', '0', '9', '.', '0', '0', '/', '0', '0', '.', '0', '0', '.', '0', '0'});
    // The identifier opens the uuid box's body, and the child boxes follow it directly.
    std::vector<uint8_t> uuidBody = metadataUUID;
    const auto children = concat({cncv, cmt1, cmt2});
    uuidBody.insert(uuidBody.end(), children.begin(), children.end());
    const auto meta = box("uuid", uuidBody);

    // Frame offsets depend on the size of moov: lay out twice.
    std::vector<uint8_t> file;
    // Unknown in the first pass, whose offsets are placeholders. An offset's width depends only on
    // co64, so moov has the same size in both passes and the second pass's offsets fit the final
    // layout.
    uint64_t mdatStart = 0;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::vector<uint8_t>> traks;
        // Skips the size and type of mdat: ftyp takes 24 bytes, so with a moov of 1000 the first
        // frame starts at 1032.
        uint64_t offset = mdatStart + 8;
        for (const auto& t : o.tracks) {
            std::vector<uint8_t> iad;
            if (t.area) {
                // The padding fixes positions: the 2 sits at byte 10 of the body and the four area
                // values start at byte 16.
                iad.resize(10, 0);
                put16(iad, 2);
                iad.resize(16, 0);
                for (const auto v : *t.area) put16(iad, v);
            }
            const auto codec =
                concat({box("CMP1", cmp1(t)),
                        t.area ? box("CDI1", concat({{0, 0, 0, 0}, box("IAD1", iad)})) : std::vector<uint8_t>{}});
            // The zero fill puts the CMP1 box at byte 82 of the CRAW body.
            std::vector<uint8_t> craw(82, 0);
            craw.insert(craw.end(), codec.begin(), codec.end());
            std::vector<uint8_t> stsdBody{0, 0, 0, 0, 0, 0, 0, 1};
            const auto crawBox = box("CRAW", craw);
            stsdBody.insert(stsdBody.end(), crawBox.begin(), crawBox.end());
            std::vector<uint8_t> stsz{0, 0, 0, 0};
            // A common size stands alone, while 0 announces a table of sizes: a frame of 500 bytes
            // is written as 500, 1 or as 0, 1, 500.
            put32(stsz, t.commonSize ? static_cast<uint32_t>(t.frame.size()) : 0);
            put32(stsz, 1);
            if (!t.commonSize) put32(stsz, static_cast<uint32_t>(t.frame.size()));
            std::vector<uint8_t> chunk{0, 0, 0, 0, 0, 0, 0, 1};
            // The same choice names the box below, stco or co64, so a reader knows the offset's
            // width. The stco form holds offsets below 4 GiB only.
            if (t.co64)
                put64(chunk, offset);
            else
                put32(chunk, static_cast<uint32_t>(offset));
            const auto stbl =
                box("stbl", concat({box("stsd", stsdBody), box("stsz", stsz), box(t.co64 ? "co64" : "stco", chunk)}));
            // The handler type has to sit at byte 8 of the body, after two zero words.
            std::vector<uint8_t> hdlr(8, 0);
            hdlr.insert(hdlr.end(), {'v', 'i', 'd', 'e'});
            hdlr.resize(24, 0);
            std::vector<uint8_t> tkhd(84, 0);
            traks.push_back(
                box("trak", concat({box("tkhd", tkhd), box("mdia", concat({box("hdlr", hdlr), box("minf", stbl)}))})));
            // The next frame follows without a gap: after a frame of 100 bytes at 1032 comes one
            // at 1132.
            offset += t.frame.size();
        }
        std::vector<std::vector<uint8_t>> moovParts{meta};
        moovParts.insert(moovParts.end(), traks.begin(), traks.end());
        const auto moov = box("moov", concat(moovParts));
        std::vector<uint8_t> frames;
        for (const auto& t : o.tracks) frames.insert(frames.end(), t.frame.begin(), t.frame.end());
        file = concat({ftyp, moov, box("mdat", frames)});
        // Measured from the boxes just built, for the next pass to use.
        mdatStart = ftyp.size() + moov.size();
    }
    return file;
}

}  // namespace tarvo::test
