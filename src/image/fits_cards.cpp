/*
 * Collects header cards as text in cards_ and turns them into the padded bytes of a FITS header.
 * The typed adders format through valueCard, while fixed and append take cards as given; insertion
 * order is the order written. Nothing is cut or cleaned on the way in: bytes() alone brings each
 * card to 80 printable bytes and adds END.
 */
#include "image/fits_cards.h"

#include "platform/numbers.h"

#include <algorithm>

namespace tarvo {

namespace {
constexpr size_t cardBytes = 80;
constexpr size_t blockBytes = 2880;
}  // namespace

std::string FITSCards::valueCard(std::string_view keyword, std::string_view value, std::string_view comment) {
    std::string card(keyword.substr(0, 8));
    card.resize(8, ' ');
    card += "= ";
    // Right-aligns a short value: "-32" gets 17 spaces and ends in column 30.
    if (value.size() < 20) card.append(20 - value.size(), ' ');
    card += value;
    // Follows the value directly, so a comment has to bring its own separator.
    card += comment;
    return card;
}

FITSCards FITSCards::imageStart(int64_t bits, int64_t width, int64_t height, int64_t channels) {
    FITSCards header;
    header.logical("SIMPLE");
    header.integer("BITPIX", bits);
    header.integer("NAXIS", channels == 3 ? 3 : 2);
    header.integer("NAXIS1", width);
    header.integer("NAXIS2", height);
    if (channels == 3) header.integer("NAXIS3", 3);
    return header;
}

void FITSCards::logical(std::string_view keyword) { cards_.push_back(valueCard(keyword, "T")); }

void FITSCards::integer(std::string_view keyword, int64_t value) {
    cards_.push_back(valueCard(keyword, std::to_string(value)));
}

void FITSCards::real(std::string_view keyword, double value, std::string_view comment) {
    cards_.push_back(valueCard(keyword, realText(value), comment));
}

void FITSCards::text(std::string_view keyword, std::string_view value) {
    cards_.push_back(valueCard(keyword, "'" + std::string(value) + "'"));
}

void FITSCards::raw(std::string_view keyword, std::string_view value, std::string_view comment) {
    cards_.push_back(valueCard(keyword, value, comment));
}

void FITSCards::fixed(std::string card) { cards_.push_back(std::move(card)); }

void FITSCards::append(const std::vector<std::string>& cards) {
    cards_.insert(cards_.end(), cards.begin(), cards.end());
}

std::vector<uint8_t> FITSCards::bytes() const {
    std::vector<uint8_t> out;
    out.reserve((cards_.size() + 1) * cardBytes + blockBytes);
    const auto put = [&](std::string_view card) {
        // The first 80 characters, as bytes; anything outside printable ASCII becomes a space.
        size_t characters = 0;
        size_t end = 0;
        while (end < card.size() && characters < cardBytes) {
            const auto lead = static_cast<unsigned char>(card[end]);
            // The lead byte gives a UTF-8 character's length: 0xC3 opens two bytes. A stray
            // continuation byte counts as one, so the loop always advances. A character cut off at
            // the end can push `end` past the card, hence the min below.
            end += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            ++characters;
        }
        const size_t start = out.size();
        for (size_t i = 0; i < std::min(end, card.size()) && out.size() - start < cardBytes; ++i) {
            const auto b = static_cast<unsigned char>(card[i]);
            out.push_back(b >= 32 && b <= 126 ? b : ' ');
        }
        out.resize(start + cardBytes, ' ');
    };
    for (const auto& card : cards_) put(card);
    put("END");
    // 36 records with END fill one block and get no padding; 37 make 2960 bytes and grow to 5760.
    if (const size_t r = out.size() % blockBytes; r != 0) out.resize(out.size() + blockBytes - r, ' ');
    return out;
}

std::string FITSCards::realText(double value) {
    std::string text = shortestText(value);
    std::ranges::replace(text, 'e', 'E');
    return text;
}

std::string FITSCards::quoted(std::string_view text) {
    std::string inner;
    for (const char c : text) {
        inner += c;
        if (c == '\'') inner += '\'';
    }
    // Padding counts the doubled apostrophes: O'III becomes O''III, six characters, plus two
    // spaces.
    if (inner.size() < 8) inner.resize(8, ' ');
    return "'" + inner + "'";
}

std::string FITSCards::asciiFilter(std::string_view text) {
    std::string kept;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Dropped bytes do not count towards the 60.
        if (b < 0x80 && c != '\'' && kept.size() < 60) kept += c;
    }
    return kept;
}

}  // namespace tarvo
