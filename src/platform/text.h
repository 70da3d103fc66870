#pragma once

#include <string>
#include <string_view>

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
// The order a person expects in a file list: "frame 2" before "frame 10".
bool naturalLess(std::string_view a, std::string_view b);

// A new random UUID in its upper-case 36-character text form.
std::string newUUID();
// True when the text is a UUID in any letter case.
bool isUUID(std::string_view text);

}  // namespace tarvo
