/*
 * Codes target values as compressed NEF data and works out the mosaic that a decoder should get
 * from them. encodeNEF writes the parameter block, then codes each value as a difference from a
 * running prediction. differences() turns a code table round, from difference to code, so that the
 * nearest codable difference can be looked up. nefCurve() supplies the curve that maps the coded
 * values to the mosaic, and the row at which the code table changes.
 */
#include "support/raw_nikon.h"

#include "support/raw_jpeg.h"

#include <algorithm>
#include <array>
#include <map>

namespace tarvo::test {

namespace {

// The six code tables of compressed NEF data: counts for lengths 1 to 16, then symbols.
const std::array<std::vector<uint8_t>, 6> trees = {{
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 5, 4, 3, 6, 2, 7, 1, 0, 8, 9, 11, 10, 12, 0},
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0x39, 0x5a, 0x38, 0x27, 0x16, 5, 4, 3, 2, 1, 0, 11, 12, 12},
    {0, 1, 4, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11, 12},
    {0, 1, 4, 3, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 5, 6, 4, 7, 8, 3, 9, 2, 1, 0, 10, 11, 12, 13, 14},
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 8, 0x5c, 0x4b, 0x3a, 0x29, 7, 6, 5, 4, 3, 2, 1, 0, 13, 14},
    {0, 1, 4, 2, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14},
}};

// The Huffman code of a symbol and the extra bits that follow it, each with its bit count.
struct Coding {
    uint32_t code;
    int length;
    uint32_t value;
    int valueBits;
};

// Every difference a table can code, with its code and extra bits.
std::map<int64_t, Coding> differences(int tree) {
    const auto& t = trees[static_cast<size_t>(tree)];
    HuffmanCode huffman{{t.begin(), t.begin() + 16}, {t.begin() + 16, t.end()}};
    const auto codes = huffman.codes();
    std::map<int64_t, Coding> out;
    for (size_t k = 16; k < t.size(); ++k) {
        const int symbol = t[k];
        // The low four bits of a symbol give the length of the difference, the high four how many
        // of its low bits are not stored. Symbol 0x39 has length 9 with 3 dropped, so 6 extra bits
        // follow.
        const int length = symbol & 15;
        const int dropped = symbol >> 4;
        const int extra = std::max(0, length - dropped);
        for (uint32_t v = 0; v < (1u << extra); ++v) {
            // Dropped bits are replaced by the middle of their range. For 0x39, v = 32 gives 260
            // and v = 33 gives 268; v = 0 gives 4, whose top bit is clear, so it becomes 4 - 512 =
            // -508.
            int64_t d = ((2 * int64_t{v} + 1) << dropped) >> 1;
            if (length == 0)
                d = 0;
            else if ((d & (int64_t{1} << (length - 1))) == 0)
                d -= (int64_t{1} << length) - (dropped == 0 ? 1 : 0);
            const auto [code, codeLength] = codes[static_cast<size_t>(symbol)];
            // Some tables list a symbol twice; the first entry for a difference stays.
            out.try_emplace(d, Coding{code, codeLength, v, extra});
        }
    }
    return out;
}

// Grows the buffer with zeros as needed, so fields can be written at far offsets and the gaps read
// as zero.
void put16(std::vector<uint8_t>& out, size_t at, uint16_t v, bool little) {
    if (out.size() < at + 2) out.resize(at + 2, 0);
    out[at] = little ? uint8_t(v) : uint8_t(v >> 8);
    out[at + 1] = little ? uint8_t(v >> 8) : uint8_t(v);
}

}  // namespace

// Starts from the identity and overlays the curve as knots or as a table, depending on the
// version. At the end, max drops while the last two values below it are equal, so a flat tail
// counts only by its first entry.
NEFCurve nefCurve(const NEFOptions& o) {
    NEFCurve c;
    c.values.resize(65536);
    for (int64_t i = 0; i < 65536; ++i) c.values[static_cast<size_t>(i)] = i;
    c.max = (int64_t{1} << o.bits) & 0x7FFF;
    const auto csize = static_cast<int64_t>(o.curve.size());
    // Distance between knots: 14 bits and 257 knots give 16384 / 256 = 64.
    const int64_t step = csize > 1 ? c.max / (csize - 1) : 0;
    if (csize > 1 && o.version[0] == 0x44 && o.version[1] == 0x20 && step >= 1) {
        for (int64_t i = 0; i < csize; ++i) c.values[static_cast<size_t>(i * step)] = o.curve[static_cast<size_t>(i)];
        for (int64_t i = 0; i < c.max; ++i) {
            // Interpolates in place. At a knot r is 0 and the value stays as it is, so later
            // entries still read true knots. Between knots 0 and 128 with step 64, entry 16
            // becomes 128 * 16 / 64 = 32.
            const int64_t r = i % step, b = i - r;
            c.values[static_cast<size_t>(i)] = (c.values[static_cast<size_t>(b)] * (step - r) +
                                                c.values[static_cast<size_t>(std::min<int64_t>(b + step, 65535))] * r) /
                                               step;
        }
        c.split = o.split;
    } else if (o.version[0] != 0x46 && csize <= 16385) {
        for (int64_t i = 0; i < csize; ++i) c.values[static_cast<size_t>(i)] = o.curve[static_cast<size_t>(i)];
        c.max = csize;
    }
    while (c.max > 2 && c.values[static_cast<size_t>(c.max - 2)] == c.values[static_cast<size_t>(c.max - 1)]) --c.max;
    return c;
}

NEFData encodeNEF(std::span<const int32_t> targets, const NEFOptions& o) {
    NEFData out;
    const bool longHeader = o.version[0] == 0x49 || o.version[1] == 0x58;
    // From p on come four predictors, the curve's size and, at p + 10, the curve itself. A knotted
    // curve starts at byte 12 and must end by byte 562, where the split row goes, which leaves
    // room for 275 knots.
    const size_t p = longHeader ? 2112 : 2;
    out.parameters = {o.version[0], o.version[1]};
    for (size_t i = 0; i < 4; ++i) put16(out.parameters, p + 2 * i, o.predictors[i], o.little);
    put16(out.parameters, p + 8, static_cast<uint16_t>(o.curve.size()), o.little);
    for (size_t i = 0; i < o.curve.size(); ++i) put16(out.parameters, p + 10 + 2 * i, o.curve[i], o.little);
    // Only the knotted curves are short enough to leave room for the split row.
    if (o.version[0] == 0x44 && o.version[1] == 0x20)
        put16(out.parameters, 562, o.split, o.little);
    else if (out.parameters.size() < 564)
        out.parameters.resize(564, 0);
    if (longHeader) put16(out.parameters, p + 10 + 2 * o.curve.size(), 0, o.little);

    const NEFCurve curve = nefCurve(o);
    // Tables 0 to 2 serve 12 bits and 3 to 5 serve 14: lossy, lossy from the split row on,
    // lossless.
    int tree = (o.version[0] == 0x46 ? 2 : 0) + (o.bits == 14 ? 3 : 0);
    auto table = differences(tree);
    int64_t rowStart[2][2] = {{o.predictors[0], o.predictors[1]}, {o.predictors[2], o.predictors[3]}};
    int64_t running[2] = {0, 0};
    BitWriter bits(false);
    out.mosaic.resize(static_cast<size_t>(o.width * o.height));
    for (int64_t row = 0; row < o.height; ++row) {
        // Only knotted curves set a split, so the step goes from table 0 to 1 or from 3 to 4.
        if (curve.split > 0 && row == curve.split) table = differences(++tree);
        for (int64_t column = 0; column < o.width; ++column) {
            // The first two columns are predicted from the same column two rows up, later ones
            // from two columns to the left. Being a reference, predicted also updates the row
            // start for the next row of the same parity.
            int64_t& predicted = column < 2 ? rowStart[row & 1][column] : running[column & 1];
            // Measured from the decoded prediction, not from the previous target, so the errors of
            // a lossy table do not add up.
            const int64_t wanted = targets[static_cast<size_t>(row * o.width + column)] - predicted;
            // The codable difference nearest the wanted one.
            auto best = table.lower_bound(wanted);
            // A tie takes the larger difference: between 260 and 268, a wanted 262 takes 260 and
            // 264 takes 268.
            if (best == table.end() ||
                (best != table.begin() && wanted - std::prev(best)->first < best->first - wanted))
                best = std::prev(best);
            const auto& [d, coding] = *best;
            bits.put(coding.code, coding.length);
            bits.put(coding.value, coding.valueBits);
            predicted += d;
            running[column & 1] = predicted;
            // Only the curve index is clamped; the prediction carries on unclamped.
            out.mosaic[static_cast<size_t>(row * o.width + column)] =
                static_cast<uint16_t>(curve.values[static_cast<size_t>(std::clamp<int64_t>(predicted, 0, 16383))]);
        }
    }
    bits.align();
    out.coded = std::move(bits.bytes());
    return out;
}

}  // namespace tarvo::test
