// Feeds arbitrary bytes to the image reader: every format is recognised by
// content, converted and parsed. Only an HDRError is an acceptable failure.

#include "image/fits.h"
#include "platform/errors.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto bytes = tarvo::Bytes::owned(std::vector<uint8_t>(data, data + size));
    for (const bool headerOnly : {true, false}) {
        try {
            const auto converted = tarvo::FITS::decoded(bytes, "fuzz.fits", headerOnly);
            const auto& plain = converted ? *converted : bytes;
            if (headerOnly) {
                tarvo::FITS::parseHeader(plain.span(), "fuzz.fits", std::nullopt);
                continue;
            }
            const tarvo::FITS::PrimaryLayout layout(plain.span(), "fuzz.fits");
            std::vector<float> samples(static_cast<size_t>(layout.count()));
            layout.decode(plain.span(), tarvo::Range{0, layout.count()}, samples);
        } catch (const tarvo::HDRError&) {
        }
    }
    return 0;
}
