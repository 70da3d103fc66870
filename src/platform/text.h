#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Unicode operations on UTF-8 text. Invalid sequences become U+FFFD.
std::string utf8Valid(std::string_view bytes);
std::string toNFC(std::string_view text);
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Names are equal when their NFC forms are equal ignoring case.
bool sameNameIgnoringCase(std::string_view a, std::string_view b);
// Diacritics folded away: "é" becomes "e", "ñ" becomes "n".
std::string foldingDiacritics(std::string_view text);
// Only the characters that are Unicode letters or numbers: "H-α 7" gives "Hα7".
std::string lettersAndDigits(std::string_view text);
// The texts with the separator between them.
std::string joined(const std::vector<std::string>& texts, std::string_view separator);
// The order a person expects in a file list: "frame 2" before "frame 10".
bool naturalLess(std::string_view a, std::string_view b);

// Base64 (RFC 4648) to bytes; nothing when a character lies outside the
// alphabet or the padding is misplaced.
std::optional<std::vector<uint8_t>> base64Decoded(std::string_view text);

// A new random UUID in its upper-case 36-character text form.
std::string newUUID();
// True when the text is a UUID in any letter case.
bool isUUID(std::string_view text);

}  // namespace tarvo
