#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Elements of a given name pulled out of an XML text by a flat forward search:
// no document tree, no validation, no namespaces. Start tags, quoted
// attributes, an optional end tag, and in attribute values the five predefined
// entities and numeric character references are understood. Elements are found
// at any depth; one nested in another of the same name ends the outer one, and
// comments and CDATA sections are not recognised. Malformed input yields fewer
// elements or attributes, never an error.
namespace tarvo::XMLScan {

struct Element {
    // Names as written; values with entities and character references resolved.
    std::map<std::string, std::string, std::less<>> attributes;
    // Between the start tag and the matching end tag, exactly as written;
    // empty for a self-closing element or when no end tag follows.
    std::string body;

    std::optional<std::string_view> attribute(std::string_view name) const {
        const auto found = attributes.find(name);
        if (found == attributes.end()) return std::nullopt;
        return found->second;
    }
};

// The elements called name, in the order of their start tags.
std::vector<Element> elements(std::string_view name, std::string_view text);
// The text with the predefined entities and character references resolved;
// anything else, a lone "&" included, stays as written.
std::string unescape(std::string_view text);

}  // namespace tarvo::XMLScan
