/*
 * Turns the settings and master paths of a project into JSON text and back, and keeps the link
 * between a project and its master files. Reading runs in stages: the file is loaded up to a size
 * limit, decoded checks syntax, keys and value types, and read then checks the version, the ranges
 * and the paths. Code that calls decoded directly therefore gets values whose ranges are
 * unchecked. Bad content is reported as HDRError, with the dotted key or the text position where
 * one is known. Size and modification time reveal changed masters, and missing ones can be looked
 * up by name in another folder.
 */
#include "hdr/hdr_project.h"

#include "image/fits.h"
#include "image/temporary_ownership.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/localized_text.h"
#include "platform/text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>

namespace tarvo {

namespace {

using JSON = nlohmann::json;

HDRError damaged(const std::string& file, const LocalizedText& detail) {
    return HDRError("El archivo de proyecto %@ está dañado: %@.", file, detail);
}

// The members of one object of the project file `file`, read with their
// types checked strictly: a number is no Boolean, an absent key is not false.
class Fields {
public:
    // Holds references to the JSON value and the file name, so both must outlive this object and
    // the nested Fields made from it. The path is used only in messages.
    Fields(const JSON& json, const std::string& file, std::string path)
        : json_(json), file_(file), path_(std::move(path)) {
        if (!json_.is_object()) throw damaged(LocalizedText("%@ no es un objeto", where()));
    }

    double number(const char* key) const { return number(required(key), key); }
    // An absent key gives an empty optional, but a key that is present must have the right type.
    // An explicit null is therefore an error and not another way to leave the value out.
    std::optional<double> optionalNumber(const char* key) const {
        const auto* value = optional(key);
        return value ? std::optional(number(*value, key)) : std::nullopt;
    }
    int64_t integer(const char* key) const {
        const auto& value = required(key);
        // This goes by how the number is written: 3 is accepted, while 3.0 is stored as floating
        // point and rejected.
        if (!value.is_number_integer()) throw damaged(LocalizedText("%@ no es un entero", where(key)));
        // A whole number past the signed range would wrap into another value.
        if (value.is_number_unsigned() && value.get<uint64_t>() > std::numeric_limits<int64_t>::max())
            throw damaged(LocalizedText("%@ no cabe en un entero", where(key)));
        return value.get<int64_t>();
    }
    bool boolean(const char* key) const { return boolean(required(key), key); }
    std::optional<bool> optionalBoolean(const char* key) const {
        const auto* value = optional(key);
        return value ? std::optional(boolean(*value, key)) : std::nullopt;
    }
    std::string text(const char* key) const { return text(required(key), key); }
    std::optional<std::string> optionalText(const char* key) const {
        const auto* value = optional(key);
        return value ? std::optional(text(*value, key)) : std::nullopt;
    }
    std::vector<std::string> texts(const char* key) const {
        const auto& value = required(key);
        if (!value.is_array()) throw damaged(LocalizedText("%@ no es una lista", where(key)));
        std::vector<std::string> out;
        for (const auto& item : value) out.push_back(text(item, key));
        return out;
    }
    Fields object(const char* key) const { return Fields(required(key), file_, name(key)); }
    std::vector<Fields> optionalObjects(const char* key) const {
        const auto* value = optional(key);
        if (!value) return {};
        if (!value->is_array()) throw damaged(LocalizedText("%@ no es una lista", where(key)));
        std::vector<Fields> out;
        // The items share the name of their list, without an index, so an error in any of them
        // reads like «masters.bytes».
        for (const auto& item : *value) out.emplace_back(item, file_, name(key));
        return out;
    }
    std::optional<Fields> optionalObject(const char* key) const {
        const auto* value = optional(key);
        return value ? std::optional(Fields(*value, file_, name(key))) : std::nullopt;
    }

private:
    HDRError damaged(const LocalizedText& detail) const { return tarvo::damaged(file_, detail); }
    // Builds the dotted path for messages, such as reference.feather. At the root, whose path is
    // empty, the key stands alone.
    std::string name(const char* key) const { return path_.empty() ? std::string(key) : path_ + "." + key; }
    std::string where(const char* key = nullptr) const {
        const std::string named = key ? name(key) : path_;
        return named.empty() ? LocalizedText("«raíz»").localized() : LocalizedText("«%@»", named).localized();
    }
    const JSON* optional(const char* key) const {
        const auto found = json_.find(key);
        return found == json_.end() ? nullptr : &*found;
    }
    const JSON& required(const char* key) const {
        const auto* value = optional(key);
        if (!value) throw damaged(LocalizedText("falta %@", where(key)));
        return *value;
    }
    double number(const JSON& value, const char* key) const {
        if (!value.is_number()) throw damaged(LocalizedText("%@ no es un número", where(key)));
        return value.get<double>();
    }
    bool boolean(const JSON& value, const char* key) const {
        if (!value.is_boolean()) throw damaged(LocalizedText("%@ no es un valor lógico", where(key)));
        return value.get<bool>();
    }
    std::string text(const JSON& value, const char* key) const {
        if (!value.is_string()) throw damaged(LocalizedText("%@ no es un texto", where(key)));
        return value.get<std::string>();
    }

    const JSON& json_;
    const std::string& file_;
    std::string path_;
};

// Reads a text as JSON to find where, if anywhere, it stops being JSON: a
// syntax error, a text that ends too soon or a number beyond any type.
class SyntaxCheck final : public nlohmann::json_sax<JSON> {
public:
    // The byte at which the reading failed: the first of a number too
    // large for any type, which is read whole before it fails, else the
    // byte that broke the syntax, or the text's size when it ends too soon.
    std::optional<size_t> failedAt;

    // The handlers accept each value and store nothing, so reading goes on until the first error
    // and builds no second tree.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t read, const std::string& token, const nlohmann::detail::exception& error) override {
        constexpr int numberOverflow = 406;
        // read counts the bytes consumed so far, and stepping back by the length gives the start
        // of the fault. An oversized number of 5 characters with 20 bytes read begins at byte 15,
        // while a syntax error there is byte 19. The check below keeps the unsigned subtraction
        // from wrapping. Returning false ends the parse.
        const size_t length = error.id == numberOverflow ? token.size() : 1;
        failedAt = read >= length ? read - length : 0;
        return false;
    }
};

// Where the reading failed, as a line and a column counted from 1.
LocalizedText placeOf(std::string_view text, size_t failedAt) {
    const size_t at = std::min(failedAt, text.size());
    int64_t line = 1, column = 1;
    for (size_t k = 0; k < at; ++k) {
        if (text[k] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
            ++column;  // a character, not a continuation byte of one
        }
    }
    // A fault at the very end means that there is no wrong character to point at, so the message
    // says that the text stops too soon.
    return at == text.size()
               ? LocalizedText("el texto se acaba antes de tiempo, en la línea %@, columna %@", line, column)
               : LocalizedText("no es JSON válido en la línea %@, columna %@", line, column);
}

JSON encoded(const FusionOptions& o) {
    JSON json = {{"threshold", o.threshold}, {"feather", o.feather}};
    // An option that is not set is left out instead of being written with a default, so reading it
    // back gives an empty optional again.
    if (o.preserveLong) json["preserveLong"] = *o.preserveLong;
    if (o.shortPreference) json["shortPreference"] = *o.shortPreference;
    if (o.coreCompression) json["coreCompression"] = *o.coreCompression;
    return json;
}

// Threshold and feather are required, the rest may be absent. Only presence and type are checked
// here, and acceptable tests the ranges later.
FusionOptions fusionOptions(const Fields& f) {
    return {.threshold = f.number("threshold"),
            .feather = f.number("feather"),
            .preserveLong = f.optionalBoolean("preserveLong"),
            .shortPreference = f.optionalNumber("shortPreference"),
            .coreCompression = f.optionalNumber("coreCompression")};
}

JSON encoded(const HDRDisplayTone& t) {
    JSON json = {
        {"coreBrightness", t.coreBrightness}, {"transitionSoftness", t.transitionSoftness}, {"midtones", t.midtones}};
    if (t.protectHighlights) json["protectHighlights"] = *t.protectHighlights;
    if (t.unlinkedChannels) json["unlinkedChannels"] = *t.unlinkedChannels;
    return json;
}

HDRDisplayTone displayTone(const Fields& f) {
    return {.coreBrightness = f.number("coreBrightness"),
            .transitionSoftness = f.number("transitionSoftness"),
            .midtones = f.number("midtones"),
            .protectHighlights = f.optionalBoolean("protectHighlights"),
            .unlinkedChannels = f.optionalBoolean("unlinkedChannels")};
}

JSON encoded(const PixelPoint& p) { return {{"x", p.x}, {"y", p.y}}; }
// Accepts whole numbers of either sign. Whether the point lies inside an image cannot be judged
// here, as no image size is at hand.
PixelPoint point(const Fields& f) { return {f.integer("x"), f.integer("y")}; }

// Inclusive at both ends; a value that is not a number is never within.
bool within(double value, double low, double high) { return value >= low && value <= high; }

// An absent preference passes. The compression is tested through compressionAmount() and not
// through the optional field.
bool acceptable(const FusionOptions& o) {
    return within(o.threshold, 15, 100) && within(o.feather, 0, FusionOptions::maximumFeather) &&
           (!o.shortPreference || within(*o.shortPreference, 0, 100)) && within(o.compressionAmount(), 0, 100);
}

}  // namespace

std::string HDRProject::json() const {
    JSON json = {{"formatVersion", formatVersion},
                 {"longPath", longPath},
                 {"shortPath", shortPath},
                 {"intermediates", intermediates},
                 {"options", encoded(options)},
                 {"tone", encoded(tone)},
                 {"stretch", stretch},
                 {"viewport", viewport},
                 {"mode", mode},
                 {"compare", compare}};
    // Optional parts are written only when they are set. decoded treats the missing keys as unset,
    // and a missing list of masters as an empty one.
    if (reference) json["reference"] = encoded(*reference);
    if (focus) json["focus"] = encoded(*focus);
    if (inspected) json["inspected"] = encoded(*inspected);
    if (look) json["look"] = std::string(rawValue(*look));
    if (!masters.empty()) {
        json["masters"] = JSON::array();
        for (const auto& master : masters)
            json["masters"].push_back({{"bytes", master.bytes}, {"modified", master.modified}});
    }
    // Objects keep their keys sorted; numbers are written in the C locale's notation whatever the user's.
    // JSON holds only Unicode text: a path whose bytes are not UTF-8 cannot be written down, and a
    // project that names another file than the master is worse than none.
    try {
        return json.dump(2) + "\n";
    } catch (const JSON::type_error&) {
        throw HDRError("El proyecto contiene rutas de másteres inválidas.");
    }
}

HDRProject HDRProject::decoded(std::string_view text, const std::string& file) {
    // Reading without exceptions, the library can only hand back a value
    // marked discarded; where the text stops being JSON is found apart.
    const JSON json = JSON::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        // The text is read a second time only after a failure, so a valid project does not pay for
        // locating errors.
        SyntaxCheck check;
        JSON::sax_parse(text, &check);
        throw damaged(file, check.failedAt ? placeOf(text, *check.failedAt) : LocalizedText("no es JSON válido"));
    }
    // f refers to the local json, which ends with this function. The project is therefore filled
    // with values of its own and keeps no Fields.
    const Fields f(json, file, "");
    HDRProject project;
    project.formatVersion = f.integer("formatVersion");
    project.longPath = f.text("longPath");
    project.shortPath = f.text("shortPath");
    project.intermediates = f.texts("intermediates");
    project.options = fusionOptions(f.object("options"));
    if (const auto reference = f.optionalObject("reference")) project.reference = fusionOptions(*reference);
    project.tone = displayTone(f.object("tone"));
    project.stretch = f.number("stretch");
    project.viewport = f.integer("viewport");
    project.mode = f.text("mode");
    project.compare = f.boolean("compare");
    if (const auto focus = f.optionalObject("focus")) project.focus = point(*focus);
    if (const auto inspected = f.optionalObject("inspected")) project.inspected = point(*inspected);
    for (const auto& master : f.optionalObjects("masters"))
        project.masters.push_back({.bytes = master.integer("bytes"), .modified = master.integer("modified")});
    // An absent look is fine, but an unknown one is an error, so a project never opens with its
    // stored look silently dropped.
    if (const auto look = f.optionalText("look")) {
        project.look = hdrPreviewLook(*look);
        if (!project.look) throw damaged(file, LocalizedText("«look» no es un aspecto conocido"));
    }
    return project;
}

void HDRProject::save(const std::filesystem::path& path) const {
    // The text is complete before the writer is created, so a path that cannot be encoded throws
    // before any output begins.
    const std::string text = json();
    FITSFileWriter writer(path);
    writer.append(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    writer.commit();
}

HDRProject HDRProject::read(const std::filesystem::path& path) {
    const FileDescriptor fd = openFile(path, O_RDONLY);
    std::string bytes;
    std::vector<uint8_t> chunk(65'536);
    // Read one byte past the limit at most: enough to tell that a file is too large.
    while (static_cast<int64_t>(bytes.size()) <= maximumBytes) {
        const int64_t got = readSome(fd.get(), chunk, path);
        // A read of zero bytes is the end of the file. A short read is not, so the loop goes on
        // after one.
        if (got == 0) break;
        bytes.append(reinterpret_cast<const char*>(chunk.data()), static_cast<size_t>(got));
    }
    if (static_cast<int64_t>(bytes.size()) > maximumBytes)
        throw HDRError("El archivo de proyecto es demasiado grande.");

    HDRProject project = decoded(bytes, displayName(path));
    // The version is compared before the ranges, so another version is reported as such and not as
    // a set of bad settings.
    if (project.formatVersion != 1) throw HDRError("Versión de proyecto incompatible.");
    const auto& t = project.tone;
    // The reference options must meet the same limits as the current ones. The limits are
    // inclusive, and the mode has to be one that previewMode knows.
    const bool settings = acceptable(project.options) && (!project.reference || acceptable(*project.reference)) &&
                          within(t.coreBrightness, 15, 100) && within(t.transitionSoftness, 0, 100) &&
                          within(t.midtones, -80, 80) && within(project.stretch, -0.6, 5.5) && project.viewport >= 0 &&
                          project.viewport <= 2 && previewMode(project.mode).has_value();
    if (!settings) throw HDRError("El proyecto contiene ajustes incompatibles.");
    const auto sources = project.sourceURLs();
    // A relative path would depend on the working directory of whoever opens the project, so each
    // source has to start at the root.
    const bool paths = std::ranges::all_of(sources, isFITS) &&
                       std::ranges::all_of(sources, [](const auto& p) { return p.string().starts_with('/'); });
    if (!paths) throw HDRError("El proyecto contiene rutas de másteres inválidas.");
    return project;
}

std::vector<std::filesystem::path> HDRProject::sourceURLs() const {
    // The order is long, short, then the intermediates. Callers that pair sources with other lists
    // by index depend on it.
    std::vector<std::filesystem::path> urls{longPath, shortPath};
    urls.insert(urls.end(), intermediates.begin(), intermediates.end());
    return urls;
}

bool HDRProject::isFITS(const std::filesystem::path& path) { return FITS::isImageFile(path); }

bool HDRProject::isReadableFITS(const std::filesystem::path& path) {
    // The name and permission tests come first. canonical then follows symbolic links and fails
    // for a missing target, and the last test turns away directories and devices.
    if (!isFITS(path) || ::access(path.c_str(), R_OK) != 0) return false;
    std::error_code error;
    const auto resolved = std::filesystem::canonical(path, error);
    return !error && std::filesystem::is_regular_file(resolved, error) && !error;
}

std::optional<HDRProject::MasterRecord> HDRProject::MasterRecord::of(const std::filesystem::path& path) {
    struct stat status {};
    // A file that cannot be examined gives no record, which changedSources counts as a difference.
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    // The time is kept as whole nanoseconds, so 1.5 seconds is 1,500,000,000. Two writes within
    // the same second can thus still be told apart if the file system stores times that finely.
    return MasterRecord{.bytes = static_cast<int64_t>(status.st_size),
                        .modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                                    static_cast<int64_t>(status.st_mtim.tv_nsec)};
}

std::vector<std::filesystem::path> HDRProject::changedSources(const std::vector<std::filesystem::path>& sources) const {
    std::vector<std::filesystem::path> changed;
    // Records and sources are paired by index, so lists of different lengths cannot be compared. A
    // project saved without records ends here and reports no changes.
    if (masters.size() != sources.size()) return changed;
    for (size_t k = 0; k < sources.size(); ++k)
        if (MasterRecord::of(sources[k]) != masters[k]) changed.push_back(sources[k]);
    return changed;
}

std::vector<std::filesystem::path> HDRProject::relocatingMissingSources(
    const std::optional<std::filesystem::path>& folder) const {
    const auto urls = sourceURLs();
    // Counts how often each file name occurs. If two sources in different folders are both called
    // m.fits, a file of that name in the new folder could be either, and mapping both to it would
    // use one exposure twice.
    std::map<std::string, int> names;
    for (const auto& url : urls) ++names[url.filename().string()];
    std::vector<std::filesystem::path> mapped;
    for (const auto& url : urls) {
        // A source that can still be read keeps its path even if the folder holds a file of the
        // same name.
        if (!isReadableFITS(url) && folder && names[url.filename().string()] == 1) {
            const auto candidate = *folder / url.filename();
            if (isReadableFITS(candidate)) {
                mapped.push_back(candidate);
                continue;
            }
        }
        // A source that was not found keeps its old path, so the result has the length and order
        // of sourceURLs() and the caller can see which ones are still missing.
        mapped.push_back(url);
    }
    return mapped;
}

}  // namespace tarvo
