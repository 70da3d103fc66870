/*
 * Estimates the memory a stacking run needs and derives suggested settings from the headers of the
 * loaded lights. An estimate comes down to width, height and output channels, which the header
 * constructor works out before delegating. The advice takes size, format and memory from the first
 * light of the first group, then goes through every light for what they share. Applying the advice
 * is a separate step that writes four settings.
 */
#include "calibration/stack_advice.h"

#include "calibration/stack_saturation.h"
#include "image/stack_capacity.h"
#include "platform/files.h"
#include "platform/localized_text.h"
#include "platform/text.h"

#include <algorithm>

namespace tarvo {

namespace {

// The peak anonymous memory of whole runs with calibration, measured from 6
// to 96 megapixels, is flat in the pixels of a light: 74.5 bytes a pixel for
// Bayer lights made into three channels, 31.3 for mono ones. The estimate
// bounds both with room to spare, 77 and 35 bytes, beside the program's own.
constexpr uint64_t bytesPerChannelPixel = 21;
// Charged once a pixel whatever the channels: three give 21 × 3 + 14 = 77 bytes, one gives 21 + 14
// = 35.
constexpr uint64_t bytesPerPixel = 14;
constexpr uint64_t fixedBytes = 850'000'000;
constexpr double tightShare = 0.6;
// A machine without swap kills a run that outgrows its memory: one that
// cannot fit is refused.
constexpr double excessShare = 1;

uint64_t installedMemory(std::optional<uint64_t> given) {
    // A negative answer becomes 0 before the cast; as unsigned it would turn into a huge size that
    // lets any run seem to fit.
    return given.value_or(static_cast<uint64_t>(std::max<int64_t>(physicalMemory(), 0)));
}

bool declaresBayer(const FITS& header) {
    const auto* pattern = header.value("BAYERPAT");
    return pattern && !pattern->empty();
}

}  // namespace

StackMemoryEstimate::StackMemoryEstimate(int64_t width, int64_t height, int64_t outputChannels,
                                         std::optional<uint64_t> physicalBytes)
    : physical(installedMemory(physicalBytes)) {
    const auto w = static_cast<uint64_t>(std::max<int64_t>(width, 0));
    const auto h = static_cast<uint64_t>(std::max<int64_t>(height, 0));
    const auto c = static_cast<uint64_t>(std::max<int64_t>(outputChannels, 0));
    // A 6000 × 4000 Bayer light has 24,000,000 pixels: 1,512,000,000 + 336,000,000 + 850,000,000 =
    // 2,698,000,000 bytes.
    bytes = bytesPerChannelPixel * w * h * c + bytesPerPixel * w * h + fixedBytes;
}

StackMemoryEstimate::StackMemoryEstimate(const FITS& header, std::optional<uint64_t> physicalBytes)
    : StackMemoryEstimate(header.width, header.height, outputChannels(header), physicalBytes) {}

int64_t StackMemoryEstimate::outputChannels(const FITS& header) { return declaresBayer(header) ? 3 : header.channels; }

uint64_t recycledLightBytes(const FITS& header, int64_t planes, int64_t lightsInFlight) {
    const auto clamped = [](int64_t n) { return static_cast<uint64_t>(std::clamp<int64_t>(n, 0, 1 << 20)); };
    constexpr uint64_t rounding = uint64_t{16} << 20;
    // With 6000 × 4000 in three planes this is 367,200,000 + 16,777,216 = 383,977,216 bytes.
    // Multiplying by 51 before dividing by 50 keeps the extra 2% in whole numbers.
    const uint64_t light = 5 * clamped(header.width) * clamped(header.height) * clamped(planes) * 51 / 50 + rounding;
    const StackMemoryEstimate estimate(header, 0);
    // For a Bayer light of that size the cap is 1,848,000,000 bytes: four lights in flight take
    // 1,535,908,864, five would take 1,919,886,080 and get the cap.
    return std::min(clamped(lightsInFlight) * light, estimate.bytes - fixedBytes);
}

bool StackMemoryEstimate::isTight() const {
    return static_cast<double>(bytes) > tightShare * static_cast<double>(physical);
}

bool StackMemoryEstimate::exceedsMemory() const {
    return static_cast<double>(bytes) > excessShare * static_cast<double>(physical);
}

std::string StackMemoryEstimate::description() const {
    return LocalizedText("Memoria estimada del apilado: %@ de %@",
                         byteCountText(static_cast<int64_t>(bytes), ByteCountStyle::memory),
                         byteCountText(static_cast<int64_t>(physical), ByteCountStyle::memory))
        .localized();
}

std::optional<StackInputAdvice> StackInputAdvice::of(std::span<const StackGroup> groups) {
    if (groups.empty() || groups.front().lights.empty()) return std::nullopt;
    const FITS& reference = groups.front().lights.front().header;

    std::optional<float> saturation;
    bool everyLightDeclares = true;
    const auto* filter = reference.value("FILTER");
    bool sameFilter = filter && !filter->empty();
    for (const auto& group : groups) {
        for (const auto& light : group.lights) {
            // The lowest level wins, so that it holds for every light; a single light without one
            // withholds the advice.
            const auto level = tarvo::declaredSaturation(light.header);
            if (!level)
                everyLightDeclares = false;
            else if (!saturation || *level < *saturation)
                saturation = level;
            const auto* own = light.header.value("FILTER");
            // Case is ignored, and one missing or different filter settles it for good. While
            // sameFilter holds, filter is not null, which the dereference below relies on.
            if (sameFilter && (!own || lowercased(*own) != lowercased(*filter))) sameFilter = false;
        }
    }

    const auto width = reference.width;
    const auto height = reference.height;
    std::string format;
    if (declaresBayer(reference))
        format = LocalizedText("Bayer %@ · %@ × %@", *reference.value("BAYERPAT"), width, height).localized();
    else if (reference.channels == 3)
        format = LocalizedText("RGB de tres canales · %@ × %@", width, height).localized();
    else
        format = LocalizedText("Un canal sin Bayer declarado · %@ × %@", width, height).localized();

    // The groups are not empty here, so the result can be dereferenced; among equal exposures the
    // first group wins.
    const auto longest = std::ranges::max_element(
        groups, [](const StackGroup& a, const StackGroup& b) { return a.seconds < b.seconds; });
    // Two lights in any group ask for normalization, but the reference looks at the longest group
    // alone: one 300 s light beside twenty of 60 s gives true and false.
    return StackInputAdvice{
        .format = std::move(format),
        .declaredFilter = sameFilter ? std::optional<std::string>(*filter) : std::nullopt,
        .normalizeLights = std::ranges::any_of(groups, [](const StackGroup& g) { return g.lights.size() > 1; }),
        .automaticReference = longest->lights.size() > 1,
        .memory = StackMemoryEstimate(reference),
        .declaredSaturation = everyLightDeclares ? saturation : std::nullopt,
    };
}

void StackInputAdvice::apply(StackCalibration& settings) const {
    settings.normalizeLights = normalizeLights;
    settings.automaticReference = automaticReference;
    settings.interpolation = RegistrationInterpolation::bilinear;
    settings.bayerDemosaicing = BayerDemosaicing::bilinear;
}

}  // namespace tarvo
