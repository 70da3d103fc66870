/*
 * Renders user-facing messages whose Spanish wording doubles as the lookup key. A key is looked up
 * first in the entries of a living ScopedTranslations, then in the embedded table, and falls back
 * to itself; fill then puts the argument texts in place of the placeholders. Plain texts have
 * their percent signs doubled before they serve as keys, and the doubling is undone after the
 * lookup. The scoped entries are reached through one process-wide atomic pointer.
 */
#include "platform/localized_text.h"

#include "platform/numbers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <map>
#include <span>

namespace tarvo::resources {
std::span<const unsigned char> localizationTable();
}

namespace tarvo {

namespace {

std::string escapingPercent(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (const char c : text) {
        key += c;
        if (c == '%') key += '%';
    }
    return key;
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is not matched again: "%%%%"
    // becomes "%%". `from` must not be empty, since it would match at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

using Entries = std::map<std::string, std::string, std::less<>>;

// Null while no ScopedTranslations lives. It points into that object and owns nothing.
std::atomic<const Entries*> scopedEntries{nullptr};

// The table is built once from the embedded resource and only read afterwards.
const std::map<std::string, std::string, std::less<>>& table() {
    // Initialising a local static is thread-safe, so concurrent first callers wait for one build.
    // A parse error or a missing "strings" object throws from here, and the next call tries again.
    static const auto entries = [] {
        std::map<std::string, std::string, std::less<>> map;
        const auto bytes = resources::localizationTable();
        const auto json = nlohmann::json::parse(bytes.begin(), bytes.end());
        for (const auto& [key, value] : json.at("strings").items()) map.emplace(key, value.get<std::string>());
        return map;
    }();
    return entries;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string textOf(std::string_view text) { return std::string(text); }
std::string textOf(const LocalizedText& text) { return text.localized(); }
std::string textOf(double value) { return shortestText(value); }

LocalizedText LocalizedText::verbatim(std::string_view text) {
    LocalizedText result;
    result.key_ = escapingPercent(text);
    return result;
}

std::string LocalizedText::localized() const { return fill(translation(key_), arguments_); }
std::string LocalizedText::spanish() const { return fill(key_, arguments_); }

std::string LocalizedText::translation(std::string_view key) {
    // The acquire pairs with the release in the constructor's exchange, so a thread that sees the
    // pointer also sees the filled map.
    if (const auto* scoped = scopedEntries.load(std::memory_order_acquire)) {
        if (const auto found = scoped->find(key); found != scoped->end()) return found->second;
    }
    const auto& entries = table();
    const auto found = entries.find(key);
    return found == entries.end() ? std::string(key) : found->second;
}

// One pass from left to right; inserted arguments are not scanned again, so a "%@" inside one
// stays as it is. Numbered placeholders leave the sequential counter alone: "%2$@ de %@" with "a"
// and "b" gives "b de a".
std::string LocalizedText::fill(std::string_view format, std::span<const std::string> arguments) {
    std::string out;
    out.reserve(format.size());
    size_t sequential = 0;
    size_t i = 0;
    // "%", "@", "$" and digits are ASCII and never part of a longer UTF-8
    // sequence, so scanning bytes finds exactly the placeholders.
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            ++i;
            continue;
        }
        const char next = format[i + 1];
        if (next == '%') {
            out += '%';
            i += 2;
        } else if (next == '@') {
            // A placeholder without an argument inserts nothing, but still counts.
            if (sequential < arguments.size()) out += arguments[sequential];
            ++sequential;
            i += 2;
        } else if (isDigit(next)) {
            size_t j = i + 1;
            while (j < format.size() && isDigit(format[j])) ++j;
            if (j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
                // A number beyond 64 bits parses to nothing. The test for at least 1 comes before
                // the unsigned cast, so "%0$@" inserts nothing either.
                const auto n = parseInteger(format.substr(i + 1, j - i - 1));
                if (n && *n >= 1 && static_cast<uint64_t>(*n) <= arguments.size())
                    out += arguments[static_cast<size_t>(*n - 1)];
                i = j + 2;
            } else {
                // Only the percent sign is consumed; the digits follow as ordinary text, so "%5d"
                // comes out unchanged.
                out += '%';
                ++i;
            }
        } else {
            out += '%';
            ++i;
        }
    }
    return out;
}

ScopedTranslations::ScopedTranslations(std::map<std::string, std::string, std::less<>> entries)
    : entries_(std::move(entries)) {
    // entries_ is filled before its address is published here, and the object cannot be copied, so
    // the address stays good for its lifetime.
    [[maybe_unused]] const auto* previous = scopedEntries.exchange(&entries_, std::memory_order_acq_rel);
    assert(!previous);
}

// The body runs before members are destroyed, so the pointer is cleared before the map goes.
ScopedTranslations::~ScopedTranslations() { scopedEntries.store(nullptr, std::memory_order_release); }

std::string localizedKey(std::string_view text) {
    const auto key = escapingPercent(text);
    return replacingAll(LocalizedText::translation(key), "%%", "%");
}

std::string localizedFormat(std::string_view format) { return LocalizedText::translation(format); }

std::string displayName(const std::filesystem::path& path) {
    auto name = path.filename();
    // A path that ends in a slash has an empty filename: "/a/b/" takes "b" from its parent path.
    // The root still gives an empty name.
    if (name.empty()) name = path.parent_path().filename();
    return name.string();
}

std::string listedNames(const std::vector<std::string>& names) {
    constexpr size_t shown = 4;
    std::string text;
    for (size_t i = 0; i < std::min(shown, names.size()); ++i) text += (i > 0 ? ", " : "") + names[i];
    // The strict comparison keeps the unsigned subtraction from wrapping; seven names give "y 3
    // más", in the user's language.
    if (names.size() > shown) text += LocalizedText(" y %@ más", names.size() - shown).localized();
    return text;
}

}  // namespace tarvo
