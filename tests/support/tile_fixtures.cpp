/*
 * Builds FITS bytes in memory for tests, along with compressed streams to put into tiles. Text
 * cards become headers and numbers become big-endian samples, both filled up to whole blocks, and
 * a file is these pieces laid end to end. Tile bytes go into table rows; the table turns itself
 * into a header-and-data unit, which the file assembler pads and places after an empty primary
 * unit. A separate path runs the external fpack and funpack tools on a file already on disk.
 */
#include "support/tile_fixtures.h"

#include "support/files.h"

#include <zlib.h>

#include <ctime>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tarvo::test {

namespace {

constexpr size_t blockBytes = 2880;

// Writes the low bytes of value, most significant first, and drops the bits above them: 0x0102 in
// 2 bytes gives 01 02.
void appendBE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Packs bits from the top of each byte down. used_ counts the bits taken in the last byte; at 0 no
// byte is open, so the next bit adds a zeroed one. Bits left over at the end stay zero.
class BitWriter {
public:
    void put(uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void bit(uint64_t b) {
        if (used_ == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) % 8;
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int used_ = 0;
};

}  // namespace

// The keyword fills columns 1 to 8 and the value ends in column 30, or starts in column 11 when it
// has 20 characters or more. Text past column 80 is cut off, and string values must arrive with
// their quotes.
std::string fitsCard(std::string_view keyword, std::string_view value) {
    std::string card(keyword);
    card.resize(8, ' ');
    card += "= ";
    if (value.size() < 20) card.append(20 - value.size(), ' ');
    card += value;
    card.resize(80, ' ');
    return card;
}

std::string fitsText(std::string_view text) {
    std::string card(text);
    card.resize(80, ' ');
    return card;
}

std::vector<uint8_t> fitsHeader(const std::vector<std::string>& cards) {
    std::string text;
    for (const auto& card : cards) text += fitsText(card);
    text += fitsText("END");
    // Rounds up with spaces, since a header is text: five cards and END make 480 bytes and grow to
    // 2880, while 36 cards and END make 2960 and grow to 5760.
    text.resize((text.size() + blockBytes - 1) / blockBytes * blockBytes, ' ');
    return {text.begin(), text.end()};
}

void padToBlock(std::vector<uint8_t>& data) {
    data.resize((data.size() + blockBytes - 1) / blockBytes * blockBytes, 0);
}

std::vector<uint8_t> fitsSamples(int bits, std::span<const double> values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * static_cast<size_t>(std::abs(bits) / 8));
    for (const double v : values) {
        switch (bits) {
            case 8:
                // Going through int64_t keeps negative values defined, which a direct conversion
                // to an unsigned type would not: -1 becomes 0xFF here and 0xFFFF for 16 bits.
                out.push_back(static_cast<uint8_t>(static_cast<int64_t>(v)));
                break;
            case 16:
                appendBE(out, static_cast<uint16_t>(static_cast<int64_t>(v)), 2);
                break;
            case 32:
                appendBE(out, static_cast<uint32_t>(static_cast<int64_t>(v)), 4);
                break;
            case -32:
                appendBE(out, std::bit_cast<uint32_t>(static_cast<float>(v)), 4);
                break;
            case -64:
                appendBE(out, std::bit_cast<uint64_t>(v), 8);
                break;
            default:
                // Reached only when there is a value to write, so an unsupported size without
                // values returns no bytes.
                throw std::invalid_argument("BITPIX");
        }
    }
    return out;
}

std::vector<uint8_t> plainFITSFile(int bits, int64_t width, int64_t height, int64_t planes,
                                   std::span<const double> values, const std::vector<std::string>& cards) {
    std::vector<std::string> header{
        fitsCard("SIMPLE", "T"), fitsCard("BITPIX", std::to_string(bits)), fitsCard("NAXIS", planes == 1 ? "2" : "3"),
        fitsCard("NAXIS1", std::to_string(width)), fitsCard("NAXIS2", std::to_string(height))};
    if (planes != 1) header.push_back(fitsCard("NAXIS3", std::to_string(planes)));
    header.insert(header.end(), cards.begin(), cards.end());
    auto file = fitsHeader(header);
    auto data = fitsSamples(bits, values);
    padToBlock(data);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

std::vector<uint8_t> extensionFile(const std::vector<std::string>& primaryCards, const std::vector<FITSUnit>& units) {
    std::vector<std::string> primary{fitsCard("SIMPLE", "T"), fitsCard("BITPIX", "16"), fitsCard("NAXIS", "0"),
                                     fitsCard("EXTEND", "T")};
    primary.insert(primary.end(), primaryCards.begin(), primaryCards.end());
    auto file = fitsHeader(primary);
    for (const auto& unit : units) {
        const auto header = fitsHeader(unit.cards);
        file.insert(file.end(), header.begin(), header.end());
        // The copy leaves the caller's unit unpadded; the padding makes the next header start on a
        // block boundary.
        auto data = unit.data;
        padToBlock(data);
        file.insert(file.end(), data.begin(), data.end());
    }
    return file;
}

FITSUnit imageUnit(int bits, int64_t width, int64_t height, int64_t planes, std::span<const double> values,
                   const std::vector<std::string>& cards) {
    FITSUnit unit;
    unit.cards = {fitsCard("XTENSION", "'IMAGE   '"), fitsCard("BITPIX", std::to_string(bits)),
                  fitsCard("NAXIS", planes == 1 ? "2" : "3"), fitsCard("NAXIS1", std::to_string(width)),
                  fitsCard("NAXIS2", std::to_string(height))};
    if (planes != 1) unit.cards.push_back(fitsCard("NAXIS3", std::to_string(planes)));
    unit.cards.push_back(fitsCard("PCOUNT", "0"));
    unit.cards.push_back(fitsCard("GCOUNT", "1"));
    unit.cards.insert(unit.cards.end(), cards.begin(), cards.end());
    unit.data = fitsSamples(bits, values);
    return unit;
}

FITSUnit TileTable::unit() const {
    const int64_t rowBytes = scaleColumns ? 24 : 8;
    std::vector<uint8_t> table;
    std::vector<uint8_t> heap;
    for (const auto& row : rows) {
        appendBE(table, row.data.size(), 4);
        // The offset counts from the start of the heap, so it is taken before this row's bytes are
        // added. Tiles of 10, 0 and 5 bytes give the pairs (10, 0), (0, 0) and (5, 10), and a
        // PCOUNT of 15.
        appendBE(table, row.data.empty() ? 0 : heap.size(), 4);
        heap.insert(heap.end(), row.data.begin(), row.data.end());
        if (scaleColumns) {
            appendBE(table, std::bit_cast<uint64_t>(row.scale), 8);
            appendBE(table, std::bit_cast<uint64_t>(row.zero), 8);
        }
    }
    FITSUnit unit;
    unit.cards = {fitsCard("XTENSION", "'BINTABLE'"),
                  fitsCard("BITPIX", "8"),
                  fitsCard("NAXIS", "2"),
                  fitsCard("NAXIS1", std::to_string(rowBytes)),
                  fitsCard("NAXIS2", std::to_string(rows.size())),
                  fitsCard("PCOUNT", std::to_string(heap.size())),
                  fitsCard("GCOUNT", "1"),
                  fitsCard("TFIELDS", scaleColumns ? "3" : "1"),
                  fitsCard("TTYPE1", "'COMPRESSED_DATA'"),
                  fitsCard("TFORM1", "'1PB     '")};
    if (scaleColumns) {
        for (const auto& card : {fitsCard("TTYPE2", "'ZSCALE  '"), fitsCard("TFORM2", "'1D      '"),
                                 fitsCard("TTYPE3", "'ZZERO   '"), fitsCard("TFORM3", "'1D      '")})
            unit.cards.push_back(card);
    }
    unit.cards.push_back(fitsCard("ZIMAGE", "T"));
    unit.cards.insert(unit.cards.end(), cards.begin(), cards.end());
    unit.data = table;
    // The heap follows the last row with no gap, where a reader expects it when no THEAP card says
    // otherwise; extensionFile pads the whole.
    unit.data.insert(unit.data.end(), heap.begin(), heap.end());
    return unit;
}

// Writes the first value whole, then codes blocks of differences from the previous value. Each
// block opens with a code: 0 when its differences are all zero, split + 1 for a Rice split,
// rawMark + 1 for a raw block. block must be positive, or the loop would not advance.
std::vector<uint8_t> riceEncode(std::span<const int64_t> values, int bytePix, int block) {
    const int splitBits = bytePix == 1 ? 3 : bytePix == 2 ? 4 : 5;
    const int rawMark = bytePix == 1 ? 6 : bytePix == 2 ? 14 : 25;
    const int valueBits = 8 * bytePix;
    const uint64_t mask = valueBits == 64 ? ~uint64_t{0} : (uint64_t{1} << valueBits) - 1;
    BitWriter out;
    if (values.empty()) return out.bytes();
    uint64_t last = static_cast<uint64_t>(values[0]) & mask;
    out.put(last, valueBits);
    std::vector<uint64_t> mapped;
    for (size_t first = 0; first < values.size(); first += static_cast<size_t>(block)) {
        const size_t n = std::min(static_cast<size_t>(block), values.size() - first);
        mapped.clear();
        for (size_t i = first; i < first + n; ++i) {
            const uint64_t v = static_cast<uint64_t>(values[i]) & mask;
            // Differences wrap at the sample width and their top bit counts as the sign, which is
            // then folded into the lowest bit: 3 becomes 6 and -3 becomes 5. In one-byte samples,
            // 255 after 0 is -1 and becomes 1.
            uint64_t d = (v - last) & mask;
            const bool negative = (d >> (valueBits - 1)) & 1;
            mapped.push_back(negative ? ((~d & mask) << 1 | 1) & mask : d << 1);
            last = v;
        }
        uint64_t best = ~uint64_t{0};
        int bestSplit = 0;
        for (int split = 0; split < rawMark; ++split) {
            uint64_t cost = 0;
            // A value costs its high part in zeros, a closing 1 and split low bits: 6 with split 2
            // takes 1 + 1 + 2 = 4 bits. On a tie the smaller split stays.
            for (const auto m : mapped) cost += (m >> split) + 1 + static_cast<uint64_t>(split);
            if (cost < best) {
                best = cost;
                bestSplit = split;
            }
        }
        const bool allZero = std::ranges::all_of(mapped, [](uint64_t m) { return m == 0; });
        if (allZero) {
            out.put(0, splitBits);
        } else if (best >= n * static_cast<uint64_t>(valueBits)) {
            // One above the largest split code, so the two can't be confused. The block then holds
            // the mapped differences, not the samples themselves.
            out.put(static_cast<uint64_t>(rawMark) + 1, splitBits);
            for (const auto m : mapped) out.put(m, valueBits);
        } else {
            out.put(static_cast<uint64_t>(bestSplit) + 1, splitBits);
            for (const auto m : mapped) {
                for (uint64_t z = m >> bestSplit; z > 0; --z) out.bit(0);
                out.bit(1);
                out.put(m, bestSplit);
            }
        }
    }
    return out.bytes();
}

std::chrono::nanoseconds processorTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::vector<uint8_t> deflatedZeros(int64_t count, bool gzip) {
    z_stream stream{};
    // 15 is the largest window; adding 16 makes zlib write a gzip wrapper in place of its own.
    if (deflateInit2(&stream, 9, Z_DEFLATED, gzip ? 15 + 16 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    const std::vector<uint8_t> zeros(1 << 20, 0);
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(1 << 16);
    // Feeds take zero bytes, at most the size of the buffer, and collects the output. A full chunk
    // may mean more is pending, so deflate is called again until it leaves room to spare.
    const auto run = [&](int64_t take, int flush) {
        stream.next_in = const_cast<Bytef*>(zeros.data());
        stream.avail_in = static_cast<uInt>(take);
        std::vector<uint8_t> made;
        int status;
        do {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<uInt>(chunk.size());
            status = deflate(&stream, flush);
            made.insert(made.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH && status != Z_STREAM_END) throw std::runtime_error("deflate");
        return made;
    };
    // After a full flush a mebibyte of zeros deflates to the same bytes every
    // time: those bytes are repeated instead of deflated again, so a stream
    // for gigabytes costs milliseconds. Its checksum then holds for the
    // zeros deflated alone, which a reader never reaches.
    const auto step = static_cast<int64_t>(zeros.size());
    std::vector<uint8_t> repeated;
    int64_t left = count;
    // Strictly greater, so a positive count leaves from one byte to a whole step for the call that
    // closes the stream. Five mebibytes make two deflated steps, two copied ones and a last one.
    for (int64_t k = 0; left > step; ++k, left -= step) {
        // The first step's output carries the stream header, so the second's is the one repeated;
        // copying the first would put a header in the middle of the stream.
        if (k < 2) {
            repeated = run(step, Z_FULL_FLUSH);
            out.insert(out.end(), repeated.begin(), repeated.end());
        } else {
            out.insert(out.end(), repeated.begin(), repeated.end());
        }
    }
    const auto last = run(left, Z_FINISH);
    out.insert(out.end(), last.begin(), last.end());
    deflateEnd(&stream);
    return out;
}

std::vector<uint8_t> gzipCompress(std::span<const uint8_t> bytes) {
    z_stream stream{};
    constexpr int gzipWindow = 15 + 16;
    if (deflateInit2(&stream, 6, Z_DEFLATED, gzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound makes room for the whole result in a single Z_FINISH call, so any status but
    // Z_STREAM_END is an error.
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

Packed fpackAndFunpack(const std::filesystem::path& source, const std::string& options) {
    Packed files{source.parent_path() / (source.stem().string() + ".fz"),
                 source.parent_path() / (source.stem().string() + ".unpacked.fits")};
    // Old results go first, so a file left by an earlier run can't pass for this one's.
    std::filesystem::remove(files.packed);
    std::filesystem::remove(files.unpacked);
    const auto pack =
        runCommand("fpack " + options + " -O " + shellQuoted(files.packed) + " " + shellQuoted(source) + " 2>&1");
    if (pack.status != 0) throw std::runtime_error("fpack " + options + ": " + pack.output);
    const auto unpack =
        runCommand("funpack -O " + shellQuoted(files.unpacked) + " " + shellQuoted(files.packed) + " 2>&1");
    if (unpack.status != 0) throw std::runtime_error("funpack: " + unpack.output);
    return files;
}

// Comparing bit patterns tells -0.0 from 0.0 and lets identical NaNs match, which comparing floats
// would not.
std::vector<uint32_t> sampleBits(std::span<const float> pixels) {
    std::vector<uint32_t> bits(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) bits[i] = std::bit_cast<uint32_t>(pixels[i]);
    return bits;
}

}  // namespace tarvo::test
