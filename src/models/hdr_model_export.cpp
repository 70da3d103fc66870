// The HDR workflow model: exporting the fused image.

#include "hdr/display_tiff.h"
#include "hdr/highlight_compression.h"
#include "models/hdr_model_parts.h"
#include "platform/locale.h"
#include "platform/text.h"

#include <fmt/printf.h>

#include <cmath>

namespace tarvo {

using namespace hdr_model_parts;

namespace {

// fmt's printf ignores the C locale, which follows the user's: a FITS card keeps its decimal point.
std::string exposureText(std::optional<double> seconds) {
    // A missing exposure becomes "?", so its place in the history list is still filled. The format
    // keeps four significant digits without trailing zeros: 300.0 gives "300" and 0.0333333 gives
    // "0.03333".
    if (!seconds) return "?";
    return fmt::sprintf("%.4g", *seconds);
}

// Builds the history text of a blended linear FITS. Exposures run long master, intermediates in
// session order, short master, so 300, 60 and 10 seconds read "Inputs 300/60/10s".
std::string blendHistory(const HDRSession& session, const FusionOptions& options) {
    std::string list = exposureText(session.longMaster.exposure());
    // A file's card keeps C notation for every exposure, whatever language the window shows.
    for (const auto& layer : session.intermediates) list += "/" + exposureText(layer.exposure);
    list += "/" + exposureText(session.shortMaster.exposure());
    // Cuts the fraction towards zero instead of rounding, so 79.9 is written as 79; the integer
    // cast keeps std::to_string from adding decimals.
    const auto whole = [](double value) { return std::to_string(static_cast<int64_t>(std::trunc(value))); };
    // An unset short preference is recorded as 50, so the text has a number in every case.
    return "Inputs " + list + "s; threshold " + whole(options.threshold) + "%; blend " + whole(options.feather) +
           "px; short preference " + whole(options.shortPreference.value_or(50)) + "%.";
}

}  // namespace

// Export.

bool HDRModel::confirmExport(const HDRSession& session, const std::optional<BlendAlignment>& alignment,
                             ExportFormat format) {
    // Returns whether the export may go on. With nothing to warn about it answers true without a
    // dialog; otherwise the warnings are joined into one question, so the user answers once even
    // when both apply.
    std::vector<std::string> warnings;
    // Without a measured alignment there is nothing to judge, so only the shared clipping check
    // below can still raise a warning.
    if (alignment && alignment->concerning) {
        warnings.push_back(LocalizedText("La alineación en la zona de mezcla es irregular (%@ px RMS, %@ "
                                         "coincidencias). Revisa la transición con la lupa.",
                                         fixedLocaleNumber(alignment->rms, 2), std::to_string(alignment->samples))
                               .localized());
    }
    if (!session.sharedPlateauChannels.empty()) {
        warnings.push_back(LocalizedText("Hay indicios de recorte compartido en %@. Esas zonas pueden seguir perdiendo "
                                         "detalle incluso en la toma más corta.",
                                         joined(session.sharedPlateauChannels, "/"))
                               .localized());
    }
    if (warnings.empty()) return true;
    const std::string informative = joined(warnings, "\n\n");
    const auto answer = dialogs_.alert(
        {.title = localized("Revisa el resultado antes de exportar"),
         .message = informative,
         .buttons = {
             {.id = "back", .label = localized("Volver a la vista"), .isDefault = true, .isCancel = true},
             {.id = "export", .label = localized(format == ExportFormat::tiff ? "Exportar TIFF" : "Exportar FITS")}}});
    // Only the explicit export button lets the file be written. The other button is both default
    // and cancel, and whatever else the dialog returns also counts as a refusal.
    return answer == "export";
}

// Runs one export from the name dialog to the write. A suggested view saved as TIFF or compressed
// FITS already has its image and goes straight to confirmation; the other cases first compose at
// full resolution in the background, then confirm, then write.
void HDRModel::exportImage(ExportFormat format, const std::shared_ptr<const SuggestedHDRPreview>& suggested) {
    // busy_ holds the status text and also serves as the lock against overlapping work. A
    // suggested view skips canExport(), but the session and both master paths are required either
    // way.
    if (busy_ || (!suggested && !canExport()) || !session_ || !longURL_ || !shortURL_) return;
    // The settings are copied before any dialog or background step, so the file matches the moment
    // of the request and the work never reads the model from another thread.
    const FusionOptions options = suggested ? suggested->options : options_;
    const double stretch = stretch_;
    const HDRDisplayTone tone = displayTone_;

    // Drops just the last extension: "M31.long.fits" gives the stem "M31.long", and a linear
    // export then suggests "M31.long_HDR.fits".
    const std::string stem = fs::path(*longURL_).replace_extension().filename().string();
    const bool tiff = format == ExportFormat::tiff;
    std::string title = "Exportar FITS lineal";
    std::string suffix = "_HDR.fits";
    if (format == ExportFormat::compressedFITS) {
        title = "Exportar FITS con compresión local";
        suffix = "_HDR_compresion_local.fits";
    } else if (tiff) {
        title = "Exportar TIFF de 16 bits";
        suffix = suggested ? "_HDR_vista_sugerida.tiff" : "_HDR_vista.tiff";
    }
    // Every usual extension of the format is kept as typed: "name.tif" is a TIFF name.
    const std::vector<std::string> extensions =
        tiff ? std::vector<std::string>{"tiff", "tif"} : std::vector<std::string>{"fits", "fit", "fts"};
    auto destination = dialogs_.save({.title = localized(title),
                                      .suggestedName = stem + suffix,
                                      .extensions = extensions,
                                      .folder = besideTheMasters()});
    if (!destination) return;
    // The writers are told the format by the name: a bare name gets its extension before it is checked.
    if (destination->extension().empty()) destination->replace_extension(tiff ? "tiff" : "fits");

    std::vector<fs::path> sources{*longURL_, *shortURL_};
    sources.insert(sources.end(), intermediateURLs_.begin(), intermediateURLs_.end());
    // The chosen name is compared with the long, short and intermediate masters, through sameFile
    // so that a link or another spelling is caught too. This must come before any write, since a
    // match would overwrite an input.
    if (std::ranges::any_of(sources, [&](const fs::path& source) { return sameFile(source, *destination); })) {
        message_ = localized("Elige un nombre nuevo para proteger los másteres originales.");
        changed();
        return;
    }

    // A shared copy keeps this session alive through the background steps even if the model loads
    // another one meanwhile.
    const auto session = session_;
    // A linear FITS of a suggested view is left out here: it takes the longer path below,
    // composing from the suggested options, because the image kept with the suggestion is not what
    // a linear file holds.
    if (suggested && format != ExportFormat::fits) {
        // busy_ is not set yet on this path, so a refusal can return with nothing to undo.
        if (!confirmExport(*session, suggested->alignment, format)) return;
        busy_ = localized(tiff ? "Guardando el TIFF sugerido…" : "Guardando el FITS con compresión local…");
        message_.reset();
        changed();
        writeExport(
            *destination,
            [suggested, session, tiff, path = *destination] {
                if (tiff)
                    suggested->mapping.saveTIFF(path, suggested->image);
                else
                    savePreparedCompressedFITS(path, suggested->image, session->referenceWhite,
                                               suggested->options.compressionAmount());
            },
            true);
        return;
    }

    busy_ = localized("Comprobando la zona de fusión…");
    message_.reset();
    changed();
    // Composes every pixel and measures the blend on that same output. The pair travels in a
    // shared pointer so that the later write reuses the composed image instead of copying or
    // computing it again.
    inBackground<std::shared_ptr<const std::pair<FusionOutput, std::optional<BlendAlignment>>>>(
        [session, options] {
            auto output = session->compose(options, {.previewStep = 1});
            auto alignment = session->checkBlendAlignment(output);
            return std::make_shared<const std::pair<FusionOutput, std::optional<BlendAlignment>>>(std::move(output),
                                                                                                  alignment);
        },
        [this, session, options, stretch, tone, format, path = *destination](auto outcome) {
            if (!outcome.value) {
                message_ = outcome.failure;
                busy_.reset();
                changed();
                return;
            }
            const auto measured = *outcome.value;
            // The measurement is stored before the question is asked, so it stays in the model
            // even if the user then turns the export down.
            blendVerification_ = BlendVerification{
                .options = options, .hasCoverage = measured->first.covered > 0, .alignment = measured->second};
            changed();
            // busy_ has been set since the check began and stays set while the dialog is open; a
            // refusal has to clear it or the model would refuse further work.
            if (!confirmExport(*session, measured->second, format)) {
                busy_.reset();
                changed();
                return;
            }
            switch (format) {
                case ExportFormat::fits:
                    busy_ = localized("Guardando FITS lineal a resolución completa…");
                    break;
                case ExportFormat::compressedFITS:
                    busy_ = localized("Comprimiendo las altas luces a resolución completa…");
                    break;
                case ExportFormat::tiff:
                    busy_ = localized("Renderizando el estirado a resolución completa…");
                    break;
            }
            changed();
            writeExport(
                path,
                [session, options, stretch, tone, format, path, measured] {
                    // This reference stays valid because the closure holds measured by value,
                    // which keeps the composed output alive until the write ends.
                    const FITS& image = measured->first.image;
                    switch (format) {
                        case ExportFormat::fits:
                            // Only a real mix of exposures gets the blend history and the
                            // session's reference white. Otherwise the file is saved as preserved
                            // long values, with a reference white of 1.
                            if (options.mixesExposures())
                                image.save(path, {.history = blendHistory(*session, options),
                                                  .referenceWhite = session->referenceWhite});
                            else
                                image.save(path, {.history = "Preserved original linear values.",
                                                  .referenceWhite = 1,
                                                  .preserveLong = true});
                            break;
                        case ExportFormat::compressedFITS:
                            saveCompressedFITS(path, *session, image, options.compressionAmount());
                            break;
                        case ExportFormat::tiff:
                            saveDisplayTIFF(path, *session, image, stretch, tone);
                            break;
                    }
                },
                false);
        });
}

// Shared last step of both export paths. The write runs in the background and the result is
// handled on the main thread. Callers set busy_ beforehand; it is cleared here on success and on
// failure alike, since an error thrown by the write arrives as an outcome without a value.
void HDRModel::writeExport(const fs::path& destination, const std::function<void()>& write, bool announce) {
    inBackground<bool>(
        [write] {
            write();
            return true;
        },
        [this, destination, announce](const Outcome<bool>& outcome) {
            busy_.reset();
            if (!outcome.value) {
                message_ = outcome.failure;
            } else {
                // The status line says where the file went, whether or not
                // the desktop can show it.
                dialogs_.reveal(destination, RevealAsk::afterSaving);
                // With announce the message gives just the file name, such as
                // "M31_HDR_vista_sugerida.tiff"; without it, the whole path.
                message_ =
                    LocalizedText("Guardado en %@.", announce ? destination.filename().string() : destination.string())
                        .localized();
                // Set on success only, so a failed export leaves the previous saved message in
                // place.
                savedMessage_ = message_;
            }
            changed();
        });
}

}  // namespace tarvo
