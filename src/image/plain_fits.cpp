// Every reader of another layout ends here: a single-unit plain FITS file in
// memory, which the one plain FITS parser then reads like any file.

#include "image/fits.h"
#include "platform/text.h"

#include <cstring>

namespace tarvo {

namespace {

constexpr size_t cardBytes = 80;
constexpr size_t blockBytes = 2880;

// Builds one 80-byte card: the keyword cut or padded to 8 bytes, "= ", then the value
// right-aligned to end in column 30. "T" gets 19 spaces before it. A value of 20 characters or
// more starts in column 11, and whatever passes column 80 is cut off.
void appendValueCard(std::string& header, std::string_view keyword, std::string_view value) {
    std::string card(keyword.substr(0, 8));
    card.resize(8, ' ');
    card += "= ";
    if (value.size() < 20) card.append(20 - value.size(), ' ');
    card += value;
    card.resize(cardBytes, ' ');
    header += card;
}

// Diacritics folded away, anything outside printable ASCII (and DEL) as "?".
void appendCleanCard(std::string& header, std::string_view text) {
    const std::string folded = foldingDiacritics(text);
    std::string card;
    size_t characters = 0;
    for (size_t i = 0; i < folded.size() && characters < cardBytes; ++characters) {
        const auto lead = static_cast<unsigned char>(folded[i]);
        // The lead byte gives the length of the UTF-8 sequence, so a character of several bytes
        // becomes a single "?" and the card counts characters, not bytes. A stray continuation
        // byte advances by one.
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        card += lead >= 0x20 && lead <= 0x7F ? static_cast<char>(lead) : '?';
        i += length;
    }
    card.resize(cardBytes, ' ');
    header += card;
}

// The structural cards come first, in the fixed order FITS requires, then the extra values, the
// free-text cards and END. A single channel is written as two axes, without NAXIS3.
std::string headerText(int64_t bits, int64_t width, int64_t height, int64_t channels,
                       const std::vector<std::string>& cards,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string header;
    header.reserve((8 + extra.size() + cards.size()) * cardBytes + blockBytes);
    appendValueCard(header, "SIMPLE", "T");
    appendValueCard(header, "BITPIX", std::to_string(bits));
    appendValueCard(header, "NAXIS", channels == 1 ? "2" : "3");
    appendValueCard(header, "NAXIS1", std::to_string(width));
    appendValueCard(header, "NAXIS2", std::to_string(height));
    if (channels != 1) appendValueCard(header, "NAXIS3", std::to_string(channels));
    for (const auto& [keyword, value] : extra) appendValueCard(header, keyword, value);
    for (const auto& card : cards) appendCleanCard(header, card);
    std::string end = "END";
    end.resize(cardBytes, ' ');
    header += end;
    // Data must start on a block boundary: six cards take 480 bytes and get 2400 spaces. A header
    // that already fills its blocks gets none.
    if (const size_t r = header.size() % blockBytes; r != 0) header.append(blockBytes - r, ' ');
    return header;
}

// Rounds up to whole blocks: 0 stays 0, 1 becomes 2880 and 2881 becomes 5760.
size_t paddedSize(size_t n) { return (n + blockBytes - 1) / blockBytes * blockBytes; }

}  // namespace

// The payload is copied unchanged, so it must already have the big-endian byte order of FITS.
// Without one, the result is the header alone.
Bytes FITS::plainFITS(int64_t bits, int64_t width, int64_t height, int64_t channels,
                      const std::vector<std::string>& cards,
                      const std::vector<std::pair<std::string, std::string>>& extra,
                      std::optional<std::span<const uint8_t>> payload) {
    const auto payloadBytes = payload ? static_cast<int64_t>(payload->size()) : 0;
    return plainFITS(bits, width, height, channels, cards, extra, payloadBytes, [&](std::span<uint8_t> out) {
        if (payload && !payload->empty()) std::memcpy(out.data(), payload->data(), payload->size());
    });
}

Bytes FITS::plainFITS(int64_t bits, int64_t width, int64_t height, int64_t channels,
                      const std::vector<std::string>& cards,
                      const std::vector<std::pair<std::string, std::string>>& extra, int64_t payloadBytes,
                      const std::function<void(std::span<uint8_t>)>& fill) {
    const std::string header = headerText(bits, width, height, channels, cards, extra);
    const auto payloadSize = static_cast<size_t>(payloadBytes);
    std::vector<uint8_t> bytes;
    bytes.reserve(header.size() + paddedSize(payloadSize));
    bytes.assign(header.begin(), header.end());
    // The area is zeroed before `fill` runs, so the block padding and anything `fill` leaves
    // unwritten stay zero. `fill` sees only the payload's own bytes, and is not called when there
    // are none.
    if (payloadSize > 0) {
        bytes.resize(header.size() + paddedSize(payloadSize), 0);
        fill(std::span(bytes).subspan(header.size(), payloadSize));
    }
    return Bytes::owned(std::move(bytes));
}

}  // namespace tarvo
