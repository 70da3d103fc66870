#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

class LocalizedText;

// The text form of a value inserted into a message: texts as they are,
// integers in plain decimal, doubles as their shortest exact text ("300.0").
std::string textOf(std::string_view text);
std::string textOf(const LocalizedText& text);  // its rendering in the user's language
std::string textOf(double value);
inline std::string textOf(const std::string& text) { return text; }
inline std::string textOf(const char* text) { return text; }
inline std::string textOf(char c) { return std::string(1, c); }
inline std::string textOf(float value) { return textOf(static_cast<double>(value)); }
template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
std::string textOf(T value) {
    return std::to_string(value);
}

// A user-facing text: its Spanish wording as the key of the localisation table
// ("%%" for a literal percent sign, "%@" for each inserted value) and the
// inserted values, already turned into text.
class LocalizedText {
public:
    LocalizedText() = default;

    // `key` is written as a key already: "El FITS %@ está incompleto.".
    template <class... Args>
    explicit LocalizedText(std::string_view key, const Args&... args) : key_(key), arguments_{textOf(args)...} {}

    // A plain text whose percent signs are literal.
    static LocalizedText verbatim(std::string_view text);

    const std::string& key() const { return key_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // In the user's language, through the localisation table.
    std::string localized() const;
    // The Spanish wording filled in without lookup: for logs and comparisons.
    std::string spanish() const;

    // The table's entry for a key, or the key itself.
    static std::string translation(std::string_view key);
    // Fills "%@", "%n$@" and "%%" of a format with argument texts.
    static std::string fill(std::string_view format, std::span<const std::string> arguments);

    friend bool operator==(const LocalizedText&, const LocalizedText&) = default;

private:
    std::string key_;
    std::vector<std::string> arguments_;
};

// Entries that stand before the table's while the object lives, so that a
// check can see which texts are looked up. One at a time; the entries must
// not change while texts are rendered.
class ScopedTranslations {
public:
    explicit ScopedTranslations(std::map<std::string, std::string, std::less<>> entries);
    ~ScopedTranslations();
    ScopedTranslations(const ScopedTranslations&) = delete;
    ScopedTranslations& operator=(const ScopedTranslations&) = delete;

private:
    std::map<std::string, std::string, std::less<>> entries_;
};

// The translation of a text that is no format (display names, single words).
std::string localizedKey(std::string_view text);
// The translation of a printf-style format, returned unchanged otherwise.
std::string localizedFormat(std::string_view format);

// The last component of a path, as shown in messages.
std::string displayName(const std::filesystem::path& path);

// The first four names, and how many more: "a.fits, b.fits, c.fits, d.fits y 3 más".
std::string listedNames(const std::vector<std::string>& names);

}  // namespace tarvo
