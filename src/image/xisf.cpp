// Monolithic XISF 1.0 files:
//
//   offset  size  content
//   0       8     "XISF0100"
//   8       4     header length L, unsigned little-endian
//   12      4     reserved
//   16      L     XML header, UTF-8
//   ...           data blocks, at the absolute positions the header gives
//
// The first Image element becomes one plain FITS unit: its geometry and sample
// format give the structural cards, its FITSKeyword elements and a few
// standard properties the other cards, and its data block, located, decoded
// and reordered, the big-endian planar payload.

#include "image/xisf.h"

#include "image/codecs/inflate.h"
#include "image/codecs/lz4.h"
#include "image/codecs/unshuffle.h"
#include "image/codecs/xml_scan.h"
#include "image/fits.h"
#include "platform/byte_reader.h"
#include "platform/cancellation.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/numbers.h"
#include "platform/text.h"

#include <algorithm>
#include <utility>

namespace tarvo::XISFImage {

namespace {

// The placeholder takes the file's display name. This message covers a header that runs past the
// end, a location without its three pieces, a block reaching beyond the file and a block with too
// few samples.
constexpr std::string_view incomplete = "El XISF %@ está incompleto.";
constexpr std::string_view invalidCompression = "Compresión XISF inválida en %@.";
constexpr std::string_view unreadableInline = "El XISF %@ tiene datos en línea que no se pueden leer.";

// Samples copied between two checks for cancellation in convert: larger values delay the reaction
// to a cancel, smaller ones check more often within a plane.
constexpr int64_t samplesPerCheck = 262'144;
constexpr size_t cardColumns = 80;
// Counted in characters, like cardColumns, since a keyword or value may hold UTF-8 text whose
// bytes outnumber its characters.
constexpr size_t keywordColumns = 8;

// How one sample format maps to FITS. A non-empty zero has two effects that must stay together:
// fits() writes it as BZERO, and convert() inverts the top bit of each sample.
struct SampleFormat {
    std::string_view name;
    int64_t bytes = 1;
    int64_t bits = 8;       // BITPIX
    std::string_view zero;  // BZERO of an unsigned integer format, which is stored with its top bit inverted
};
// readLayout looks a format up here by its exact, case-sensitive name and refuses any that is
// absent. A new row also needs a matching case in sampleCopy, which selects by byte size.
constexpr SampleFormat sampleFormats[] = {
    {"UInt8", 1, 8, ""},     {"UInt16", 2, 16, "32768"}, {"UInt32", 4, 32, "2147483648"},
    {"Float32", 4, -32, ""}, {"Float64", 8, -64, ""},
};

// What the Image element's attributes say about the pixels, filled and checked once by readLayout.
// The rest of the reader relies on sides of at least 1 and on 1 or 3 channels.
struct Layout {
    int64_t width = 0;
    int64_t height = 0;
    int64_t channels = 0;
    SampleFormat format;
    bool interleaved = false;  // pixelStorage="Normal": the channels of a pixel side by side
    bool bigEndian = false;

    // Samples in one channel, not bytes: a 100 by 50 image has a plane of 5000, and with three
    // UInt16 channels bytes() gives 5000 * 3 * 2 = 30000.
    int64_t plane() const { return width * height; }
    // The sides and channels are bounded, so this cannot overflow.
    int64_t bytes() const { return plane() * channels * format.bytes; }
};

// A data block: a slice of the mapped file, or bytes decoded from the header.
class Block {
public:
    static Block slice(std::span<const uint8_t> bytes) {
        Block block;
        block.slice_ = bytes;
        return block;
    }
    static Block owned(std::vector<uint8_t> bytes) {
        Block block;
        block.owned_ = std::move(bytes);
        return block;
    }
    // The span is made from owned_ at each call instead of being stored, so it stays right after a
    // Block is moved. It is valid only while this Block, or for a slice the mapped file, lives.
    std::span<const uint8_t> bytes() const { return owned_ ? std::span<const uint8_t>(*owned_) : slice_; }

private:
    std::optional<std::vector<uint8_t>> owned_;
    std::span<const uint8_t> slice_;
};

// The pieces of an attribute between colons, empty ones dropped.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> found;
    while (!text.empty()) {
        const auto colon = text.find(':');
        // With no colon left, substr takes the rest of the text and the loop ends below. Dropping
        // empty pieces shifts the later ones: "3000:2000::3" gives 3000, 2000 and 3. The views
        // point into the caller's text.
        const auto piece = text.substr(0, colon);
        if (!piece.empty()) found.push_back(piece);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return found;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The mask
// works whether char is signed or not, as it keeps only the two top bits of the byte.
size_t characterCount(std::string_view text) {
    return static_cast<size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first count characters of a UTF-8 text.
std::string_view firstCharacters(std::string_view text, size_t count) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((text[i] & 0xC0) == 0x80) continue;
        // The cut falls at the lead byte of the first character too many, so no sequence is split.
        // For "añb" and a count of 2, the cut comes at byte 3 and leaves "añ", which takes three
        // bytes.
        if (characters++ == count) return text.substr(0, i);
    }
    return text;
}

std::string padded(std::string_view keyword) {
    std::string text(keyword);
    // Only ever lengthens: a keyword of 8 or more bytes is returned as it is, so callers limit the
    // length themselves.
    if (text.size() < keywordColumns) text.resize(keywordColumns, ' ');
    return text;
}

// "KEYWORD = value": a value that is no quoted text ends in column 30, as FITS writes numbers.
std::string valueCard(std::string_view keyword, std::string_view value) {
    std::string card = padded(keyword) + "= ";
    if (!value.starts_with('\'')) {
        const size_t length = characterCount(value);
        // The keyword and "= " fill columns 1 to 10, so 20 remain up to column 30. EXPTIME with
        // the value 300 gets 17 spaces before its three digits. The test keeps the unsigned
        // subtraction from wrapping on longer values.
        if (length < 20) card.append(20 - length, ' ');
    }
    card += value;
    return card;
}

std::string fitsQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        // A quote inside FITS text is written twice, or it would end the string early: O'III
        // becomes 'O''III'.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string withoutWhitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') out += c;
    return out;
}

// Returns nothing for an odd number of digits or for a character that is no hex digit. Empty text
// gives an empty vector, which is a success here; decodedBlock then finds it too short for the
// image.
std::optional<std::vector<uint8_t>> hexDecoded(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        // Both digits are tested before the shift, so a -1 never reaches the result. "4F" gives 4
        // << 4 | 15 = 79.
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

// Samples of one channel into FITS order: big-endian, and for unsigned
// integers with the top bit inverted, so that BZERO restores their counts.
template <size_t size, bool swap, bool invertTop>
void copySamples(const uint8_t* in, size_t stride, uint8_t* out, int64_t count) {
    for (int64_t i = 0; i < count; ++i, in += stride, out += size) {
        for (size_t b = 0; b < size; ++b) out[b] = in[swap ? size - 1 - b : b];
        // This must follow the byte order step, when out[0] is the most significant byte. A UInt16
        // count of 40000 is 0x9C40; inverted it is 0x1C40, or 7232, and BZERO 32768 brings it back
        // to 40000.
        if constexpr (invertTop) out[0] ^= 0x80;
    }
}

using SampleCopy = void (*)(const uint8_t*, size_t, uint8_t*, int64_t);

// Turns the two run-time flags into one of four compiled loops. The choice is made once per image,
// so the loop over the samples tests neither flag.
template <size_t size>
SampleCopy sampleCopy(bool swap, bool invertTop) {
    if (swap) return invertTop ? copySamples<size, true, true> : copySamples<size, true, false>;
    return invertTop ? copySamples<size, false, true> : copySamples<size, false, false>;
}

SampleCopy sampleCopy(int64_t size, bool swap, bool invertTop) {
    switch (size) {
        case 1:
            // A single byte has no order to swap, and UInt8 is stored unsigned in FITS, so both
            // flags are ignored.
            return sampleCopy<1>(false, false);
        case 2:
            return sampleCopy<2>(swap, invertTop);
        case 4:
            return sampleCopy<4>(swap, invertTop);
        default:
            // Taken for 8 bytes, which in the format table is Float64 alone. It has no BZERO, so
            // the top bit is left as it is; an 8-byte unsigned format would need invertTop passed
            // on here.
            return sampleCopy<8>(swap, false);
    }
}

class Reader {
public:
    // Parses the header and checks the layout at once, so a file with a bad geometry, format or
    // colour space throws here, before fits() is called and even when only the header is wanted.
    Reader(const Bytes& bytes, const std::filesystem::path& path)
        : bytes_(bytes), name_(displayName(path)), image_(firstImage()), layout_(readLayout()) {}

    Bytes fits(bool headerOnly) const {
        const auto cards = headerCards();
        std::vector<std::pair<std::string, std::string>> extra{{"QZORIGIN", "'XISF'"}};
        if (!layout_.format.zero.empty()) extra.emplace_back("BZERO", layout_.format.zero);
        // Shares the arguments common to both calls. The payload is either an empty optional, for
        // the header alone, or the byte count and the function that writes the pixels.
        const auto plain = [&](const auto&... payload) {
            return FITS::plainFITS(layout_.format.bits, layout_.width, layout_.height, layout_.channels, cards, extra,
                                   payload...);
        };
        // Returning before decodedBlock means that a header request never locates or decompresses
        // the pixels, so a damaged data block does not show up here.
        if (headerOnly) return plain(std::nullopt);
        const Block block = decodedBlock();
        // The block is a named local because the span read by convert points into it and must last
        // until plainFITS has run the callback.
        return plain(layout_.bytes(), [&](std::span<uint8_t> out) { convert(block.bytes(), out); });
    }

private:
    // ---- Header -------------------------------------------------------------

    XMLScan::Element firstImage() const {
        ByteReader in(bytes_.span(), LocalizedText(incomplete, name_), Endian::little);
        in.skip(8);  // the signature, which the format recognition has checked
        const uint32_t length = in.u32();
        in.skip(4);
        // A zero length leaves no XML to scan, so it is reported with the same message as a file
        // cut short.
        if (length == 0) in.fail();
        const auto header = in.take(length);
        const std::string text = utf8Valid({reinterpret_cast<const char*>(header.data()), header.size()});
        auto images = XMLScan::elements("Image", text);
        if (images.empty()) throw HDRError("%@ no contiene ninguna imagen.", name_);
        return std::move(images.front());
    }

    std::string_view attribute(std::string_view name) const { return image_.attribute(name).value_or(""); }

    Layout readLayout() const {
        Layout layout;
        std::vector<int64_t> geometry;
        // Pieces that are no integers are skipped, so the count check below also catches them:
        // "3000:x:3" leaves two numbers and is refused.
        for (const auto piece : pieces(attribute("geometry")))
            if (const auto number = parseInteger(piece)) geometry.push_back(*number);
        // The upper bound does more than limit the size: it is what lets Layout::bytes multiply
        // sides, channels and sample size without overflow checks.
        const auto side = [](int64_t n) { return n >= 1 && n <= ImageSide::largest; };
        if (geometry.size() != 3 || !side(geometry[0]) || !side(geometry[1]) || (geometry[2] != 1 && geometry[2] != 3))
            throw HDRError("%@ no es una imagen mono o RGB de dos dimensiones.", name_);
        layout.width = geometry[0];
        layout.height = geometry[1];
        layout.channels = geometry[2];

        const auto sampleFormat = attribute("sampleFormat");
        const auto format = std::ranges::find(sampleFormats, sampleFormat, &SampleFormat::name);
        if (format == std::end(sampleFormats)) throw HDRError("%@ usa muestras %@, no admitidas.", name_, sampleFormat);
        layout.format = *format;

        // An absent colorSpace is accepted. The attribute is only checked, and the number of
        // channels comes from the geometry.
        if (const auto colorSpace = image_.attribute("colorSpace");
            colorSpace && *colorSpace != "Gray" && *colorSpace != "RGB")
            throw HDRError("%@ está en el espacio de color %@; guárdalo en RGB o escala de grises.", name_,
                           *colorSpace);
        // Only the exact words count: any other pixelStorage, or none, is read as planar, and any
        // byteOrder but "big" as little-endian.
        layout.interleaved = attribute("pixelStorage") == "Normal";
        layout.bigEndian = attribute("byteOrder") == "big";
        return layout;
    }

    // The image's FITS keywords, then the standard properties they leave unset.
    std::vector<std::string> headerCards() const {
        std::vector<std::string> cards;
        KeywordSet taken;
        const auto add = [&](const std::string& name, std::string_view card) {
            std::string text(firstCharacters(card, cardColumns));
            // Pads by characters, not bytes: a card of 10 characters in 11 bytes grows to 81
            // bytes, which are 80 characters. The min keeps the unsigned subtraction from
            // wrapping.
            text.resize(text.size() + cardColumns - std::min(cardColumns, characterCount(text)), ' ');
            cards.push_back(std::move(text));
            // Recorded for the property loop below. The keyword loop does not consult it, so a
            // keyword repeated in the file, as HISTORY often is, keeps all its cards.
            taken.insert(name);
        };

        for (const auto& element : XMLScan::elements("FITSKeyword", image_.body)) {
            // Trimmed first, so that "BZERO " or "END " cannot pass for an ordinary keyword.
            const std::string name = uppercased(trimmedWhitespace(element.attribute("name").value_or("")));
            // Structural keywords are left out because fits() derives them from the layout; a
            // copied one could contradict the payload actually written.
            if (name.empty() || characterCount(name) > keywordColumns || FITS::structuralKeywords().contains(name))
                continue;
            const auto value = element.attribute("value").value_or("");
            const auto comment = element.attribute("comment").value_or("");
            if (name == "COMMENT" || name == "HISTORY") {
                // These cards carry free text, so there is no "= " after the keyword. The text
                // comes from the comment attribute, or from value when comment is empty.
                add(name, padded(name) + std::string(comment.empty() ? value : comment));
            } else {
                add(name, valueCard(name, value) + (comment.empty() ? "" : " / " + std::string(comment)));
            }
        }

        for (const auto& [name, value] : propertyValues()) {
            // EXPOSURE already says what EXPTIME would.
            if (value.empty() || taken.contains(name) || (name == "EXPTIME" && taken.contains("EXPOSURE"))) continue;
            add(name, valueCard(name, value));
        }
        return cards;
    }

    // The cards that XISF properties can supply, in the order they are written.
    std::vector<std::pair<std::string, std::string>> propertyValues() const {
        std::map<std::string, std::string, std::less<>> properties;
        for (const auto& element : XMLScan::elements("Property", image_.body)) {
            const auto id = element.attribute("id");
            if (!id) continue;
            const auto value = element.attribute("value");
            // When an id appears twice the last one wins. A property without a value attribute
            // holds its text in the element body, which is trimmed and has its XML escapes
            // resolved.
            properties[std::string(*id)] =
                value ? std::string(*value) : XMLScan::unescape(trimmedWhitespace(element.body));
        }
        const auto property = [&](std::string_view id) -> std::optional<std::string> {
            const auto found = properties.find(id);
            if (found == properties.end()) return std::nullopt;
            return found->second;
        };

        std::vector<std::pair<std::string, std::string>> values;
        // Passes over properties the file does not have, so the calls below need no tests of their
        // own. Their order is the order of the cards.
        const auto offer = [&](std::string keyword, std::optional<std::string> value) {
            if (value) values.emplace_back(std::move(keyword), std::move(*value));
        };
        offer("EXPTIME", property("Instrument:ExposureTime"));
        offer("CCD-TEMP", property("Instrument:Sensor:Temperature"));
        if (const auto filter = property("Instrument:Filter:Name")) offer("FILTER", fitsQuoted(*filter));
        offer("XBINNING", property("Instrument:Camera:XBinning"));
        offer("YBINNING", property("Instrument:Camera:YBinning"));
        offer("GAIN", property("Instrument:Camera:Gain"));
        if (const auto cfa = XMLScan::elements("ColorFilterArray", image_.body); !cfa.empty()) {
            const auto pattern = cfa.front().attribute("pattern");
            // BAYERPAT describes a 2 by 2 cell, one letter for each of its four pixels, so a
            // filter array of another size yields no card.
            if (cfa.front().attribute("width") == "2" && cfa.front().attribute("height") == "2" && pattern &&
                characterCount(*pattern) == 4)
                offer("BAYERPAT", fitsQuoted(*pattern));
        }
        return values;
    }

    // ---- Data block ---------------------------------------------------------

    // The stored block and the compression that applies to it.
    struct Stored {
        Block block;
        std::string compression;
    };

    Stored storedBlock() const {
        const auto location = pieces(attribute("location"));
        const std::string_view kind = location.empty() ? "" : location[0];
        // The compression travels with the block because its source depends on the kind: the Image
        // element here and for inline data, the Data element first for embedded data.
        if (kind == "attachment") return {attachment(location), std::string(attribute("compression"))};
        if (kind == "inline") {
            return {inlineBlock(image_.body, location.size() > 1 ? location[1] : "base64"),
                    std::string(attribute("compression"))};
        }
        if (kind == "embedded") {
            // An embedded block declares its own compression and encoding on its Data element.
            const auto data = XMLScan::elements("Data", image_.body);
            // A named object, so that the reference below can bind to either branch without a copy
            // and stays valid to the end of the block.
            const XMLScan::Element empty;
            const auto& element = data.empty() ? empty : data.front();
            const auto encoding = element.attribute("encoding").value_or(location.size() > 1 ? location[1] : "base64");
            const auto compression = element.attribute("compression").value_or(attribute("compression"));
            return {inlineBlock(element.body, encoding), std::string(compression)};
        }
        // Reached for every other kind and also for a missing or empty location, whose kind is the
        // empty string.
        throw HDRError("%@ guarda los píxeles fuera del archivo; no se admite.", name_);
    }

    Block attachment(const std::vector<std::string_view>& location) const {
        if (location.size() != 3) throw HDRError(incomplete, name_);
        // A piece that is no integer becomes -1, so the sign test below rejects bad numbers and
        // negative ones alike.
        const int64_t position = parseInteger(location[1]).value_or(-1);
        const int64_t size = parseInteger(location[2]).value_or(-1);
        // The sum is checked before it is compared with the file size, as a huge position plus
        // size could wrap round and seem to fit. A position of 4096 and a size of 100 need a file
        // of at least 4196 bytes.
        const auto end = position >= 0 && size >= 0 ? checkedAdd(position, size) : std::nullopt;
        if (!end || *end > bytes_.size()) throw HDRError(incomplete, name_);
        return Block::slice(bytes_.span().subspan(static_cast<size_t>(position), static_cast<size_t>(size)));
    }

    // Base64 or hex text up to the first child element, whitespace ignored.
    Block inlineBlock(std::string_view body, std::string_view encoding) const {
        const std::string text = withoutWhitespace(body.substr(0, body.find('<')));
        const std::string kind = lowercased(encoding);
        // An unknown encoding gives no bytes, just as unreadable text does, so both end in the
        // same error.
        auto bytes = kind == "base64" ? base64Decoded(text) : kind == "hex" ? hexDecoded(text) : std::nullopt;
        if (!bytes) throw HDRError(unreadableInline, name_);
        return Block::owned(std::move(*bytes));
    }

    // The block as samples: decompressed and unshuffled when it says so.
    Block decodedBlock() const {
        const int64_t expected = layout_.bytes();
        Stored stored = storedBlock();
        Block block = stored.compression.empty() ? std::move(stored.block)
                                                 : decompressed(stored.block.bytes(), stored.compression);
        // A longer block is accepted, since convert reads only the bytes the layout calls for. A
        // shorter one must stop here, because convert does not check its input length.
        if (static_cast<int64_t>(block.bytes().size()) < expected) throw HDRError(incomplete, name_);
        return block;
    }

    // compression="codec:size" or "codec:size:item size"; codec zlib, lz4 or
    // lz4hc, with "+sh" when the bytes were shuffled into planes first.
    Block decompressed(std::span<const uint8_t> data, std::string_view compression) const {
        const int64_t expected = layout_.bytes();
        const auto parts = pieces(compression);
        const auto size = parts.size() >= 2 ? parseInteger(parts[1]) : std::nullopt;
        // The declared size must equal what the layout needs, so the decoders are given a size
        // derived from the checked geometry. For 100 by 50 pixels in three UInt16 channels, only
        // "zlib:30000" or the like passes. Having two parts also makes parts[0] valid below.
        if (!size || *size != expected) throw HDRError(invalidCompression, name_);
        const std::string codec = lowercased(parts[0]);
        const bool shuffled = codec.ends_with("+sh");
        std::string base = codec;
        for (size_t at; (at = base.find("+sh")) != std::string::npos;) base.erase(at, 3);

        // The item size is the width of the elements that were shuffled. Without a third part, or
        // with one that is no integer, the sample size stands in for it.
        int64_t itemSize = layout_.format.bytes;
        if (parts.size() >= 3) {
            if (const auto declared = parseInteger(parts[2])) itemSize = *declared;
        }
        // Checked only for shuffled data, the one case where the item size is used.
        if (shuffled && (itemSize < 1 || itemSize > expected)) throw HDRError(invalidCompression, name_);

        std::vector<uint8_t> decoded;
        if (base == "zlib") {
            // Inflate refuses a block too short for the size it declares before allocating.
            decoded = Inflate::zlib(data, expected);
        } else if (base == "lz4" || base == "lz4hc") {
            decoded = LZ4::decode(data, expected);
        } else {
            throw HDRError("%@ está comprimido con %@. Guárdalo en PixInsight sin compresión o con zlib o LZ4.", name_,
                           parts[0]);
        }
        return Block::owned(shuffled ? TileUnshuffle::unshuffle(decoded, itemSize) : std::move(decoded));
    }

    // ---- Samples ------------------------------------------------------------

    // Channel planes one after another, each sample big-endian.
    void convert(std::span<const uint8_t> in, std::span<uint8_t> out) const {
        const auto size = static_cast<size_t>(layout_.format.bytes);
        const int64_t plane = layout_.plane();
        const auto copy = sampleCopy(layout_.format.bytes, !layout_.bigEndian, !layout_.format.zero.empty());
        // Bytes from one sample of a channel to the next. In interleaved RGB UInt16 the stride is
        // 6 and green starts at byte 2; in planar data the stride is 2 and green starts after the
        // whole red plane.
        const size_t stride = layout_.interleaved ? size * static_cast<size_t>(layout_.channels) : size;
        for (int64_t c = 0; c < layout_.channels; ++c) {
            const uint8_t* source = in.data() + (layout_.interleaved ? c : c * plane) * layout_.format.bytes;
            uint8_t* target = out.data() + c * plane * layout_.format.bytes;
            for (int64_t first = 0; first < plane; first += samplesPerCheck) {
                checkCancellation();
                // The last stretch of a plane is shorter: 600000 samples are copied as 262144,
                // 262144 and 75712.
                const int64_t count = std::min(samplesPerCheck, plane - first);
                copy(source + static_cast<size_t>(first) * stride, stride, target + first * layout_.format.bytes,
                     count);
            }
        }
    }

    // The members are initialised in the order declared here, whatever the constructor's list
    // says: firstImage needs bytes_ and name_, and readLayout needs name_ and image_. The
    // reference also means that the file's bytes must outlive the Reader.
    const Bytes& bytes_;
    std::string name_;
    XMLScan::Element image_;
    Layout layout_;
};

}  // namespace

Bytes fits(const Bytes& bytes, const std::filesystem::path& path, bool headerOnly) {
    return Reader(bytes, path).fits(headerOnly);
}

}  // namespace tarvo::XISFImage
