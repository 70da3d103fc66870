/*
 * Turns what a run has gathered into the text of its log, one string per line, joined at the end.
 * The head comes first: reference, notes, settings, distortion, master reports. Then comes one
 * block per result, each closed by a blank line. The settings, reports and results are reached
 * through pointers that are followed without a check, so they must be set before the text is asked
 * for; only the groups may stay null.
 */
#include "stacking/run_log.h"

#include "calibration/calibration_account.h"
#include "image/bayer.h"
#include "image/stack_capacity.h"
#include "platform/locale.h"
#include "platform/localized_text.h"
#include "platform/text.h"

#include <algorithm>

namespace tarvo {

// Matches by exact equality of exposure and filter, and the first group that fits wins. Gives null
// when no groups were set or none fits. The pointer leads into the vector behind `groups`, so it
// holds only while that vector is unchanged.
const StackGroup* RunLog::groupOf(const StackGroupResult& result) const {
    if (!groups) return nullptr;
    const auto found = std::ranges::find_if(
        *groups, [&](const StackGroup& g) { return g.seconds == result.seconds && g.filter == result.filter; });
    return found == groups->end() ? nullptr : &*found;
}

std::string RunLog::text() const {
    std::vector<std::string> lines;
    // Localizes a text on the spot; notes that arrive as finished strings are pushed directly
    // instead.
    const auto line = [&](const LocalizedText& text) { lines.push_back(text.localized()); };
    line(LocalizedText("Cuadrícula de referencia: %@", referenceName.value_or("")));
    if (leftoversRemoved > 0)
        line(LocalizedText("Temporales de un apilado interrumpido borrados: %@ (%@).", leftoversRemoved,
                           byteCountText(leftoverBytes, ByteCountStyle::file)));
    if (referenceNote) lines.push_back(*referenceNote);
    lines.push_back(saturation);
    if (baseFlatNote) lines.push_back(*baseFlatNote);
    lines.insert(lines.end(), masterNotes.begin(), masterNotes.end());
    lines.insert(lines.end(), sessionFlats.begin(), sessionFlats.end());
    line(LocalizedText("Interpolación: %@.", localizedKey(rawValue(settings->interpolation))));
    if (settings->correctDistortion) {
        // The total is the number of distortion lines, so the count is right only with one line
        // per registered light: 3 corrected and 10 lines read as 3 of 10.
        line(
            LocalizedText("Corrección de distorsión de campo: %@ de %@ tomas registradas. Polinomio de 2.º o 3.er "
                          "orden sobre la similitud, solo si baja el error del registro.",
                          distortionCorrected, distortionLines.size()));
        lines.insert(lines.end(), distortionLines.begin(), distortionLines.end());
    }
    line(LocalizedText("Ponderación solicitada: %@. La ponderación requiere normalización y varias tomas.",
                       localizedKey(rawValue(settings->weighting))));
    line(LocalizedText("Preparación de másteres compartidos: %@ s.", localeNumber(setupSeconds, 3)));
    for (const auto& report : *reports) {
        line(LocalizedText("Máster de calibración apilado · %@", report.summary()));
        for (const auto& note : report.notes) lines.push_back("  " + note);
        for (const auto& name : report.excluded) line(LocalizedText("  Excluida: %@", name));
    }
    if (bayer) line(LocalizedText("Revelado Bayer: %@.", localizedKey(rawValue(settings->bayerDemosaicing))));
    lines.emplace_back();
    for (const auto& result : *results) {
        line(LocalizedText("%@ · %@/%@ lights · %@", result.label(), result.accepted, result.total,
                           result.url.filename().string()));
        // A result without a matching group simply lacks its calibration lines; the rest of its
        // block is still written.
        if (const auto* group = groupOf(result))
            for (const auto& account : calibrationAccount(*settings, *group, headerFrames, settings->pendingDarks))
                line(LocalizedText("Calibración · %@", account.text));
        if (result.calibrationNote) lines.push_back(*result.calibrationNote);
        lines.insert(lines.end(), result.normalizationLog.begin(), result.normalizationLog.end());
        lines.insert(lines.end(), result.weightingLog.begin(), result.weightingLog.end());
        if (result.rejectionNote) lines.push_back(*result.rejectionNote);
        lines.push_back(phaseTimeText(result.phaseTimes));
        line(LocalizedText("Temporales de tomas alineadas: %@ (%@ bytes).",
                           byteCountText(result.temporaryBytes, ByteCountStyle::file), result.temporaryBytes));
        lines.insert(lines.end(), result.rejected.begin(), result.rejected.end());
        // Besides parting the results, the last of these empty entries makes the joined text end
        // with a line feed. Without results, the empty entry before the loop does so.
        lines.emplace_back();
    }
    return joined(lines, "\n");
}

}  // namespace tarvo
