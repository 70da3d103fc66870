/*
 * Finds named elements in XML text by plain string search and decodes their attribute values.
 * elements() walks a shrinking view from one start tag to the next, hands the inside of each tag
 * to parseAttributes() and copies the body untouched. parseAttributes() passes each value through
 * unescape(), which copies text up to an ampersand and lets appendEntity() replace the reference.
 * Bodies therefore keep their references until a caller unescapes them.
 */
#include "image/codecs/xml_scan.h"

#include "platform/numbers.h"

#include <charconv>
#include <cstdint>

namespace tarvo::XMLScan {

namespace {

constexpr std::string_view whitespace = " \t\r\n";

// What may follow an element's name in its start tag.
bool endsName(char c) { return whitespace.find(c) != std::string_view::npos || c == '>' || c == '/'; }

// Writes one to four bytes by the size of code: 0xE9 becomes C3 A9. The range is not checked here;
// referencedScalar() has already refused surrogates and values above 0x10FFFF.
void appendUTF8(std::string& out, uint32_t code) {
    const auto byte = [&](uint32_t value) { out += static_cast<char>(value); };
    if (code < 0x80) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xC0 | code >> 6);
        byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        byte(0xE0 | code >> 12);
        byte(0x80 | (code >> 6 & 0x3F));
        byte(0x80 | (code & 0x3F));
    } else {
        byte(0xF0 | code >> 18);
        byte(0x80 | (code >> 12 & 0x3F));
        byte(0x80 | (code >> 6 & 0x3F));
        byte(0x80 | (code & 0x3F));
    }
}

// The scalar a numeric reference ("#65", "#x41") names, or nothing.
std::optional<uint32_t> referencedScalar(std::string_view entity) {
    if (entity.size() < 2 || entity[0] != '#') return std::nullopt;
    // Only a lower-case x selects hexadecimal; "#X41" is parsed as decimal and refused at the X.
    const bool hex = entity[1] == 'x';
    const std::string_view digits = entity.substr(hex ? 2 : 1);
    uint32_t code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // from_chars stops quietly at the first character that is not a digit, so the end is compared
    // too: "#65a" is refused. A number too large for 32 bits comes back as an error.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return code;
}

// Whether the entity was resolved into out.
bool appendEntity(std::string& out, std::string_view entity) {
    static constexpr std::pair<std::string_view, char> predefined[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [name, character] : predefined) {
        if (entity == name) {
            out += character;
            return true;
        }
    }
    const auto code = referencedScalar(entity);
    if (!code) return false;
    appendUTF8(out, *code);
    return true;
}

// name="value" pairs up to the first one that is not quoted.
std::map<std::string, std::string, std::less<>> parseAttributes(std::string_view tag) {
    std::map<std::string, std::string, std::less<>> attributes;
    for (;;) {
        const auto equals = tag.find('=');
        if (equals == std::string_view::npos) break;
        // The view starts just after the previous closing quote, so trimming removes the space
        // between attributes.
        const std::string name(trimmedWhitespace(tag.substr(0, equals)));
        tag.remove_prefix(equals + 1);
        const auto start = tag.find_first_not_of(whitespace);
        if (start == std::string_view::npos) break;
        tag.remove_prefix(start);
        const char quote = tag.front();
        if (quote != '"' && quote != '\'') break;
        // The search starts after the opening quote and looks for the same kind, so a value in
        // double quotes may contain apostrophes.
        const auto close = tag.find(quote, 1);
        if (close == std::string_view::npos) break;
        // A repeated attribute name overwrites the earlier value.
        attributes[name] = unescape(tag.substr(1, close - 1));
        tag.remove_prefix(close + 1);
    }
    return attributes;
}

}  // namespace

std::vector<Element> elements(std::string_view name, std::string_view text) {
    std::vector<Element> found;
    const std::string start = "<" + std::string(name);
    const std::string end = "</" + std::string(name) + ">";
    std::string_view rest = text;
    for (;;) {
        const auto at = rest.find(start);
        if (at == std::string_view::npos) break;
        // The match is consumed before the name is checked, so the search moves on even when the
        // element is rejected.
        rest.remove_prefix(at + start.size());
        if (rest.empty() || !endsName(rest.front())) continue;  // a longer name that begins with this one
        const auto close = rest.find('>');
        if (close == std::string_view::npos) break;
        std::string_view tag = rest.substr(0, close);
        const bool selfClosing = !tag.empty() && tag.back() == '/';
        // The slash is removed so that it is not taken for part of an attribute.
        if (selfClosing) tag.remove_suffix(1);
        Element element{.attributes = parseAttributes(tag), .body = {}};
        rest.remove_prefix(close + 1);
        if (!selfClosing) {
            // Without an end tag the view stays just behind the start tag, and elements inside the
            // unclosed one are still found.
            const auto bodyEnd = rest.find(end);
            if (bodyEnd != std::string_view::npos) {
                element.body = rest.substr(0, bodyEnd);
                // Skipping the whole body means a nested start tag of the same name is not
                // reported: "<a><a></a></a>" gives one element whose body is "<a>".
                rest.remove_prefix(bodyEnd + end.size());
            }
        }
        found.push_back(std::move(element));
    }
    return found;
}

std::string unescape(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const auto ampersand = text.find('&');
        // When no ampersand is left, its position is npos and substr takes all the remaining text,
        // so the tail is copied before the loop ends.
        out += text.substr(0, ampersand);
        if (ampersand == std::string_view::npos) break;
        text.remove_prefix(ampersand);
        const auto semicolon = text.find(';');
        if (semicolon == std::string_view::npos) {
            out += text;
            break;
        }
        const std::string_view entity = text.substr(1, semicolon - 1);
        // Replaced text is not scanned again: "&amp;lt;" becomes "&lt;", not "<". An unknown
        // reference is copied with its ampersand and semicolon.
        if (!appendEntity(out, entity)) out += text.substr(0, semicolon + 1);
        text.remove_prefix(semicolon + 1);
    }
    return out;
}

}  // namespace tarvo::XMLScan
