#include "stacking/run_log.h"
#include "platform/locale.h"

#include "calibration/calibration_account.h"

#include "image/bayer.h"
#include "image/stack_capacity.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarvo {

const StackGroup* RunLog::groupOf(const StackGroupResult& result) const {
    if (!groups) return nullptr;
    const auto found = std::ranges::find_if(
        *groups, [&](const StackGroup& g) { return g.seconds == result.seconds && g.filter == result.filter; });
    return found == groups->end() ? nullptr : &*found;
}

std::string RunLog::text() const {
    std::vector<std::string> lines;
    lines.push_back("Cuadrícula de referencia: " + referenceName.value_or(""));
    if (leftoversRemoved > 0)
        lines.push_back(fmt::format("Temporales de un apilado interrumpido borrados: {} ({}).", leftoversRemoved,
                                    byteCountText(leftoverBytes, ByteCountStyle::file)));
    if (referenceNote) lines.push_back(*referenceNote);
    lines.push_back(saturation);
    if (baseFlatNote) lines.push_back(*baseFlatNote);
    lines.insert(lines.end(), masterNotes.begin(), masterNotes.end());
    lines.insert(lines.end(), sessionFlats.begin(), sessionFlats.end());
    lines.push_back(fmt::format("Interpolación: {}.", rawValue(settings->interpolation)));
    if (settings->correctDistortion) {
        const auto corrected = std::ranges::count_if(distortionLines, [](const std::string& line) {
            return line.find("distorsión de orden") != std::string::npos;
        });
        lines.push_back(fmt::format(
            "Corrección de distorsión de campo: {} de {} tomas registradas. Polinomio de 2.º o 3.er orden sobre la "
            "similitud, solo si baja el error del registro.",
            corrected, distortionLines.size()));
        lines.insert(lines.end(), distortionLines.begin(), distortionLines.end());
    }
    lines.push_back(fmt::format("Ponderación solicitada: {}. La ponderación requiere normalización y varias tomas.",
                                rawValue(settings->weighting)));
    lines.push_back(fmt::format("Preparación de másteres compartidos: {} s.", localeNumber(setupSeconds, 3)));
    for (const auto& report : *reports) {
        lines.push_back("Máster de calibración apilado · " + report.summary());
        for (const auto& note : report.notes) lines.push_back("  " + note);
        for (const auto& name : report.excluded) lines.push_back("  Excluida: " + name);
    }
    if (bayer) lines.push_back(fmt::format("Revelado Bayer: {}.", rawValue(settings->bayerDemosaicing)));
    lines.emplace_back();
    for (const auto& result : *results) {
        lines.push_back(fmt::format("{} · {}/{} lights · {}", result.label(), result.accepted, result.total,
                                    result.url.filename().string()));
        if (const auto* group = groupOf(result))
            for (const auto& line : calibrationAccount(*settings, *group, headerFrames))
                lines.push_back("Calibración · " + line.text);
        if (result.calibrationNote) lines.push_back(*result.calibrationNote);
        lines.insert(lines.end(), result.normalizationLog.begin(), result.normalizationLog.end());
        lines.insert(lines.end(), result.weightingLog.begin(), result.weightingLog.end());
        if (result.rejectionNote) lines.push_back(*result.rejectionNote);
        lines.push_back(phaseTimeText(result.phaseTimes));
        lines.push_back(fmt::format("Temporales de tomas alineadas: {} ({} bytes).",
                                    byteCountText(result.temporaryBytes, ByteCountStyle::file), result.temporaryBytes));
        lines.insert(lines.end(), result.rejected.begin(), result.rejected.end());
        lines.emplace_back();
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace tarvo
