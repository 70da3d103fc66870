/*
 * Names the phases of a group's work, adds up the seconds booked under them and words them for the
 * log. record() and add() sum into a map keyed by phase, so repeated and parallel work
 * accumulates; phaseTimeText then walks allStackPhases, which fixes the order and leaves out
 * phases that were not booked.
 */
#include "stacking/stack_results.h"

#include "calibration/stack_input.h"
#include "platform/locale.h"
#include "platform/localized_text.h"
#include "platform/text.h"

namespace tarvo {

namespace {

// Indexed by the value of the enumerator, so the names must keep the order of StackPhase.
constexpr std::array<std::string_view, allStackPhases.size()> phaseNames = {
    "Preparación de calibración",
    "Lectura de lights",
    "Calibración y Bayer",
    "Detección estelar",
    "Registro",
    "Remuestreo",
    "Normalización",
    "Ruido y perfil estelar",
    "Escritura de temporales",
    "Integración",
    "Vistas en directo",
    "Escritura FITS",
};

}  // namespace

std::string_view rawValue(StackPhase phase) { return phaseNames[static_cast<size_t>(phase)]; }

std::optional<StackPhase> stackPhase(std::string_view rawValue) {
    for (const auto phase : allStackPhases)
        if (phaseNames[static_cast<size_t>(phase)] == rawValue) return phase;
    // The comparison is byte for byte; a name in another Unicode form finds nothing.
    return std::nullopt;
}

void StackTiming::record(StackPhase phase, Clock::time_point since) {
    times_[phase] += std::chrono::duration<double>(Clock::now() - since).count();
}

void StackTiming::add(const StackTiming& other) {
    for (const auto& [phase, seconds] : other.times_) times_[phase] += seconds;
}

std::string phaseTimeText(const PhaseTimes& times) {
    std::vector<std::string> parts;
    for (const auto phase : allStackPhases)
        if (const auto found = times.find(phase); found != times.end())
            parts.push_back(LocalizedText("%@ %@ s", localizedKey(rawValue(phase)), fixedLocaleNumber(found->second, 3))
                                .localized());
    return LocalizedText("Tiempos de fase · %@", joined(parts, " · ")).localized();
}

// A group without a filter is labelled by its exposure alone.
std::string StackGroupResult::label() const {
    std::string text = StackGroup::label(seconds);
    if (!filter.empty()) text += " · " + filter;
    return text;
}

}  // namespace tarvo
