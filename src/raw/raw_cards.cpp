/*
 * Writes what is known about a RAW mosaic as FITS header cards and answers small questions about
 * its crop. headerCards() builds the cards in a fixed order; a missing or implausible value leaves
 * its card out, while the pattern, the offsets and the history line are always written.
 * maskedBlack() takes the crop as given, so it has to lie inside the mosaic. checkCropSize()
 * throws its refusal, whereas unsupported() returns the error for the caller to throw.
 */
#include "raw/raw_cards.h"

#include "platform/numbers.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>

namespace tarvo::CameraRaw {

namespace {

// Key, quotes and 60 characters make 10 + 62 = 72, within the 80 of a FITS card.
constexpr size_t quotedLimit = 60;  // characters of a text value
constexpr size_t dateLength = 19;   // YYYY:MM:DD HH:MM:SS
// Odd, so that successive sampled rows alternate between the two row types of the Bayer cell.
constexpr int64_t blackRowStep = 7;
constexpr int64_t blackEdge = 4;
constexpr int64_t smallestMaskedWidth = 16;

// Key padded to 8, "= ", the value ending in column 30 when it fits.
std::string card(std::string_view key, std::string_view value, std::string_view comment = {}) {
    std::string text(key);
    text.resize(8, ' ');
    text += "= ";
    if (value.size() < 20) text.append(20 - value.size(), ' ');
    text += value;
    if (!comment.empty()) {
        text += " / ";
        text += comment;
    }
    return text;
}

// The first n characters of UTF-8 text.
std::string_view firstCharacters(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t seen = 0; i < text.size(); ++i) {
        // Continuation bytes are not counted, and the loop stops on the first byte of character n
        // + 1, so the cut never splits a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == n) break;
    }
    return text.substr(0, i);
}

std::string quotedText(std::string_view text) {
    std::string doubled;
    for (const char c : text) {
        doubled += c;
        if (c == '\'') doubled += '\'';
    }
    return "'" + std::string(firstCharacters(doubled, quotedLimit)) + "'";
}

std::optional<std::string> instrument(const std::optional<std::string>& make, const std::optional<std::string>& model) {
    if (make && model) {
        const std::string upperMake = uppercased(*make);
        const std::string brand = upperMake.substr(0, upperMake.find(' '));
        // The model alone is enough when it starts with the first word of the make: ACME CORP and
        // Acme 5 give Acme 5, but X5 gives ACME CORP X5.
        if (uppercased(*model).starts_with(brand)) return *model;
        return *make + " " + *model;
    }
    if (model) return *model;
    return make;
}

}  // namespace

std::vector<std::string> headerCards(const CardValues& v) {
    std::vector<std::string> cards;
    if (v.exposure && *v.exposure > 0) cards.push_back(card("EXPTIME", shortestText(*v.exposure), "[s] from EXIF"));
    if (v.iso && *v.iso > 0) cards.push_back(card("ISOSPEED", std::to_string(*v.iso), "ISO from EXIF"));
    if (v.date && v.date->size() >= dateLength) {
        std::string date = v.date->substr(0, dateLength);
        std::ranges::replace(date, ' ', 'T');
        // Only the date part is changed; the colons of the time stay, giving YYYY-MM-DDTHH:MM:SS.
        std::replace(date.begin(), date.begin() + 10, ':', '-');
        cards.push_back(card("DATE-OBS", quotedText(date), "camera clock, local time"));
    }
    if (const auto name = instrument(v.make, v.model); name && !name->empty())
        cards.push_back(card("INSTRUME", quotedText(*name)));
    cards.push_back(card("BAYERPAT", quotedText(v.pattern)));
    // The pattern is already that of the crop's first cell, so both offsets are 0.
    cards.push_back(card("XBAYROFF", "0"));
    cards.push_back(card("YBAYROFF", "0"));
    // The level is a positive count of ADU; a value beyond 64 bits is no level.
    if (v.white && std::isfinite(*v.white) && std::abs(*v.white) < 9e18)
        cards.push_back(card("SATURATE", std::to_string(static_cast<int64_t>(*v.white)), "white level from the RAW"));
    cards.push_back("HISTORY " + v.format + " mosaic, active area " + std::to_string(v.crop.width) + " x " +
                    std::to_string(v.crop.height) + " at " + std::to_string(v.crop.x) + "," + std::to_string(v.crop.y) +
                    ".");
    return cards;
}

std::string shifted(const std::string& pattern, int64_t x, int64_t y) {
    // Only the parity matters. RGGB from x = 1, y = 0 reads G R in the first row and B G in the
    // second: GRBG.
    const auto dx = static_cast<size_t>(x & 1);
    const auto dy = static_cast<size_t>(y & 1);
    const auto at = [&](size_t row, size_t column) { return pattern[2 * row + column]; };
    return {at(dy, dx), at(dy, 1 - dx), at(1 - dy, dx), at(1 - dy, 1 - dx)};
}

std::optional<double> maskedBlack(std::span<const uint16_t> mosaic, int64_t width, const RawRect& crop) {
    if (crop.x < smallestMaskedWidth) return std::nullopt;
    double sum = 0;
    int64_t count = 0;
    for (int64_t y = crop.y; y < crop.y + crop.height; y += blackRowStep) {
        const uint16_t* row = mosaic.data() + y * width;
        // For a crop at x = 16 this takes columns 4 to 11, 8 samples a row, the number added to
        // count.
        for (int64_t x = blackEdge; x < crop.x - blackEdge; ++x) sum += row[x];
        count += crop.x - 2 * blackEdge;
    }
    if (count <= 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

std::string blackLevelCard(double black) {
    return "HISTORY Black level about " + std::to_string(static_cast<int64_t>(std::round(black))) +
           " ADU in the masked pixels; kept in the data.";
}

void checkCropSize(const RawRect& crop, const std::string& name) {
    const auto fits = [](int64_t side) { return side >= ImageSide::smallest && side <= ImageSide::largest; };
    if (!fits(crop.width) || !fits(crop.height)) throw HDRError("%@ tiene unas dimensiones no admitidas.", name);
}

HDRError unsupported(const std::string& name) {
    return HDRError(
        "%@ es un RAW que todavía no se lee directamente. Conviértelo a DNG con Adobe DNG Converter (compatibilidad "
        "«Camera Raw 11.2 o posterior», sin compresión con pérdida) y abre el DNG.",
        name);
}

}  // namespace tarvo::CameraRaw
