// Header cards, the checks of a primary header and the layout of its data.

#include "image/fits.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/numbers.h"
#include "platform/text.h"
#include "platform/vector_lanes.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tarvo {

namespace {

constexpr int64_t cardBytes = 80;
constexpr int64_t blockBytes = 2880;
constexpr int64_t headerLimit = 1 << 20;  // headers are read within their first MiB

constexpr std::string_view incompatibleFormat =
    "Formato incompatible en %@. Se admiten FITS (también comprimidos con fpack), XISF y RAW de cámara (CR2, CR3, "
    "NEF, ARW y DNG).";

// Reads one quoted value: the text between the quotes with doubled quotes
// made single and trailing spaces dropped; a missing close takes the rest.
// Returns the text and whether it was closed.
std::string unquote(std::string_view field) {
    std::string text;
    // Starts past the opening quote, which both callers have checked for. Whatever follows the
    // closing quote, such as a card's comment, is ignored.
    size_t i = 1;
    while (i < field.size()) {
        if (field[i] == '\'') {
            if (i + 1 < field.size() && field[i + 1] == '\'') {
                text += '\'';
                i += 2;
                continue;
            }
            break;
        }
        text += field[i++];
    }
    return std::string(trimmed(text));
}

bool endsWithAmpersand(const std::string& text) { return !text.empty() && text.back() == '&'; }

}  // namespace

std::string_view FITS::cardKeyword(std::string_view card) {
    return trimmed(card.substr(0, std::min<size_t>(8, card.size())));
}

std::optional<std::string> FITS::quotedString(std::string_view value) {
    const auto field = trimmed(value);
    if (field.empty() || field.front() != '\'') return std::nullopt;
    return unquote(field);
}

std::string FITS::numericValue(std::string_view value) {
    if (value.find_first_of("Dd") == std::string_view::npos) return std::string(value);
    std::string converted(value);
    for (char& c : converted) {
        if (c == 'D') c = 'E';
        if (c == 'd') c = 'e';
    }
    // The swap stands only if the result is a number. "ADU" would turn into "AEU", which does not
    // parse, so the original text is returned.
    return parseDouble(converted) ? converted : std::string(value);
}

// Walks the records once, filling two views of the header: cards keeps each record before END,
// keywords only the values that could be read. Gives nothing when END is not found, so a header
// cut short is never returned in part.
std::optional<FITS::Header> FITS::readCards(std::span<const uint8_t> bytes, int64_t offset) {
    Header header;
    std::optional<std::string> continuing;  // the keyword whose long string goes on
    const auto size = static_cast<int64_t>(bytes.size());
    // Only whole records are read, and a negative offset ends the loop at once. The limit is
    // tested on a record's start, so at most 13,108 records are tried.
    for (int64_t p = offset; p >= 0 && p + cardBytes <= size && p - offset < headerLimit; p += cardBytes) {
        const std::string card = utf8Valid({reinterpret_cast<const char*>(bytes.data() + p), cardBytes});
        const auto keyword = std::string(cardKeyword(card));
        if (keyword == "END") {
            // The END record counts as part of the header. With END at byte 2800 the data start at
            // 2880; with END at byte 2880 they start at 5760.
            header.next = *roundedUp(p + cardBytes, blockBytes);
            return header;
        }
        // Stored before its value is looked at, so COMMENT, HISTORY and other cards without a
        // value survive in cards.
        header.cards.push_back(card);

        if (continuing) {
            // The text after column 8 must be a quoted string for the card to continue the value.
            // 'abc&' followed by CONTINUE 'def' gives abcdef.
            const auto piece = keyword == "CONTINUE" && card.size() > 8 ? quotedString(card.substr(8)) : std::nullopt;
            if (piece) {
                auto& value = header.keywords[*continuing];
                const bool more = endsWithAmpersand(*piece);
                // A closing ampersand is a mark that more follows, not part of the value, so it is
                // left out.
                value.append(*piece, 0, more ? piece->size() - 1 : piece->size());
                value = std::string(trimmed(value));
                if (!more) continuing.reset();
                continue;
            }
            // Another kind of card ends the long string. Its ampersand is already gone, so the
            // value stands as gathered, and this card goes on to be read as an ordinary one.
            continuing.reset();
        }

        // A value needs '=' in column 9. The length test also keeps the substr(10) below within
        // the card.
        if (card.size() < 10 || card[8] != '=') continue;
        const std::string_view field = trimmed(std::string_view(card).substr(10));
        if (!field.empty() && field.front() == '\'') {
            auto text = unquote(field);
            if (endsWithAmpersand(text)) {
                text.pop_back();
                continuing = keyword;
            }
            header.keywords[keyword] = std::move(text);
        } else {
            // An unquoted value ends at the first slash: "300 / seconds" gives 300. Quoted values
            // took the branch above, so slashes inside them are kept.
            const auto value = trimmed(field.substr(0, field.find('/')));
            if (value.empty()) {
                // The last card wins even when it is empty: it removes a value set by an earlier
                // card of the same keyword.
                header.keywords.erase(keyword);
            } else {
                header.keywords[keyword] = numericValue(value);
            }
        }
    }
    return std::nullopt;
}

// Checks run from the general to the particular: a readable header, the sample type, the sides,
// the planes, and last the file's length. The limits on sides and planes must come before the byte
// count, whose product relies on them. Each refusal is thrown as an HDRError carrying the file's
// name.
FITS::ParsedHeader FITS::parseHeader(std::span<const uint8_t> bytes, const std::filesystem::path& path,
                                     std::optional<int64_t> fileSize) {
    const auto name = displayName(path);
    const auto refuse = [&] { return HDRError(incompatibleFormat, name); };

    auto header = readCards(bytes, 0);
    if (!header || header->keywords.empty()) throw refuse();
    // The lookups below read through this reference into header, so the moves into the result have
    // to stay at the end, after the last lookup.
    const auto& k = header->keywords;
    const auto text = [&](std::string_view key) { return keywordText(k, key); };
    const auto integer = [&](std::string_view key) { return keywordInteger(k, key); };
    if (const auto* simple = text("SIMPLE"); !simple || *simple != "T") throw refuse();
    const auto naxis = integer("NAXIS");
    const auto width = integer("NAXIS1");
    const auto height = integer("NAXIS2");
    const auto bits = integer("BITPIX");
    if (!naxis || !width || !height || !bits) throw refuse();
    if (*bits != 8 && *bits != 16 && *bits != 32 && *bits != -32 && *bits != -64) throw refuse();
    if (*width < ImageSide::smallest || *height < ImageSide::smallest) throw refuse();
    // GROUPS = T announces the random-groups layout of FITS, which is not a plain image array.
    if (const auto* groups = text("GROUPS"); groups && *groups == "T") throw refuse();
    if (*width > ImageSide::largest || *height > ImageSide::largest)
        throw HDRError("%@ mide %@ × %@ px. Se admiten hasta %@ px por lado.", name, *width, *height,
                       ImageSide::largest);

    // Zero means no accepted plane count yet. NAXIS3 = 4 is refused by its number of planes; a
    // missing NAXIS3, or NAXIS = 4, falls through to the message about axes.
    int64_t channels = 0;
    if (*naxis == 2) {
        channels = 1;
    } else if (*naxis == 3) {
        const auto planes = integer("NAXIS3");
        if (planes && (*planes == 1 || *planes == 3)) channels = *planes;
        if (planes && channels == 0)
            throw HDRError("%@ tiene %@ planos. Se admite una imagen mono o RGB.", name, *planes);
    }
    if (channels == 0) throw HDRError("%@ tiene %@ ejes. Se admite una imagen mono o RGB.", name, *naxis);

    // Both sides are at most 16384 and there are at most 3 planes of 8 bytes:
    // the product cannot overflow.
    const int64_t dataBytes = *width * *height * channels * (std::abs(*bits) / 8);
    // Only the samples must be there, not the padding after them. A 1000 × 1000 mono image of 16
    // bits behind a 2880-byte header needs 2,002,880 bytes, although padded to whole blocks it
    // would take 2,004,480.
    if (fileSize && header->next + dataBytes > *fileSize) throw HDRError("El FITS %@ está incompleto.", name);

    ParsedHeader parsed;
    parsed.image.width = *width;
    parsed.image.height = *height;
    parsed.image.channels = channels;
    parsed.image.cards = std::move(header->cards);
    parsed.image.keywords = std::move(header->keywords);
    parsed.start = header->next;
    parsed.bits = *bits;
    return parsed;
}

// Passing the size of the bytes makes parseHeader prove that all samples lie inside them. decode
// relies on that and does no bounds test of its own.
FITS::PrimaryLayout::PrimaryLayout(std::span<const uint8_t> bytes, const std::filesystem::path& path) {
    auto parsed = parseHeader(bytes, path, static_cast<int64_t>(bytes.size()));
    header = std::move(parsed.image);
    start = parsed.start;
    bits = parsed.bits;
    const auto number = [&](std::string_view key, std::string_view fallback) {
        const auto* v = header.value(key);
        // An absent card takes the fallback, which leaves samples unchanged. A card whose text is
        // no number becomes NaN, so the finite test below refuses it together with infinities.
        return parseDouble(v ? std::string_view(*v) : fallback).value_or(std::numeric_limits<double>::quiet_NaN());
    };
    scale = number("BSCALE", "1");
    zero = number("BZERO", "0");
    if (!std::isfinite(scale) || !std::isfinite(zero)) throw HDRError("Escala FITS inválida en %@.", displayName(path));
    // A BLANK that is not an integer leaves blank empty, and then no sample is marked.
    if (const auto* b = header.value("BLANK")) blank = parseInteger(*b);
}

namespace {

// Samples decoded together: loops of this fixed length vectorise.
constexpr size_t laneSamples = 64;

using Words16 = uint16_t __attribute__((vector_size(16)));
using Words32 = uint32_t __attribute__((vector_size(16)));
using Words64 = uint64_t __attribute__((vector_size(16)));

Words16 byteSwapped(Words16 w) { return w << 8 | w >> 8; }
// Swaps the bytes within each half, then the halves: 0x11223344 becomes 0x22114433, then
// 0x44332211.
Words32 byteSwapped(Words32 w) {
    w = (w << 8 & 0xff00'ff00U) | (w >> 8 & 0x00ff'00ffU);
    return w << 16 | w >> 16;
}
// The same in three steps: bytes within pairs, pairs within halves, then the halves.
Words64 byteSwapped(Words64 w) {
    w = (w << 8 & uint64_t{0xff00'ff00'ff00'ff00}) | (w >> 8 & uint64_t{0x00ff'00ff'00ff'00ff});
    w = (w << 16 & uint64_t{0xffff'0000'ffff'0000}) | (w >> 16 & uint64_t{0x0000'ffff'0000'ffff});
    return w << 32 | w >> 32;
}

// The big-endian number at p.
template <class Number>
Number loadBigEndian(const uint8_t* p) {
    // bit_cast keeps the bit pattern, so signs and NaNs come through as stored.
    if constexpr (sizeof(Number) == 1) return std::bit_cast<Number>(*p);
    if constexpr (sizeof(Number) == 2) return std::bit_cast<Number>(loadBE16(p));
    if constexpr (sizeof(Number) == 4) return std::bit_cast<Number>(loadBE32(p));
    if constexpr (sizeof(Number) == 8) return std::bit_cast<Number>(loadBE64(p));
}

// A lane of big-endian numbers from `source`, swapped sixteen bytes at a time
// on a little-endian machine.
template <class Number>
void loadLane(const uint8_t* __restrict source, Number* __restrict out) {
    constexpr size_t bytes = laneSamples * sizeof(Number);
    if constexpr (sizeof(Number) == 1 || std::endian::native == std::endian::big) {
        std::memcpy(out, source, bytes);
    } else if constexpr (std::endian::native == std::endian::little) {
        using Words =
            std::conditional_t<sizeof(Number) == 2, Words16, std::conditional_t<sizeof(Number) == 4, Words32, Words64>>;
        auto* to = reinterpret_cast<uint8_t*>(out);
        // 64 samples of 2, 4 or 8 bytes make 128, 256 or 512 bytes, all multiples of 16, so no
        // partial step is left over.
        for (size_t at = 0; at < bytes; at += sizeof(Words)) {
            Words words;
            // Copied rather than read through a Words pointer, because the source need not be
            // aligned to sixteen bytes.
            std::memcpy(&words, source + at, sizeof words);
            words = byteSwapped(words);
            std::memcpy(to + at, &words, sizeof words);
        }
    } else {
        for (size_t i = 0; i < laneSamples; ++i) out[i] = loadBigEndian<Number>(source + i * sizeof(Number));
    }
}

// One loop per sample kind, with the decisions taken outside it: whole lanes
// first, then the samples left one by one.
template <class Number, class Convert>
void decodeLanes(const uint8_t* source, std::span<float> out, Convert convert) {
    // The size of out sets how many numbers are read from source. For 150 samples, two lanes cover
    // 128 and the last loop does 22. Both loops use the same convert, so a value does not depend
    // on where a range was split.
    const size_t n = out.size();
    size_t i = 0;
    std::array<Number, laneSamples> lane;
    for (; i + laneSamples <= n; i += laneSamples) {
        loadLane(source + i * sizeof(Number), lane.data());
        float* __restrict to = out.data() + i;
        for (size_t k = 0; k < laneSamples; ++k) to[k] = convert(lane[k]);
    }
    for (; i < n; ++i) out[i] = convert(loadBigEndian<Number>(source + i * sizeof(Number)));
}

// Integer samples, whose conversion to double is exact at any width.
template <class Integer>
void decodeIntegers(const uint8_t* source, std::span<float> out, double scale, double zero,
                    std::optional<int64_t> blank) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Scaling is done in double and rounded to float once at the end. With BZERO 32768, the 16-bit
    // values -32768 and 32767 become 0 and 65535.
    const auto scaled = [=](Integer raw) { return static_cast<float>(static_cast<double>(raw) * scale + zero); };
    // A BLANK beyond the samples' range marks none of them.
    if (blank && *blank >= std::numeric_limits<Integer>::min() && *blank <= std::numeric_limits<Integer>::max()) {
        // Exact because of the range test above. Without it a BLANK of 65536 would become 0 as a
        // 16-bit number and turn real zeros into NaN.
        const auto b = static_cast<Integer>(*blank);
        // BLANK is compared with the stored number, before scale and zero are applied.
        decodeLanes<Integer>(source, out, [=](Integer raw) { return pick(raw != b, scaled(raw), nan); });
    } else {
        decodeLanes<Integer>(source, out, scaled);
    }
}

}  // namespace

// The range counts samples across all planes, not bytes or rows. out must have room for
// range.size() samples, and bytes must be laid out like those the constructor checked.
void FITS::PrimaryLayout::decode(std::span<const uint8_t> bytes, Range range, std::span<float> out) const {
    const int64_t size = bytesPerPixel();
    const uint8_t* source = bytes.data() + start + range.start * size;
    out = out.subspan(0, static_cast<size_t>(range.size()));
    const double s = scale;
    const double z = zero;
    switch (bits) {
        // FITS bytes are unsigned, while its wider integers are signed: 0xFF reads as 255, but
        // 0xFFFF as -1.
        case 8:
            decodeIntegers<uint8_t>(source, out, s, z, blank);
            break;
        case 16:
            decodeIntegers<int16_t>(source, out, s, z, blank);
            break;
        case 32:
            decodeIntegers<int32_t>(source, out, s, z, blank);
            break;
        // blank is not used for floating samples: NaN is their mark for no data, and it stays NaN
        // through the scaling.
        case -32:
            // Unscaled floats, the identity case, are passed on without the trip through double.
            if (s == 1 && z == 0)
                decodeLanes<float>(source, out, [](float v) { return v; });
            else
                decodeLanes<float>(source, out,
                                   [=](float v) { return static_cast<float>(static_cast<double>(v) * s + z); });
            break;
        case -64:
            decodeLanes<double>(source, out, [=](double v) { return static_cast<float>(v * s + z); });
            break;
        default:
            break;  // parseHeader admits no other BITPIX
    }
}

std::vector<std::string> FITS::keepingCards(const std::vector<std::string>& cards,
                                            const std::function<bool(std::string_view)>& keep) {
    std::vector<std::string> kept;
    bool previousKept = true;  // a CONTINUE card that opens the list is kept
    for (const auto& card : cards) {
        const auto keyword = cardKeyword(card);
        const bool take = keyword == "CONTINUE" ? previousKept : keep(keyword);
        if (take) kept.push_back(card);
        // Updated for CONTINUE cards too, so a whole run of them shares the fate of the card that
        // opened it.
        previousKept = take;
    }
    return kept;
}

const KeywordSet& FITS::structuralKeywords() {
    // BZERO, BSCALE and BLANK are here because they describe the stored numbers, while decode
    // delivers samples with all three already applied.
    static const KeywordSet keywords{"SIMPLE",   "BITPIX",  "NAXIS",    "NAXIS1", "NAXIS2", "NAXIS3",  "NAXIS4",
                                     "EXTEND",   "END",     "XTENSION", "PCOUNT", "GCOUNT", "TFIELDS", "THEAP",
                                     "CHECKSUM", "DATASUM", "BZERO",    "BSCALE", "BLANK"};
    return keywords;
}

const std::string* keywordText(const Keywords& keywords, std::string_view key) {
    const auto found = keywords.find(key);
    // The pointer leads into the map itself, so it must not outlive the map or the entry.
    return found == keywords.end() ? nullptr : &found->second;
}

std::optional<int64_t> keywordInteger(const Keywords& keywords, std::string_view key) {
    const auto* v = keywordText(keywords, key);
    // An absent keyword and an unreadable one give the same empty result; keywordText tells them
    // apart.
    return v ? parseInteger(*v) : std::nullopt;
}

std::optional<double> keywordNumber(const Keywords& keywords, std::string_view key) {
    const auto* v = keywordText(keywords, key);
    return v ? parseDouble(*v) : std::nullopt;
}

std::optional<double> FITS::exposure() const {
    for (const auto key : {"EXPTIME", "EXPOSURE"}) {
        const auto seconds = doubleValue(key);
        // An unusable EXPTIME does not end the search: with EXPTIME 0 and EXPOSURE 300 the result
        // is 300.
        if (seconds && std::isfinite(*seconds) && *seconds > 0) return seconds;
    }
    return std::nullopt;
}

}  // namespace tarvo
