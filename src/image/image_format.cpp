// Every image file enters here: the content, never the name, decides how it
// is read, and every format is turned into plain FITS bytes.

#include "image/camera_raw.h"
#include "image/extension_image.h"
#include "image/fits.h"
#include "image/temporary_ownership.h"
#include "image/xisf.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"

#include <fcntl.h>

#include <algorithm>

namespace tarvo {

namespace {
// Each file is mapped and its first bytes are examined; XISF, camera raw and FITS files with an
// empty primary unit are converted, while anything else is handed on as it is for the FITS parser
// to judge. FITS::imageData returns the result in memory, and FITS::mappedImageData writes it to a
// scratch file and maps that. Both decode inside readingIntact, and decoder errors pass through
// namingFile so that they name the file.
constexpr std::string_view xisfSignature = "XISF0100";
constexpr int64_t blockBytes = 2880;
}  // namespace

// Includes raw formats that are recognised but not read, so a file of that kind still counts as an
// image. Built once, on first use; the returned reference stays valid.
const KeywordSet& FITS::imageExtensions() {
    static const KeywordSet extensions = [] {
        KeywordSet set{"fit", "fits", "fts", "fz", "xisf"};
        set.insert(CameraRaw::readable().begin(), CameraRaw::readable().end());
        set.insert(CameraRaw::recognised().begin(), CameraRaw::recognised().end());
        return set;
    }();
    return extensions;
}

// Removes the recognised formats from the full set, so an extension in both raw lists ends up
// excluded.
const KeywordSet& FITS::readableExtensions() {
    static const KeywordSet extensions = [] {
        KeywordSet set = imageExtensions();
        for (const auto& extension : CameraRaw::recognised()) set.erase(extension);
        return set;
    }();
    return extensions;
}

// Judges by name alone and does not open the file. The dot is cut off and case ignored: "M31.FITS"
// gives "fits". A name ending in a dot leaves an empty string, which is not in the set.
bool FITS::isImageFile(const std::filesystem::path& path) {
    auto extension = path.extension().string();
    if (extension.empty()) return false;
    return imageExtensions().contains(lowercased(extension.substr(1)));
}

namespace {

// The image of a file that is no plain FITS file, as FITS bytes.
std::optional<Bytes> converted(const Bytes& bytes, const std::filesystem::path& path, bool headerOnly) {
    if (bytes.size() >= 8 && bytes.text(0, 8) == xisfSignature) return XISFImage::fits(bytes, path, headerOnly);
    if (CameraRaw::isRaw(bytes.span())) return CameraRaw::fits(bytes, path, headerOnly);
    if (bytes.size() >= blockBytes) {
        const auto primary = FITS::readCards(bytes.span(), 0);
        if (primary) {
            const auto* simple = keywordText(primary->keywords, "SIMPLE");
            const auto* naxis = keywordText(primary->keywords, "NAXIS");
            // An empty primary unit holds no image, so the extensions after it are searched,
            // starting at `next`. A primary with its own image stays plain FITS even if extensions
            // follow.
            if (simple && *simple == "T" && naxis && *naxis == "0")
                return ExtensionImage::fits(bytes, primary->keywords, primary->next, path, headerOnly);
        }
    }
    return std::nullopt;
}

}  // namespace

HDRError FITS::namingFile(const HDRError& error, const std::filesystem::path& path) {
    const std::string name = displayName(path);
    const auto& arguments = error.text().arguments();
    // An error can pass through here more than once on its way up. The name is added the first
    // time and found among the arguments the next, so it does not pile up.
    if (std::ranges::find(arguments, name) != arguments.end()) return error;
    return HDRError("%@: %@", name, error.text());
}

std::optional<Bytes> FITS::decoded(const Bytes& bytes, const std::filesystem::path& path, bool headerOnly) {
    try {
        return converted(bytes, path, headerOnly);
    } catch (const HDRError& error) {
        // A decoder deep inside a container does not always know the file;
        // the user, with hundreds of lights, must learn which one it was.
        throw namingFile(error, path);
    }
}

void FITS::checkIntact(const Bytes& bytes, const std::filesystem::path& path) {
    // The extension below only picks the wording; whether the file is intact depends on the
    // mapping.
    if (!bytes.changed()) return;
    const std::string name = displayName(path);
    const auto extension = lowercased(path.extension().string());
    const std::string_view format = extension.size() > 1 ? std::string_view(extension).substr(1) : "";
    if (format == "xisf") throw HDRError("El XISF %@ está incompleto.", name);
    if (CameraRaw::readable().contains(format) || CameraRaw::recognised().contains(format))
        throw HDRError("%@ está incompleto.", name);
    throw HDRError("El FITS %@ está incompleto.", name);
}

Bytes FITS::imageData(const std::filesystem::path& path, bool headerOnly) {
    Bytes mapped = Bytes::mapFile(path);
    // Converted bytes replace the mapping; a plain FITS file returns the mapping itself, without a
    // copy.
    if (auto converted = readingIntact(mapped, path, [&] { return decoded(mapped, path, headerOnly); }))
        return std::move(*converted);
    return mapped;
}

Bytes FITS::mappedImageData(const std::filesystem::path& path, WorkingFolder& scratch) {
    Bytes mapped = Bytes::mapFile(path);
    const auto converted = readingIntact(mapped, path, [&] { return decoded(mapped, path, false); });
    // Plain FITS is already backed by a file, so nothing is written to the scratch folder.
    if (!converted) return mapped;
    const auto copy = scratch.path() / (newUUID() + ".fits");
    try {
        // O_EXCL makes the open fail if the name exists, so an existing file is not overwritten.
        FileDescriptor fd = openFile(copy, O_WRONLY | O_CREAT | O_EXCL, 0644);
        writeAll(fd.get(), converted->span(), copy);
        // Closed explicitly, within the try, so that a failure at this point also removes the copy
        // and is reported.
        fd.close(copy);
    } catch (const std::system_error& error) {
        // A failed removal is ignored so that it does not hide the write error.
        std::error_code ignored;
        std::filesystem::remove(copy, ignored);
        // The user chose the frame, not the copy: name it, and the folder that TMPDIR chose.
        throw HDRError("No se pudo escribir la copia de %@ en la carpeta temporal %@ (TMPDIR): %@.", displayName(path),
                       scratch.parent().string(), fileErrorCause(error.code()));
    }
    // The copy stays in the scratch folder while its mapping is in use; it is not removed here.
    return Bytes::mapFile(copy);
}

}  // namespace tarvo
