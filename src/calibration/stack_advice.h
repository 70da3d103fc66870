#pragma once

#include "calibration/stack_calibration.h"
#include "calibration/stack_input.h"
#include "image/fits.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvo {

// The memory a run needs for lights of one size, beside the machine's.
struct StackMemoryEstimate {
    uint64_t bytes = 0;
    uint64_t physical = 0;

    // 21 × W × H × C + 14 × W × H + 850,000,000 bytes: above the measured
    // peaks of runs at every size, mono and colour.
    StackMemoryEstimate(int64_t width, int64_t height, int64_t outputChannels, std::optional<uint64_t> physical = {});
    // A Bayer light is demosaiced into three channels.
    explicit StackMemoryEstimate(const FITS& header, std::optional<uint64_t> physical = {});

    // The channels a run makes of lights like `header`: three of a Bayer mosaic.
    static int64_t outputChannels(const FITS& header);

    bool isTight() const;        // above 0.6 × the physical memory
    bool exceedsMemory() const;  // above the physical memory: the run cannot fit
    // "Memoria estimada del apilado: … de …", in the user's language.
    std::string description() const;
};

// The large blocks a run over lights like `header` may keep idle for its next
// lights: `lightsInFlight` lights' worth of images of `planes` planes each
// (four bytes a sample and one of its quality flags, with room for each
// block's rounding to whole huge pages), never more than the share of the
// memory estimate that grows with the lights' size.
uint64_t recycledLightBytes(const FITS& header, int64_t planes, int64_t lightsInFlight);

// What the loaded lights show, and the settings they suggest.
struct StackInputAdvice {
    std::string format;  // in the user's language
    std::optional<std::string> declaredFilter;
    bool normalizeLights = false;
    bool automaticReference = false;
    StackMemoryEstimate memory;
    std::optional<float> declaredSaturation;

    // Nothing without groups or when the first group has no light.
    static std::optional<StackInputAdvice> of(std::span<const StackGroup> groups);
    void apply(StackCalibration& settings) const;
};

}  // namespace tarvo
