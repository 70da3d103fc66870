#include "calibration/calibration_import.h"

#include "calibration/calibration_frames.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/localized_text.h"
#include "platform/text.h"

#include <algorithm>
#include <optional>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

bool isHidden(const fs::path& path) { return path.filename().string().starts_with('.'); }

// The image files below a folder, hidden entries skipped and no link
// followed; nothing when the folder cannot be read.
std::optional<std::vector<fs::path>> imageFilesIn(const fs::path& folder) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> files;
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        const auto& entry = *it;
        if (isHidden(entry.path())) {
            if (entry.is_directory(error)) it.disable_recursion_pending();
            continue;
        }
        std::error_code statusError;
        if (entry.symlink_status(statusError).type() == fs::file_type::regular && FITS::isImageFile(entry.path()))
            files.push_back(entry.path());
    }
    std::ranges::stable_sort(files,
                             [](const fs::path& a, const fs::path& b) { return naturalLess(a.string(), b.string()); });
    return files;
}

struct HeldDark {
    fs::path url;
    std::string name;
    std::optional<double> seconds;
    bool master = false;
};

}  // namespace

FITSSelection expandFITSSelection(std::span<const fs::path> urls) {
    FITSSelection selection;
    for (const auto& url : urls) {
        std::error_code error;
        if (!fs::is_directory(url, error) || error) {
            if (FITS::isImageFile(url)) selection.files.push_back(url);
            continue;
        }
        const std::string name = displayName(url);
        const auto found = imageFilesIn(url);
        if (!found) {
            selection.notices.push_back(LocalizedText("No se pudo leer la carpeta %@.", name).localized());
            continue;
        }
        if (found->empty()) selection.notices.push_back(LocalizedText("%@ no contiene FITS.", name).localized());
        selection.files.insert(selection.files.end(), found->begin(), found->end());
    }
    return selection;
}

int64_t CalibrationImport::frameCount() const {
    auto count = static_cast<int64_t>(biasFrames.size() + flatFrames.size() + darkFlatFrames.size());
    for (const auto* lists : {&darkFrames, &otherDarkFrames})
        for (const auto& [seconds, list] : *lists) count += static_cast<int64_t>(list.size());
    return count;
}

int64_t CalibrationImport::masterCount() const {
    return static_cast<int64_t>(biasMasters.size() + flatMasters.size() + darkFlatMasters.size() + darkMasters.size() +
                                otherDarkMasters.size());
}

CalibrationImport classifyCalibrationFiles(std::span<const fs::path> files, const std::set<double>& lightExposures) {
    CalibrationImport result;
    std::set<fs::path> seen;
    std::set<double> flatExposures;
    std::vector<HeldDark> darks;
    const auto notice = [&](const LocalizedText& text) { result.notices.push_back(text.localized()); };
    for (const auto& file : files) {
        checkCancellation();
        const fs::path location = fileLocation(file);
        if (!seen.insert(location).second) continue;
        const std::string name = displayName(location);
        FITS header;
        try {
            header = FITS::readHeader(location);
        } catch (const HDRError& error) {
            result.notices.push_back(error.errorDescription());
            continue;
        } catch (const std::exception& error) {
            result.notices.push_back(error.what());
            continue;
        }
        if (header.value("HDRGRID")) {
            notice(LocalizedText("%@ es un máster de lights de Tarvo y no se usa como calibración.", name));
            continue;
        }
        auto types = FrameHeader::declaredFrameTypes(header);
        std::ranges::sort(types);
        types.erase(std::unique(types.begin(), types.end()), types.end());
        if (types.empty()) {
            notice(LocalizedText("%@ no declara IMAGETYP. Asígnalo con el botón de su tipo.", name));
            continue;
        }
        if (types.size() > 1) {
            notice(LocalizedText("%@ declara tipos contradictorios en IMAGETYP y FRAME.", name));
            continue;
        }
        const bool master = FrameHeader::isDeclaredMaster(header);
        switch (types.front()) {
            case FrameType::light:
                notice(LocalizedText("%@ es un light. Añádelo en el paso Tomas.", name));
                break;
            case FrameType::bias:
                (master ? result.biasMasters : result.biasFrames).push_back(location);
                break;
            case FrameType::flat:
                (master ? result.flatMasters : result.flatFrames).push_back(location);
                if (const auto seconds = FrameHeader::groupingExposure(header)) flatExposures.insert(*seconds);
                break;
            case FrameType::darkFlat:
                (master ? result.darkFlatMasters : result.darkFlatFrames).push_back(location);
                break;
            case FrameType::dark:
                darks.push_back({location, name, FrameHeader::groupingExposure(header), master});
                break;
        }
    }
    // After every other file, so that the flats of the whole selection are known.
    for (const auto& dark : darks) {
        if (!dark.seconds) {
            notice(LocalizedText("%@ no tiene EXPTIME ni EXPOSURE. Asígnalo manualmente en su grupo.", dark.name));
            continue;
        }
        const double seconds = *dark.seconds;
        if (lightExposures.contains(seconds)) {
            if (dark.master)
                result.darkMasters.push_back({dark.url, seconds});
            else
                result.darkFrames[seconds].push_back(dark.url);
        } else if (flatExposures.contains(seconds)) {
            (dark.master ? result.darkFlatMasters : result.darkFlatFrames).push_back(dark.url);
        } else if (dark.master) {
            result.otherDarkMasters.push_back({dark.url, seconds});
        } else {
            result.otherDarkFrames[seconds].push_back(dark.url);
        }
    }
    return result;
}

}  // namespace tarvo
