#include "stacking/stack_results.h"
#include "platform/locale.h"

#include "calibration/stack_input.h"

#include <fmt/format.h>

namespace tarvo {

namespace {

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
    return std::nullopt;
}

void StackTiming::record(StackPhase phase, Clock::time_point since) {
    times_[phase] += std::chrono::duration<double>(Clock::now() - since).count();
}

void StackTiming::add(const StackTiming& other) {
    for (const auto& [phase, seconds] : other.times_) times_[phase] += seconds;
}

std::string phaseTimeText(const PhaseTimes& times) {
    std::string text = "Tiempos de fase · ";
    bool first = true;
    for (const auto phase : allStackPhases) {
        const auto found = times.find(phase);
        if (found == times.end()) continue;
        if (!first) text += " · ";
        text += fmt::format("{} {} s", rawValue(phase), fixedLocaleNumber(found->second, 3));
        first = false;
    }
    return text;
}

std::string StackGroupResult::label() const {
    std::string text = StackGroup::label(seconds);
    if (!filter.empty()) text += " · " + filter;
    return text;
}

}  // namespace tarvo
