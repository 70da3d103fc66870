/*
 * Turns compressed NEF samples back into a mosaic. decode() first reads the parameters at meta,
 * which give the start values of two rows and a tone curve, and from them prepares a lookup table,
 * limits and a code table. It then walks the samples in order, adds each Huffman-coded difference
 * to the neighbour of the same colour and maps the sum through the curve. The bit reader runs on
 * from row to row, so a row can only be reached through the rows before it.
 */
#include "raw/nikon_decoder.h"

#include "platform/cancellation.h"
#include "platform/errors.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tarvo::NikonDecoder {

namespace {

// Code counts for lengths 1 to 16, then the symbols: the low four bits of a
// symbol are the length of a difference, the high four the low bits dropped.
// The counts of tree 0 describe 14 codes; its last symbol is the padding 0.
const std::array<std::vector<uint8_t>, 6> trees = {{
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 5, 4, 3, 6, 2, 7, 1, 0, 8, 9, 11, 10, 12},
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0x39, 0x5a, 0x38, 0x27, 0x16, 5, 4, 3, 2, 1, 0, 11, 12, 12},
    {0, 1, 4, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11, 12},
    {0, 1, 4, 3, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 5, 6, 4, 7, 8, 3, 9, 2, 1, 0, 10, 11, 12, 13, 14},
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 8, 0x5c, 0x4b, 0x3a, 0x29, 7, 6, 5, 4, 3, 2, 1, 0, 13, 14},
    {0, 1, 4, 2, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14},
}};

constexpr int64_t curveSize = 65'536;
constexpr int64_t largestPredicted = 16'383;
constexpr int64_t rowsPerCheck = 256;
// Versions whose parameters follow 2110 further bytes.
constexpr int64_t longHeaderSkip = 2112;
constexpr int64_t splitPosition = 562;

class Parameters {
public:
    Parameters(std::span<const uint8_t> file, bool little, const std::string& name)
        : file_(file), little_(little), name_(name) {}

    // Every parameter byte is read through here, so a position outside the file throws instead of
    // being read.
    int64_t byte(int64_t position) const {
        if (position < 0 || position >= static_cast<int64_t>(file_.size()))
            throw HDRError("%@ está incompleto.", name_);
        return file_[static_cast<size_t>(position)];
    }
    int64_t u16(int64_t position) const {
        const int64_t a = byte(position);
        const int64_t b = byte(position + 1);
        return little_ ? b << 8 | a : a << 8 | b;
    }

private:
    std::span<const uint8_t> file_;
    bool little_;
    const std::string& name_;
};

}  // namespace

HuffmanTable table(int tree) {
    std::vector<uint8_t> extended = trees[static_cast<size_t>(tree)];
    // The counts in front, not the list, decide how many symbols are taken, and the zeros added
    // here keep that range inside the vector.
    extended.resize(extended.size() + 32, 0);
    int64_t lengths[16];
    int64_t total = 0;
    for (size_t i = 0; i < 16; ++i) total += lengths[i] = extended[i];
    return HuffmanTable(lengths, std::span(extended).subspan(16, static_cast<size_t>(total)));
}

void decode(std::span<const uint8_t> file, int64_t meta, int64_t data, int64_t width, int64_t height, int64_t bits,
            bool little, std::span<uint16_t> out, const std::string& name) {
    const Parameters in(file, little, name);
    const int64_t ver0 = in.byte(meta);
    const int64_t ver1 = in.byte(meta + 1);
    const int64_t p = ver0 == 0x49 || ver1 == 0x58 ? meta + longHeaderSkip : meta + 2;
    // A 14-bit file whose ver0 is 0x46 gets tree 2 + 3 = 5; any other ver0 gets tree 3.
    int tree = (ver0 == 0x46 ? 2 : 0) + (bits == 14 ? 3 : 0);

    int64_t rowStart[2][2] = {{in.u16(p), in.u16(p + 2)}, {in.u16(p + 4), in.u16(p + 6)}};

    std::vector<int64_t> curve(curveSize);
    for (int64_t i = 0; i < curveSize; ++i) curve[static_cast<size_t>(i)] = i;
    const int64_t csize = in.u16(p + 8);
    int64_t max = (int64_t{1} << std::clamp<int64_t>(bits, 0, 16)) & 0x7FFF;
    int64_t split = 0;
    // With 12 bits and 33 knots the step is 4096 / 32 = 128. A step of at least 1 also means that
    // the last knot, (csize - 1) * step, does not pass max.
    const int64_t step = csize > 1 ? max / (csize - 1) : 0;
    if (csize > 1 && ver0 == 0x44 && ver1 == 0x20 && step >= 1) {
        // Knots every step entries, linear in between.
        for (int64_t i = 0; i < csize; ++i) curve[static_cast<size_t>(i * step)] = in.u16(p + 10 + 2 * i);
        // r = 0 gives the knot itself back, so the table can be filled in place. Between knots 100
        // and 228 with step 128, r = 32 gives (100 * 96 + 228 * 32) / 128 = 132.
        for (int64_t i = 0; i < max; ++i) {
            const int64_t r = i % step;
            const int64_t b = i - r;
            curve[static_cast<size_t>(i)] = (curve[static_cast<size_t>(b)] * (step - r) +
                                             curve[static_cast<size_t>(std::min(b + step, curveSize - 1))] * r) /
                                            step;
        }
        split = in.u16(meta + splitPosition);
    } else if (ver0 != 0x46 && csize <= 16385) {
        for (int64_t i = 0; i < csize; ++i) curve[static_cast<size_t>(i)] = in.u16(p + 10 + 2 * i);
        max = csize;
    }
    while (max > 2 && curve[static_cast<size_t>(max - 2)] == curve[static_cast<size_t>(max - 1)]) --max;

    if (data < 0 || data >= static_cast<int64_t>(file.size())) throw HDRError("%@ está incompleto.", name);
    const int64_t coded = static_cast<int64_t>(file.size()) - data;
    // Every sample costs at least one bit.
    if (width * height > 8 * coded) throw HDRError("%@ está incompleto.", name);

    HuffmanTable codes = table(tree);
    // No stuffing here: 0xFF is an ordinary data byte.
    BitReader reader(file.data() + data, coded, false);
    int64_t min = 0;
    int64_t running[2] = {0, 0};
    for (int64_t row = 0; row < height; ++row) {
        if (row % rowsPerCheck == 0) checkCancellation();
        // Only the branch for ver0 0x44 sets split, so tree goes from 0 to 1 or from 3 to 4. The
        // reader keeps its position; just the codes and the limits change.
        if (split > 0 && row == split) {
            codes = table(++tree);
            max += 32;
            min = 16;
        }
        uint16_t* line = out.data() + row * width;
        for (int64_t column = 0; column < width; ++column) {
            const int symbol = codes.decode(reader);
            const int length = symbol & 15;
            const int dropped = symbol >> 4;
            const int64_t v = length - dropped >= 1 ? reader.bits(length - dropped) : 0;
            // Half of the dropped range is added. Length 9 with 3 bits dropped reads 6 bits: v =
            // 37 gives 296 + 4 = 300. A clear top bit marks a negative difference, so v = 5 gives
            // 44 - 512 = -468.
            int64_t d = ((2 * v + 1) << dropped) >> 1;
            if (length == 0)
                d = 0;
            else if ((d & (int64_t{1} << (length - 1))) == 0)
                d -= (int64_t{1} << length) - (dropped == 0 ? 1 : 0);

            int64_t& predicted = running[column & 1];
            // The first two columns continue from the row two above, which has the same colours,
            // and rowStart begins with the file's values. Later columns continue from two to the
            // left.
            if (column < 2) {
                rowStart[row & 1][column] += d;
                predicted = rowStart[row & 1][column];
            } else {
                predicted += d;
            }
            if (predicted + min >= max + 32768) throw HDRError("%@: datos NEF dañados.", name);
            line[column] = static_cast<uint16_t>(std::clamp<int64_t>(
                curve[static_cast<size_t>(std::clamp<int64_t>(predicted, 0, largestPredicted))], 0, 65535));
        }
    }
}

}  // namespace tarvo::NikonDecoder
