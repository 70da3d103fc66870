// The HDR workflow model: saving and opening projects.

#include "models/hdr_model_parts.h"

#include <algorithm>

namespace tarvo {

using namespace hdr_model_parts;

namespace {

// Turns a caught error into text for the status line. An HDRError's own description comes first,
// then the general description of the exception being handled; what() is left for when no
// exception is current.
std::string describe(const std::exception& error) {
    // Every caller is inside the handler of the error it passes.
    if (const auto* hdr = dynamic_cast<const HDRError*>(&error)) return hdr->errorDescription();
    if (const auto current = std::current_exception()) return failureDescription(current);
    return error.what();
}

}  // namespace

// Projects.

void HDRModel::saveProject() {
    if (busy_ || !longURL_ || !shortURL_) return;
    // Paths are made absolute so that the project does not depend on the working directory at the
    // time it is opened.
    HDRProject project{.formatVersion = 1,
                       .longPath = fs::absolute(*longURL_).string(),
                       .shortPath = fs::absolute(*shortURL_).string(),
                       .options = options_,
                       .reference = referenceOptions_,
                       .tone = displayTone_,
                       .stretch = stretch_,
                       .viewport = static_cast<int64_t>(viewport_),
                       .mode = std::string(rawValue(previewMode_)),
                       .compare = compareAdjustment_,
                       .focus = focus_,
                       .inspected = inspected_,
                       .look = previewLook_};
    for (const auto& url : intermediateURLs_) project.intermediates.push_back(fs::absolute(url).string());
    // Adds one record per source, in the order of sourceURLs(). A file whose record cannot be
    // taken gets an empty one, so that the later records keep their positions.
    for (const auto& source : project.sourceURLs())
        project.masters.push_back(HDRProject::MasterRecord::of(source).value_or(HDRProject::MasterRecord{}));
    // A project the reader would refuse is not written at all.
    std::vector<std::string> paths{project.longPath, project.shortPath};
    paths.insert(paths.end(), project.intermediates.begin(), project.intermediates.end());
    // The check comes before the dialog, so the user is not asked for a name for a project that
    // would be refused.
    if (!std::ranges::all_of(paths, [](const std::string& path) { return HDRProject::isFITS(path); })) {
        message_ = localized("El proyecto contiene rutas de másteres inválidas.");
        changed();
        return;
    }
    auto destination = dialogs_.save({.title = localized("Guardar proyecto HDR"),
                                      .suggestedName = std::string("Proyecto_HDR.") + projectExtension,
                                      .extensions = {projectExtension},
                                      .folder = besideTheMasters()});
    if (!destination) return;
    if (destination->extension().empty()) destination->replace_extension(projectExtension);
    try {
        // A failed save shows its reason, while a successful one clears any older message.
        project.save(*destination);
        message_.reset();
    } catch (const std::exception& error) {
        message_ = describe(error);
    }
    changed();
}

// Reads the project, finds its masters, asks about changed ones and only then starts the load.
// Until startLoad the current session is untouched, so cancelling any dialog leaves the work as it
// was; a read error changes the message alone.
void HDRModel::openProject() {
    if (busy_) return;
    const auto chosen = dialogs_.open({.title = localized("Abrir proyecto HDR"), .extensions = {projectExtension}});
    if (chosen.empty()) return;
    HDRProject project;
    try {
        project = HDRProject::read(chosen.front());
    } catch (const std::exception& error) {
        message_ = describe(error);
        changed();
        return;
    }
    const auto sources = locateProjectSources(project);
    // The list holds the long master, the short master, then the intermediates. At least two
    // entries are needed for the indexing and for begin() + 2 below; exactly two give an empty
    // list of intermediates.
    if (!sources || sources->size() < 2) return;
    if (!acceptChangedSources(project, *sources)) return;
    startLoad({.longURL = (*sources)[0],
               .shortURL = (*sources)[1],
               .intermediates = std::vector<fs::path>(sources->begin() + 2, sources->end()),
               .options = project.options,
               .project = project});
}

// Returns one path per master in the project's order, or nothing if the user cancels. It first
// tries the project's own relocation without a folder, then asks about what is still unreadable.
std::optional<std::vector<fs::path>> HDRModel::locateProjectSources(const HDRProject& project) {
    auto sources = project.relocatingMissingSources(std::nullopt);
    const auto missing =
        std::ranges::count_if(sources, [](const fs::path& url) { return !HDRProject::isReadableFITS(url); });
    if (missing == 0) return sources;
    // One missing master goes straight to the file dialog below. From two on, the user can point
    // to a folder instead of picking each file.
    if (missing >= 2) {
        const auto answer = dialogs_.alert(
            {.title = LocalizedText("Hay %@ másteres que han cambiado de ubicación", static_cast<int64_t>(missing))
                          .localized(),
             .message = localized("Elige la carpeta que los contiene o selecciona los archivos uno a uno."),
             .buttons = {{.id = "folder", .label = localized("Elegir carpeta"), .isDefault = true},
                         {.id = "oneByOne", .label = localized("Localizar uno a uno")},
                         {.id = "cancel", .label = localized("Cancelar"), .isCancel = true}}});
        if (answer == "folder") {
            const auto folder = dialogs_.open(
                {.title = localized("Elige la nueva carpeta de los másteres"), .files = false, .folders = true});
            if (folder.empty()) return std::nullopt;
            // The search starts again from the project with the chosen folder. Masters not found
            // there are not an error: the loop below asks for them one at a time.
            sources = project.relocatingMissingSources(folder.front());
        } else if (answer != "oneByOne") {
            return std::nullopt;
        }
    }
    for (auto& url : sources) {
        if (HDRProject::isReadableFITS(url)) continue;
        const auto chosen = dialogs_.open({.title = LocalizedText("Localiza %@", url.filename().string()).localized(),
                                           .prompt = localized("Usar máster"),
                                           .extensions = fitsTypes_});
        if (chosen.empty()) return std::nullopt;
        // The replacement goes into the same slot, which keeps the long, short and intermediate
        // roles in place.
        url = chosen.front();
    }
    return sources;
}

// Lets the load continue when no source differs from what the project recorded; otherwise it names
// the changed files in one question. Cancel is the default, and only the explicit open answer
// returns true.
bool HDRModel::acceptChangedSources(const HDRProject& project, const std::vector<fs::path>& sources) {
    const auto changed = project.changedSources(sources);
    if (changed.empty()) return true;
    std::string names;
    // The separator is added before each name except the first, giving "a.fits, b.fits".
    for (const auto& url : changed) names += (names.empty() ? "" : ", ") + url.filename().string();
    const auto answer = dialogs_.alert(
        {.title = localized("Hay másteres que cambiaron desde que se guardó el proyecto"),
         .message = LocalizedText("El tamaño o la fecha de %@ no son los que anotó el proyecto: puede ser otro "
                                  "archivo, y la fusión ya no sería la misma.",
                                  names)
                        .localized(),
         .buttons = {{.id = "open", .label = localized("Abrir igualmente")},
                     {.id = "cancel", .label = localized("Cancelar"), .isDefault = true, .isCancel = true}}});
    return answer == "open";
}

// Gives up waiting for a project that is loading. The background work is not stopped: raising
// loadID_ makes its outcome stale, so startLoad drops it. That dropped outcome no longer clears
// busy_, which is why it is cleared here.
void HDRModel::cancelProjectOpen() {
    // An ordinary load of masters leaves openingProject_ false, so this call does not interrupt
    // it.
    if (!openingProject_) return;
    ++loadID_;
    openingProject_ = false;
    busy_.reset();
    changed();
}

}  // namespace tarvo
