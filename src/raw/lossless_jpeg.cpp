/*
 * Decodes lossless Huffman-coded JPEG streams into 16-bit samples. The constructor walks the
 * segments up to the scan header and keeps the frame size, Huffman tables, predictor and point
 * transform; decodeRows() then reads the coded data from there. BitReader supplies bits,
 * HuffmanTable turns them into categories or, where few bits suffice, whole differences, and
 * Differences joins the two paths. Each sample is a prediction plus such a difference, so rows
 * must be decoded in order; they go to a callback, which decode() uses to fill one buffer.
 */
#include "raw/lossless_jpeg.h"

#include "platform/byte_reader.h"
#include "platform/cancellation.h"
#include "platform/checked.h"
#include "platform/errors.h"

#include <algorithm>

namespace tarvo {

namespace {

constexpr int64_t rowsPerCheck = 256;

constexpr std::string_view invalidStream = "%@: JPEG sin pérdida inválido.";

[[noreturn]] void invalidCode() { throw HDRError::verbatim("Código de Huffman inválido en el RAW."); }

// Holds start-of-frame markers other than 0xC3, the one decoded here. 0xC4, 0xC8 and 0xCC are
// absent because they do not start a frame.
bool isLossyFrame(uint8_t marker) {
    switch (marker) {
        case 0xC0:
        case 0xC1:
        case 0xC2:
        case 0xC5:
        case 0xC6:
        case 0xC7:
        case 0xC9:
        case 0xCA:
        case 0xCB:
        case 0xCD:
        case 0xCE:
        case 0xCF:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- Bits -------------------------------------------------------------------

void BitReader::load() {
    // Appends one byte below the valid_ bits that fill the top of buffer_, so valid_ may be at
    // most 56 on entry. With 16 bits held, the byte is shifted by 40. Past the end or at a marker
    // a zero byte is added instead.
    uint64_t byte = 0;
    if (!marker_ && position_ < count_) {
        byte = bytes_[position_];
        if (!stuffed_ || byte != 0xFF) {
            position_ += 1;
        } else if (position_ + 1 < count_ && bytes_[position_ + 1] == 0) {
            position_ += 2;
        } else {
            // An 0xFF not followed by a stuffed zero ends the data. position_ stays on it, so that
            // restart() can find the marker, and no more bytes are taken until then.
            marker_ = true;
            byte = 0;
        }
    }
    buffer_ |= byte << (56 - valid_);
    valid_ += 8;
}

void BitReader::restart() {
    marker_ = false;
    buffer_ = 0;
    valid_ = 0;
    // The search stops where it ends, so that a stream without markers is
    // searched once, not once for every interval.
    int64_t p = position_;
    for (; p + 1 < count_; ++p) {
        if (bytes_[p] == 0xFF && bytes_[p + 1] >= 0xD0 && bytes_[p + 1] <= 0xD7) {
            position_ = p + 2;
            return;
        }
    }
    position_ = std::max(position_, p);
}

// ---- Huffman codes ----------------------------------------------------------

HuffmanTable::HuffmanTable(std::span<const int64_t> lengths, std::span<const uint8_t> values)
    : values_(values.begin(), values.end()) {
    const auto invalid = [] { return HDRError::verbatim("Tabla de Huffman inválida en el RAW."); };
    if (lengths.size() != 16) throw invalid();
    int64_t total = 0;
    for (const int64_t n : lengths) {
        if (n < 0) throw invalid();
        total += n;
    }
    if (total <= 0 || total != static_cast<int64_t>(values.size())) throw invalid();

    maxCode_.fill(-1);
    int64_t code = 0;
    int64_t k = 0;
    // Assigns canonical codes: consecutive within a length, doubled on going to the next. With
    // counts 0, 2, 1 the codes are 00, 01 and 100; offset_[3] is 2 - 4 = -2, so code 4 leads to
    // index 2 of the values.
    for (int length = 1; length <= 16; ++length) {
        offset_[length] = k - code;
        for (int64_t i = 0; i < lengths[length - 1]; ++i) {
            // Every fastBits pattern that begins with this code gets the same entry, the length
            // from bit 16 up and the value below, never 0. The bound on code keeps a table with
            // too many codes from writing past fast_ before the check below refuses it.
            if (length <= fastBits && code < (int64_t{1} << length)) {
                const int64_t first = code << (fastBits - length);
                const int32_t entry = length << 16 | values_[static_cast<size_t>(k)];
                std::fill_n(fast_.begin() + first, int64_t{1} << (fastBits - length), entry);
            }
            ++code;
            ++k;
        }
        maxCode_[length] = code - 1;
        if (code > (int64_t{1} << length)) throw invalid();
        code *= 2;
    }
    tabulateDifferences();
}

void HuffmanTable::tabulateDifferences() {
    constexpr int32_t patterns = 1 << differenceBits;
    for (int32_t p = 0; p < patterns; ++p) {
        const int32_t code = fast_[static_cast<size_t>(p >> (differenceBits - fastBits))];
        if (code == 0) continue;
        const int length = code >> 16;
        const int s = code & 0xFFFF;
        int32_t difference = 0;
        int taken = length;
        if (s == 16) {
            difference = 32768;
        } else if (s > 0 && s < 16) {
            taken += s;
            if (taken > differenceBits) continue;
            const int32_t v = (p >> (differenceBits - taken)) & ((1 << s) - 1);
            // The upper half of the s-bit values stands for itself, the lower half is negative:
            // with s = 3, 5 stays 5 and 2 becomes 2 - 8 + 1 = -5.
            difference = v >= (1 << (s - 1)) ? v : v - (1 << s) + 1;
        } else if (s > 16) {
            continue;  // refused where it is met
        }
        // The low byte holds the number of bits to skip, the rest the signed difference: -5 with 6
        // bits is -1274, from which & 0xFF gives 6 and >> 8 gives -5. At least one bit is taken,
        // so a stored entry is never 0.
        differences_[static_cast<size_t>(p)] = difference * 256 + taken;
    }
}

int HuffmanTable::decodeLong(BitReader& bits) const {
    // Shorter codes have entries in fast_, so the search begins one bit past them. Lengths must be
    // tried in rising order, as maxCode_ only tells codes of one length from prefixes of longer
    // ones.
    for (int length = fastBits + 1; length <= 16; ++length) {
        const int64_t code = bits.peek(length);
        if (code <= maxCode_[length]) {
            const int64_t index = code + offset_[length];
            if (index < 0 || index >= static_cast<int64_t>(values_.size())) invalidCode();
            bits.skip(length);
            return values_[static_cast<size_t>(index)];
        }
    }
    invalidCode();
}

// ---- Stream -----------------------------------------------------------------

LosslessJPEG::LosslessJPEG(const uint8_t* bytes, int64_t count, const std::string& name, bool headerOnly)
    : bytes_(bytes), count_(count), name_(name) {
    const auto invalid = [&] { return HDRError(invalidStream, name); };
    if (count <= 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) throw invalid();

    std::vector<int> ids;
    bool frame = false;
    int64_t p = 2;
    while (true) {
        if (count - p < 4) {
            if (headerOnly && frame) return;
            throw invalid();
        }
        if (bytes[p] != 0xFF) throw invalid();
        const uint8_t marker = bytes[p + 1];
        if (marker == 0xFF) {
            p += 1;
            continue;
        }
        // The length counts its own two bytes but not the marker, so the payload starts at p + 4
        // and holds length - 2 bytes.
        const int64_t length = loadBE16(bytes + p + 2);
        const int64_t end = p + 2 + length;
        if (length < 2 || end > count) throw invalid();
        // The fields of a segment are read only within it.
        ByteReader in(std::span(bytes + p + 4, static_cast<size_t>(length - 2)), LocalizedText(invalidStream, name));

        if (isLossyFrame(marker)) throw HDRError("%@ usa compresión con pérdida, no admitida en un RAW.", name);
        if (marker == 0xC3) {
            precision = in.u8();
            height = in.u16be();
            width = in.u16be();
            components = in.u8();
            if (precision < 2 || precision > 16 || height == 0 || width == 0 || components < 1 || components > 4)
                throw invalid();
            ids.clear();
            for (int64_t c = 0; c < components; ++c) {
                ids.push_back(in.u8());
                if (in.u8() != 0x11)
                    throw HDRError("%@ usa un JPEG con submuestreo (sRAW o mRAW). Usa RAW completo.", name);
                in.u8();  // quantisation table, unused without loss
            }
            frame = true;
            if (headerOnly) return;
        } else if (marker == 0xC4) {
            while (!in.atEnd()) {
                // One segment may define several tables. The upper half of the byte, the table
                // class, is dropped, and a later table with the same number replaces the earlier
                // one.
                const int id = in.u8() & 0x0F;
                int64_t lengths[16];
                int64_t total = 0;
                for (auto& n : lengths) total += n = in.u8();
                const auto symbols = in.take(total);
                tables_.insert_or_assign(id, HuffmanTable(lengths, symbols));
            }
        } else if (marker == 0xDA) {
            // The scan must carry all of the frame's components together, and the table of each
            // must already be defined; decodeRows() relies on this when it looks them up.
            if (!frame || in.u8() != components) throw invalid();
            componentTables_.clear();
            for (int64_t c = 0; c < components; ++c) {
                const int id = in.u8();
                const int table = in.u8() >> 4;
                if (std::ranges::find(ids, id) == ids.end() || !tables_.contains(table)) throw invalid();
                componentTables_.push_back(table);
            }
            // A lossless scan uses the start of spectral selection for the predictor, and the low
            // half of its last byte for the point transform.
            predictor = in.u8();
            in.u8();  // end of spectral selection, unused
            transform = in.u8() & 0x0F;
            if (predictor < 1 || predictor > 7) throw invalid();
            scan_ = end;
            return;
        } else if (marker == 0xDD) {
            restartInterval = in.u16be();
        }
        p = end;
    }
}

LosslessJPEG::Size LosslessJPEG::header(std::span<const uint8_t> file, int64_t start, const std::string& name) {
    if (start < 0 || start >= static_cast<int64_t>(file.size())) throw HDRError("%@ está incompleto.", name);
    const LosslessJPEG jpeg(file.data() + start, static_cast<int64_t>(file.size()) - start, name, true);
    return {jpeg.width, jpeg.height, jpeg.components};
}

namespace {

// A difference of the category s that a table decoded: s bits, the smaller
// half of them negative; 16 stands alone for 32768.
class Differences {
public:
    Differences(BitReader& bits, const std::string& name) : bits_(bits), name_(name) {}
    int32_t next(const HuffmanTable& table) {
        if (const int32_t entry = table.fastDifference(bits_.peek(HuffmanTable::differenceBits)); entry != 0) {
            bits_.skip(entry & 0xFF);
            return entry >> 8;
        }
        const int s = table.decode(bits_);
        if (s == 0) return 0;
        if (s >= 16) {
            if (s > 16) throw HDRError(invalidStream, name_);
            return 32768;
        }
        const auto v = static_cast<int32_t>(bits_.bits(s));
        return v >= (1 << (s - 1)) ? v : v - (1 << s) + 1;
    }

private:
    BitReader& bits_;
    const std::string& name_;
};

template <int P>
int32_t predict(int32_t ra, int32_t rb, int32_t rc) {
    // ra is the sample to the left, rb the one above and rc the one above left. With 100, 110 and
    // 104, predictors 4 to 7 give 106, 103, 108 and 105; the shifts round down, also for negative
    // values.
    if constexpr (P == 1) return ra;
    if constexpr (P == 2) return rb;
    if constexpr (P == 3) return rc;
    if constexpr (P == 4) return ra + rb - rc;
    if constexpr (P == 5) return ra + ((rb - rc) >> 1);
    if constexpr (P == 6) return rb + ((ra - rc) >> 1);
    if constexpr (P == 7) return (ra + rb) >> 1;
}

// Samples [from, to) of a row below the first, with one predictor throughout.
template <int P>
void predictedRow(uint16_t* line, const uint16_t* above, int64_t from, int64_t to, int64_t components,
                  const HuffmanTable* const* tables, Differences& differences) {
    // from must be at least components, since the left neighbour is read that far back. The
    // narrowing takes each sum modulo 65536, so 65535 plus 2 is 1.
    for (int64_t i = from; i < to; i += components) {
        for (int64_t c = 0; c < components; ++c) {
            const int32_t prediction = predict<P>(line[i + c - components], above[i + c], above[i + c - components]);
            line[i + c] = static_cast<uint16_t>(prediction + differences.next(*tables[c]));
        }
    }
}

using PredictedRow = void (*)(uint16_t*, const uint16_t*, int64_t, int64_t, int64_t, const HuffmanTable* const*,
                              Differences&);
// Indexed by predictor number; entry 0 is not reached from a parsed scan, as the constructor
// admits 1 to 7 only.
constexpr PredictedRow predictedRows[8] = {nullptr,         predictedRow<1>, predictedRow<2>, predictedRow<3>,
                                           predictedRow<4>, predictedRow<5>, predictedRow<6>, predictedRow<7>};

}  // namespace

std::vector<uint16_t> LosslessJPEG::decode() const {
    const int64_t columns = width * components;
    std::vector<uint16_t> out;
    decodeRows([&](int64_t row, std::span<const uint16_t> samples) {
        // The buffer is sized at the first row, after decodeRows() has compared the frame size
        // with the stream length, so a size the stream cannot fill causes no allocation here.
        if (row == 0) out.resize(static_cast<size_t>(columns * height));
        std::ranges::copy(samples, out.begin() + row * columns);
    });
    return out;
}

void LosslessJPEG::decodeRows(const std::function<void(int64_t, std::span<const uint16_t>)>& emit) const {
    const int64_t columns = width * components;
    const int64_t samples = columns * height;  // below 2^34: each factor is 16 bits or 4
    // Every sample costs at least one bit: a stream too short for its frame
    // is cut, and its rows are not decoded.
    if (samples > 8 * (count_ - scan_)) throw HDRError("%@ está incompleto.", name_);

    // The row being decoded and the one above it, in turns.
    std::vector<uint16_t> rows(static_cast<size_t>(2 * columns));
    std::vector<uint16_t> shifted(transform > 0 ? static_cast<size_t>(columns) : 0);
    std::vector<const HuffmanTable*> tables;
    tables.reserve(componentTables_.size());
    for (const int id : componentTables_) tables.push_back(&tables_.at(id));
    BitReader bits(bytes_ + scan_, count_ - scan_, true);
    Differences differences(bits, name_);
    // The first prediction is the middle of the range left after the transform: 14 bits give 8192
    // without one and 2048 with a transform of 2.
    const int32_t initial = precision > transform ? int32_t{1} << (precision - transform - 1) : 0;
    const PredictedRow rowBody = predictedRows[predictor];

    int64_t sinceRestart = 0;
    int64_t restartRow = 0;
    bool first = true;
    for (int64_t row = 0; row < height; ++row) {
        if (row % rowsPerCheck == 0) checkCancellation();
        uint16_t* line = rows.data() + (row % 2) * columns;
        const uint16_t* above = rows.data() + ((row + 1) % 2) * columns;  // read only below row 0
        if (restartInterval == 0 && row > 0) {
            // The first column from above, the others from the predictor.
            for (int64_t c = 0; c < components; ++c)
                line[c] = static_cast<uint16_t>(above[c] + differences.next(*tables[static_cast<size_t>(c)]));
            rowBody(line, above, components, columns, components, tables.data(), differences);
        } else {
            for (int64_t column = 0; column < width; ++column) {
                // Intervals count columns, not samples, and may end anywhere in a row: with width
                // 100 and interval 250 the first restart falls on row 2, column 50. The test comes
                // before a column is decoded, so no marker is sought after the last one.
                if (restartInterval > 0 && sinceRestart == restartInterval) {
                    bits.restart();
                    sinceRestart = 0;
                    restartRow = row;
                    first = true;
                }
                const int64_t i = column * components;
                if (first || row == restartRow || column == 0) {
                    // After a restart the initial value, then the left neighbour
                    // on the restart row and the one above at a row's start.
                    for (int64_t c = 0; c < components; ++c) {
                        const int32_t prediction = first                             ? initial
                                                   : row == restartRow && column > 0 ? line[i + c - components]
                                                                                     : above[i + c];
                        line[i + c] =
                            static_cast<uint16_t>(prediction + differences.next(*tables[static_cast<size_t>(c)]));
                    }
                } else {
                    rowBody(line, above, i, i + components, components, tables.data(), differences);
                }
                first = false;
                ++sinceRestart;
            }
        }
        // The span points into a buffer that later rows overwrite, so emit must take what it needs
        // before it returns.
        const std::span<const uint16_t> decoded(line, static_cast<size_t>(columns));
        if (transform == 0) {
            emit(row, decoded);
            continue;
        }
        // The transform is undone in a separate buffer, because the next row is predicted from the
        // unshifted samples.
        for (int64_t i = 0; i < columns; ++i)
            shifted[static_cast<size_t>(i)] = transform >= 16 ? 0 : static_cast<uint16_t>(line[i] << transform);
        emit(row, shifted);
    }
}

}  // namespace tarvo
