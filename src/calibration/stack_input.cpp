/*
 * Reads the headers of lights and darks and turns their free text into the values a run groups by:
 * frame type, exposure, filter and night. Type words from headers and file names go through one
 * word splitter, so both follow the same rules on case and punctuation. Reading a file resolves
 * its location, reads its header, refuses the wrong kind of frame and then demands an exposure.
 * Groups are keyed by exposure and filter, sessions by night and filter, and a session can overlay
 * its own flat settings on the shared ones.
 */
#include "calibration/stack_input.h"

#include "calibration/stack_calibration.h"
#include "image/camera_raw.h"
#include "platform/errors.h"
#include "platform/locale.h"
#include "platform/numbers.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <initializer_list>

namespace tarvo {

namespace {

namespace fs = std::filesystem;

// These spellings are matched exactly, capital F included, so lowercased words never reach
// darkFlat through this table; frameTypeDeclared tests for it by itself.
constexpr std::pair<FrameType, std::string_view> frameTypeNames[] = {
    {FrameType::light, "light"}, {FrameType::dark, "dark"},         {FrameType::flat, "flat"},
    {FrameType::bias, "bias"},   {FrameType::darkFlat, "darkFlat"},
};

// The bytes of the UTF-8 character that begins with this byte.
size_t characterBytes(unsigned char lead) {
    // A stray continuation byte (0x80 to 0xBF) counts as one byte, so a walk over malformed text
    // still moves forward.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// "Flats_Ha_003" gives "flats" and "ha"; "darkflat-2s" gives "darkflat" and "s".
std::vector<std::string> letterWords(std::string_view text) {
    const std::string lower = lowercased(text);
    std::vector<std::string> words;
    std::string word;
    // Letters of any script make words; digits, blanks and punctuation part
    // them, those beyond ASCII (a no-break space, a dash) as well.
    for (size_t i = 0; i < lower.size();) {
        const auto lead = static_cast<unsigned char>(lower[i]);
        // A character cut off by the end of the text is shortened to the bytes that are left.
        const size_t length = std::min(characterBytes(lead), lower.size() - i);
        // The text is already in lower case, so a to z covers the ASCII letters; longer characters
        // count when lettersAndDigits keeps something of them.
        const bool letter = lead < 0x80 ? lead >= 'a' && lead <= 'z'
                                        : !lettersAndDigits(std::string_view(lower).substr(i, length)).empty();
        if (letter) {
            word.append(lower, i, length);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value; clearing it makes sure the next word
            // starts empty.
            word.clear();
        }
        i += length;
    }
    // The last word has no separator after it to close it.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Whitespace of Unicode's space-separator class, and the tab.
bool isSpaceSeparator(char32_t c) {
    return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string trimmingSpaces(std::string_view text) {
    const auto decodeAt = [&](size_t i, size_t& length) -> char32_t {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            length = 1;
            return b;
        }
        length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        // A truncated character becomes U+FFFD, which is no space, so trimming stops there and
        // keeps its bytes.
        if (i + length > text.size()) {
            length = 1;
            return 0xFFFD;
        }
        // The mask keeps the payload bits of the lead byte: five for two bytes, four for three,
        // three for four. For 0xC2 0xA0 that is 2, then 2 << 6 | 0x20 = 0xA0, a no-break space.
        char32_t c = b & (0x3F >> (length - 1));
        for (size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        return c;
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t length = 1;
        if (!isSpaceSeparator(decodeAt(start, length))) break;
        start += length;
    }
    // The scan runs forward because a character's length is known from its first byte. The end
    // moves past each character that is no space, so inner blanks stay, trailing ones drop and a
    // text of blanks gives an empty string.
    size_t end = start;
    for (size_t i = start; i < text.size();) {
        size_t length = 1;
        const bool space = isSpaceSeparator(decodeAt(i, length));
        i += length;
        if (!space) end = i;
    }
    return std::string(text.substr(start, end - start));
}

// Digits of exactly `count` characters at text[at...].
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        // Signs and blanks are refused too, so a field has to be digits from end to end.
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// One of the five accepted forms of a FITS date, cut to its own length, in UTC.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parseDate(std::string_view text) {
    using namespace std::chrono;
    struct Form {
        size_t length;
        int fraction;  // digits after the seconds
        bool seconds;
        bool time;
    };
    // Longest first, so the most precise form that fits wins. "2024-03-05T21:30:00.5" has 21
    // characters: too short for the first two, it is cut to 19 and loses its fraction.
    constexpr Form forms[] = {
        {26, 6, true, true}, {23, 3, true, true}, {19, 0, true, true}, {16, 0, false, true}, {10, 0, false, false}};
    for (const auto& form : forms) {
        const std::string_view cut = text.substr(0, std::min(text.size(), form.length));
        if (cut.size() != form.length) continue;
        const auto year = digits(cut, 0, 4);
        const auto month = digits(cut, 5, 2);
        const auto day = digits(cut, 8, 2);
        if (!year || !month || !day || cut[4] != '-' || cut[7] != '-') continue;
        int hour = 0, minute = 0, second = 0, micro = 0;
        if (form.time) {
            const auto h = digits(cut, 11, 2);
            const auto m = digits(cut, 14, 2);
            if (cut[10] != 'T' || cut[13] != ':' || !h || !m) continue;
            hour = *h;
            minute = *m;
            if (form.seconds) {
                const auto s = digits(cut, 17, 2);
                if (cut[16] != ':' || !s) continue;
                second = *s;
            }
            if (form.fraction > 0) {
                const auto f = digits(cut, 20, static_cast<size_t>(form.fraction));
                if (cut[19] != '.' || !f) continue;
                // Three digits are milliseconds: .250 becomes 250,000 microseconds.
                micro = form.fraction == 6 ? *f : *f * 1000;
            }
        }
        const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
        // A failed check moves on to the shorter forms rather than giving up:
        // "2016-12-31T23:59:60" fails with its seconds and is then read as 23:59. A date such as
        // 30 February fails in every form.
        if (!date.ok() || hour > 23 || minute > 59 || second > 59) continue;
        return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micro);
    }
    return std::nullopt;
}

}  // namespace

fs::path fileLocation(const fs::path& path) {
    std::error_code error;
    // canonical needs the file to exist. For a missing one weakly_canonical resolves the part of
    // the path that does, and if that fails too the path is tidied as text, without following
    // links.
    auto resolved = fs::canonical(path, error);
    if (error) resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

std::string_view rawValue(FrameType type) {
    for (const auto& [t, name] : frameTypeNames)
        if (t == type) return name;
    return {};
}

std::optional<FrameType> frameTypeFromRawValue(std::string_view text) {
    for (const auto& [type, name] : frameTypeNames)
        if (name == text) return type;
    return std::nullopt;
}

std::optional<FrameType> frameTypeDeclared(std::string_view text) {
    const auto words = letterWords(text);
    const auto has = [&](std::string_view w) { return std::ranges::find(words, w) != words.end(); };
    // Tested before the first word is looked at, or "Flat Dark" would come out as a plain flat.
    if (has("darkflat") || (has("dark") && has("flat"))) return FrameType::darkFlat;
    // "Master Dark" skips to "dark". A text with nothing but these two words declares no type.
    const auto first = std::ranges::find_if(words, [](const std::string& w) { return w != "master" && w != "frame"; });
    if (first == words.end()) return std::nullopt;
    const std::string& word = *first;
    if (word == "offset" || word == "zero") return FrameType::bias;
    if (const auto type = frameTypeFromRawValue(word)) return type;
    // Plurals are tried after the exact names, so "bias" has already matched and is not cut to
    // "bia"; "lights" becomes "light".
    if (word.size() > 1 && word.back() == 's')
        return frameTypeFromRawValue(std::string_view(word).substr(0, word.size() - 1));
    return std::nullopt;
}

std::optional<FrameType> frameTypeNamed(std::string_view fileName) {
    const auto stem = std::filesystem::path(fileName).stem().string();
    const auto words = letterWords(stem);
    const auto has = [&](std::initializer_list<std::string_view> any) {
        return std::ranges::any_of(words, [&](const std::string& w) { return std::ranges::find(any, w) != any.end(); });
    };
    // A light's word vetoes the rest, so a name such as "light_flat_01" tells nothing.
    if (has({"light", "lights"})) return std::nullopt;
    if (has({"darkflat", "darkflats", "flatdark", "flatdarks"})) return FrameType::darkFlat;
    std::vector<FrameType> named;
    if (has({"bias", "biases", "offset", "offsets"})) named.push_back(FrameType::bias);
    if (has({"dark", "darks"})) named.push_back(FrameType::dark);
    if (has({"flat", "flats"})) named.push_back(FrameType::flat);
    // The types are pushed in a fixed order, so dark before flat is the one pair to test,
    // whichever comes first in the name. "flat_dark_2s" is a dark-flat, while "bias_dark_01" stays
    // ambiguous and gives nothing.
    if (named.size() == 2 && named[0] == FrameType::dark && named[1] == FrameType::flat) return FrameType::darkFlat;
    if (named.size() != 1) return std::nullopt;
    return named.front();
}

bool namedAsMaster(std::string_view fileName) {
    const auto words = letterWords(std::filesystem::path(fileName).stem().string());
    return std::ranges::any_of(words, [](const std::string& w) { return w == "master" || w == "stacked"; });
}

std::string_view rawValue(StackCalibrationRole role) {
    switch (role) {
        case StackCalibrationRole::dark:
            return "dark";
        case StackCalibrationRole::bias:
            return "bias";
        case StackCalibrationRole::flat:
            return "flat";
        case StackCalibrationRole::darkFlat:
            return "dark-flat";
    }
    return {};
}

void StackCalibrationRoles::validate(StackCalibrationRole role, const FITS& header, std::string_view name) {
    const auto accepts = [role](FrameType type) {
        switch (role) {
            case StackCalibrationRole::dark:
                return type == FrameType::dark;
            case StackCalibrationRole::bias:
                return type == FrameType::bias;
            case StackCalibrationRole::flat:
                return type == FrameType::flat;
            case StackCalibrationRole::darkFlat:
                // A plain dark may serve as a dark-flat, but the dark role does not take a
                // dark-flat.
                return type == FrameType::dark || type == FrameType::darkFlat;
        }
        return false;
    };
    const auto declared = FrameHeader::declaredFrameTypes(header);
    // A header that declares no known type passes, since all_of holds for an empty list. When
    // IMAGETYP and FRAME both declare one, the role has to accept both.
    if (header.value("HDRGRID") || !std::ranges::all_of(declared, accepts))
        throw HDRError("%@ no corresponde a un máster %@. Revisa el tipo de toma en la cabecera FITS.", name,
                       localizedKey(rawValue(role)));
}

std::optional<double> FrameHeader::groupingExposure(const FITS& header) {
    const auto exposure = header.exposure();
    if (!exposure) return std::nullopt;
    // Group keys compare seconds exactly, so exposures written with different precision must meet
    // here: 0.3333333 and 0.33333334 both become 0.333333. The check for zero comes after
    // rounding, so 0.0000004 counts as no exposure.
    const double rounded = std::round(*exposure * 1'000'000) / 1'000'000;
    if (!std::isfinite(rounded) || rounded <= 0) return std::nullopt;
    return rounded;
}

std::vector<FrameType> FrameHeader::declaredFrameTypes(const FITS& header) {
    std::vector<FrameType> types;
    for (const auto key : {"IMAGETYP", "FRAME"})
        if (const auto* text = header.value(key))
            if (const auto type = frameTypeDeclared(*text)) types.push_back(*type);
    return types;
}

std::string FrameHeader::declaredFilter(const FITS& header) {
    const auto* filter = header.value("FILTER");
    return filter ? trimmingSpaces(*filter) : std::string();
}

bool FrameHeader::isDeclaredMaster(const FITS& header) {
    if (header.keywords.empty()) return false;
    // A count of 1 describes a single frame and does not settle the matter; the later tests still
    // run.
    if (stackedFrames(header).value_or(0) > 1) return true;
    if (header.value("HDRGRID")) return true;
    for (const auto key : {"IMAGETYP", "FRAME"})
        if (const auto* text = header.value(key)) {
            const auto words = letterWords(*text);
            if (std::ranges::find(words, "master") != words.end()) return true;
        }
    return false;
}

// A missing, unreadable or non-positive NCOMBINE falls through to STACKCNT, so a result, when
// there is one, is at least 1.
std::optional<int64_t> FrameHeader::stackedFrames(const FITS& header) {
    // Programs count the frames of a stack in one keyword or the other.
    for (const auto key : {"NCOMBINE", "STACKCNT"})
        if (const auto* frames = header.value(key); frames && !frames->empty())
            if (const auto count = parseInteger(*frames); count && *count > 0) return count;
    return std::nullopt;
}

StackLight StackLight::read(const fs::path& path) {
    StackLight light{fileLocation(path), {}};
    light.header = FITS::readHeader(light.url);
    const std::string name = light.name();
    const auto declared = FrameHeader::declaredFrameTypes(light.header);
    // A light that declares no type is accepted; one contrary declaration in either keyword is
    // enough to refuse it.
    if (std::ranges::any_of(declared, [](FrameType t) { return t != FrameType::light; }) ||
        light.header.value("HDRGRID") || FrameHeader::stackedFrames(light.header).value_or(0) > 1)
        throw HDRError("%@ es un máster o una toma de calibración. Selecciona solo lights individuales.", name);
    // An exposure that is zero or rounds to zero lands here as well. Files made from a camera's
    // raw get a message that doesn't ask for FITS keywords.
    if (!light.seconds()) {
        if (CameraRaw::madeFromCamera(light.header))
            throw HDRError("%@ no registra el tiempo de exposición: sin él no se puede agrupar.", name);
        throw HDRError("%@ necesita EXPTIME o EXPOSURE para agruparlo.", name);
    }
    return light;
}

std::string StackLight::night() const { return StackAcquisitionSession::nightOf(header); }

// The filter is trimmed before it enters the key, so lights whose filters differ in outer blanks
// or case share a session.
std::string StackLight::session() const { return StackAcquisitionSession::key(night(), declaredFilter()); }

StackDark StackDark::read(const fs::path& path) {
    const auto url = fileLocation(path);
    const std::string name = url.filename().string();
    const FITS header = FITS::readHeader(url);
    // The type is checked before the exposure, so a flat without EXPTIME is reported as the wrong
    // kind of frame.
    StackCalibrationRoles::validate(StackCalibrationRole::dark, header, name);
    const auto seconds = FrameHeader::groupingExposure(header);
    if (!seconds) {
        if (CameraRaw::madeFromCamera(header))
            throw HDRError("%@ no registra el tiempo de exposición. Asígnalo manualmente en su grupo.", name);
        throw HDRError("%@ no tiene EXPTIME ni EXPOSURE. Asígnalo manualmente en su grupo.", name);
    }
    // The bias flag keeps its default here: a dark counts as holding the bias until other code
    // says otherwise.
    return {url, *seconds};
}

size_t StackGroupKeyHash::operator()(const StackGroupKey& key) const {
    const double seconds = key.seconds == 0 ? 0.0 : key.seconds;  // both zeros hash alike
    return std::hash<double>()(seconds) * 31 + std::hash<std::string>()(key.filter);
}

// Lights of "Ha" and "HA" at one exposure get the same identity, while the group keeps the
// spelling for its label.
StackGroupKey StackGroup::id() const { return {seconds, lowercased(filter)}; }

std::string StackGroup::label(double seconds) { return LocalizedText("%@ s", localeNumber(seconds, 6)).localized(); }

std::string StackGroup::label() const {
    return filter.empty() ? label(seconds) : LocalizedText("%@ · %@", label(seconds), filter).localized();
}

// These texts double as the keys that flatCorrectionFromRawValue matches exactly, so changing one
// changes what it accepts.
std::string_view rawValue(FlatCorrection correction) {
    switch (correction) {
        case FlatCorrection::calibrated:
            return "Ya calibrado";
        case FlatCorrection::bias:
            return "Restar el bias";
        case FlatCorrection::darkFlat:
            return "Restar un dark-flat";
    }
    return {};
}

std::optional<FlatCorrection> flatCorrectionFromRawValue(std::string_view text) {
    // A new correction has to be added to this list too, or its text will not be read back.
    for (const auto c : {FlatCorrection::calibrated, FlatCorrection::bias, FlatCorrection::darkFlat})
        if (rawValue(c) == text) return c;
    return std::nullopt;
}

std::string StackAcquisitionSession::nightOf(const FITS& header) {
    const std::string* text = header.value("DATE-OBS");
    // DATE-LOC stands in for a missing DATE-OBS, not for an unreadable one, which gives an empty
    // night.
    if (!text) text = header.value("DATE-LOC");
    if (!text) return {};
    const auto instant = parseDate(trimmedWhitespace(*text));
    if (!instant) return {};
    using namespace std::chrono;
    // Going back twelve hours puts both sides of midnight in one night: 2024-03-05T22:00 becomes
    // 10:00 and 2024-03-06T03:00 becomes 15:00, both on 5 March. A new night begins at 12:00 UTC.
    const auto shifted = *instant - hours(12);
    // floor goes to the earlier day for instants before 1970 as well, where a plain cast would
    // round towards zero.
    const year_month_day date{floor<days>(shifted)};
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buffer;
}

std::string StackAcquisitionSession::key(std::string_view night, std::string_view filter) {
    // The filter is put in lower case but not trimmed, so callers pass it trimmed, as
    // StackLight::session does.
    return std::string(night) + "|" + lowercased(filter);
}

std::string StackAcquisitionSession::filterKey() const { return lowercased(trimmingSpaces(filter)); }

std::string StackAcquisitionSession::nightLabel(std::string_view night) {
    std::vector<std::string_view> pieces;
    // The bound includes the end, so an empty night or a trailing dash makes one last pass with an
    // empty piece, which is dropped.
    for (size_t start = 0; start <= night.size();) {
        const size_t dash = night.find('-', start);
        const auto piece = night.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // "2024-03-05" splits into three pieces, shown as 05/03/2024; an empty night has none and is
    // labelled as undated.
    if (pieces.size() != 3) return LocalizedText("Sin fecha").localized();
    return LocalizedText("Noche del %@/%@/%@", pieces[2], pieces[1], pieces[0]).localized();
}

std::string StackAcquisitionSession::label() const {
    const auto base = nightLabel(night);
    return filter.empty() ? base : LocalizedText("%@ · %@", base, filter).localized();
}

StackCalibration StackAcquisitionSession::calibration(const StackCalibration& shared) const {
    StackCalibration copy = shared;
    // The flat fields are copied even when unset: a session without a flat gets none, rather than
    // falling back on the shared one.
    copy.flat = flat;
    copy.flatFrames = flatFrames;
    copy.flatCorrection = flatCorrection;
    copy.darkFlat = darkFlat;
    copy.darkFlatFrames = darkFlatFrames;
    // With no sessions left usesSessionFlats is false, so the copy's own flat is the one that
    // counts.
    copy.sessions.clear();
    return copy;
}

}  // namespace tarvo
