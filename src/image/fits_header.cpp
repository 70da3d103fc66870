// Header cards, the checks of a primary header and the layout of its data.

#include "image/fits.h"
#include "platform/byte_reader.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/numbers.h"
#include "platform/text.h"

#include <bit>
#include <cstring>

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
    return parseDouble(converted) ? converted : std::string(value);
}

std::optional<FITS::Header> FITS::readCards(std::span<const uint8_t> bytes, int64_t offset) {
    Header header;
    std::optional<std::string> continuing;  // the keyword whose long string goes on
    const auto size = static_cast<int64_t>(bytes.size());
    for (int64_t p = offset; p >= 0 && p + cardBytes <= size && p - offset < headerLimit; p += cardBytes) {
        const std::string card = utf8Valid({reinterpret_cast<const char*>(bytes.data() + p), cardBytes});
        const auto keyword = std::string(cardKeyword(card));
        if (keyword == "END") {
            header.next = *roundedUp(p + cardBytes, blockBytes);
            return header;
        }
        header.cards.push_back(card);

        if (continuing) {
            const auto piece = keyword == "CONTINUE" && card.size() > 8 ? quotedString(card.substr(8)) : std::nullopt;
            if (piece) {
                auto& value = header.keywords[*continuing];
                const bool more = endsWithAmpersand(*piece);
                value.append(*piece, 0, more ? piece->size() - 1 : piece->size());
                value = std::string(trimmed(value));
                if (!more) continuing.reset();
                continue;
            }
            continuing.reset();
        }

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
            const auto value = trimmed(field.substr(0, field.find('/')));
            if (value.empty()) {
                header.keywords.erase(keyword);
            } else {
                header.keywords[keyword] = numericValue(value);
            }
        }
    }
    return std::nullopt;
}

FITS::ParsedHeader FITS::parseHeader(std::span<const uint8_t> bytes, const std::filesystem::path& path,
                                     std::optional<int64_t> fileSize) {
    const auto name = displayName(path);
    const auto refuse = [&] { return HDRError(incompatibleFormat, name); };

    auto header = readCards(bytes, 0);
    if (!header || header->keywords.empty()) throw refuse();
    const auto& k = header->keywords;
    const auto text = [&](std::string_view key) -> const std::string* {
        const auto found = k.find(key);
        return found == k.end() ? nullptr : &found->second;
    };
    const auto integer = [&](std::string_view key) -> std::optional<int64_t> {
        const auto* v = text(key);
        return v ? parseInteger(*v) : std::nullopt;
    };
    if (const auto* simple = text("SIMPLE"); !simple || *simple != "T") throw refuse();
    const auto naxis = integer("NAXIS");
    const auto width = integer("NAXIS1");
    const auto height = integer("NAXIS2");
    const auto bits = integer("BITPIX");
    if (!naxis || !width || !height || !bits) throw refuse();
    if (*bits != 8 && *bits != 16 && *bits != 32 && *bits != -32 && *bits != -64) throw refuse();
    if (*width < minimumSide || *height < minimumSide) throw refuse();
    if (const auto* groups = text("GROUPS"); groups && *groups == "T") throw refuse();
    if (*width > maximumSide || *height > maximumSide)
        throw HDRError("%@ mide %@ × %@ px. Se admiten hasta %@ px por lado.", name, *width, *height, maximumSide);

    int64_t channels = 0;
    if (*naxis == 2) {
        channels = 1;
    } else if (*naxis == 3) {
        const auto planes = integer("NAXIS3");
        if (planes && (*planes == 1 || *planes == 3)) channels = *planes;
    }
    if (channels == 0) throw HDRError("Se admite una imagen mono o RGB.");

    // Both sides are at most 16384 and there are at most 3 planes of 8 bytes:
    // the product cannot overflow.
    const int64_t dataBytes = *width * *height * channels * (std::abs(*bits) / 8);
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

FITS::PrimaryLayout::PrimaryLayout(std::span<const uint8_t> bytes, const std::filesystem::path& path) {
    auto parsed = parseHeader(bytes, path, static_cast<int64_t>(bytes.size()));
    header = std::move(parsed.image);
    start = parsed.start;
    bits = parsed.bits;
    const auto number = [&](std::string_view key, std::string_view fallback) {
        const auto* v = header.value(key);
        return parseDouble(v ? std::string_view(*v) : fallback).value_or(std::numeric_limits<double>::quiet_NaN());
    };
    scale = number("BSCALE", "1");
    zero = number("BZERO", "0");
    if (!std::isfinite(scale) || !std::isfinite(zero)) throw HDRError("Escala FITS inválida.");
    if (const auto* b = header.value("BLANK")) blank = parseInteger(*b);
}

namespace {

// One loop per sample kind, with the decisions taken outside it.
template <class Load>
void decodeIntegers(const uint8_t* source, int64_t size, std::span<float> out, double scale, double zero,
                    std::optional<int64_t> blank, Load load) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const auto n = static_cast<int64_t>(out.size());
    if (blank) {
        const int64_t b = *blank;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t raw = load(source + i * size);
            out[static_cast<size_t>(i)] = raw == b ? nan : static_cast<float>(static_cast<double>(raw) * scale + zero);
        }
    } else {
        for (int64_t i = 0; i < n; ++i)
            out[static_cast<size_t>(i)] =
                static_cast<float>(static_cast<double>(load(source + i * size)) * scale + zero);
    }
}

}  // namespace

void FITS::PrimaryLayout::decode(std::span<const uint8_t> bytes, Range range, std::span<float> out) const {
    const int64_t size = bytesPerPixel();
    const uint8_t* source = bytes.data() + start + range.start * size;
    out = out.subspan(0, static_cast<size_t>(range.size()));
    switch (bits) {
        case 8:
            decodeIntegers(source, 1, out, scale, zero, blank, [](const uint8_t* p) { return int64_t{*p}; });
            break;
        case 16:
            decodeIntegers(source, 2, out, scale, zero, blank,
                           [](const uint8_t* p) { return int64_t{static_cast<int16_t>(loadBE16(p))}; });
            break;
        case 32:
            decodeIntegers(source, 4, out, scale, zero, blank,
                           [](const uint8_t* p) { return int64_t{static_cast<int32_t>(loadBE32(p))}; });
            break;
        case -32: {
            const bool identity = scale == 1 && zero == 0;
            for (size_t i = 0; i < out.size(); ++i) {
                const float v = std::bit_cast<float>(loadBE32(source + i * 4));
                out[i] = identity ? v : static_cast<float>(static_cast<double>(v) * scale + zero);
            }
            break;
        }
        case -64:
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = static_cast<float>(std::bit_cast<double>(loadBE64(source + i * 8)) * scale + zero);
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
        previousKept = take;
    }
    return kept;
}

const KeywordSet& FITS::structuralKeywords() {
    static const KeywordSet keywords{"SIMPLE",   "BITPIX",  "NAXIS",    "NAXIS1", "NAXIS2", "NAXIS3",  "NAXIS4",
                                     "EXTEND",   "END",     "XTENSION", "PCOUNT", "GCOUNT", "TFIELDS", "THEAP",
                                     "CHECKSUM", "DATASUM", "BZERO",    "BSCALE", "BLANK"};
    return keywords;
}

std::optional<double> FITS::doubleValue(std::string_view keyword) const {
    const auto* v = value(keyword);
    return v ? parseDouble(*v) : std::nullopt;
}

std::optional<int64_t> FITS::integerValue(std::string_view keyword) const {
    const auto* v = value(keyword);
    return v ? parseInteger(*v) : std::nullopt;
}

std::optional<double> FITS::exposure() const {
    for (const auto key : {"EXPTIME", "EXPOSURE"}) {
        const auto seconds = doubleValue(key);
        if (seconds && std::isfinite(*seconds) && *seconds > 0) return seconds;
    }
    return std::nullopt;
}

}  // namespace tarvo
