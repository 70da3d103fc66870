#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The header cards this system writes, each an 80-byte record: the keyword
// padded to eight columns, "= ", and the value ending in column 30 (a value
// longer than 20 characters starts in column 11 and runs on).
class FITSCards {
public:
    // SIMPLE, BITPIX, NAXIS, NAXIS1, NAXIS2 and NAXIS3 for three planes.
    static FITSCards imageStart(int64_t bits, int64_t width, int64_t height, int64_t channels);

    void logical(std::string_view keyword);  // = T
    void integer(std::string_view keyword, int64_t value);
    void real(std::string_view keyword, double value, std::string_view comment = {});
    void text(std::string_view keyword, std::string_view value);  // between apostrophes
    void raw(std::string_view keyword, std::string_view value, std::string_view comment = {});
    void fixed(std::string card);  // a card written as given
    void append(const std::vector<std::string>& cards);

    const std::vector<std::string>& cards() const { return cards_; }
    // Every card as 80 bytes, END, and spaces to a multiple of 2880.
    std::vector<uint8_t> bytes() const;

    // The shortest text that reads back as the same double, with an upper-case
    // exponent as FITS requires: 300.0, 0.5, 1E-05.
    static std::string realText(double value);
    // 'text' with apostrophes doubled, padded inside to at least 8 characters.
    static std::string quoted(std::string_view text);
    // A filter name as the FILTER card holds it: ASCII without apostrophes, at most 60 characters.
    static std::string asciiFilter(std::string_view text);
    static std::string valueCard(std::string_view keyword, std::string_view value, std::string_view comment = {});

private:
    std::vector<std::string> cards_;
};

}  // namespace tarvo
