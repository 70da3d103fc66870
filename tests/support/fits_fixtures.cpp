/*
 * Turns a test's description of an image into FITS bytes, or builds the image in memory.
 * fixtureBytes pads the samples, formats the cards, has encodeSamples pack the payload and hands
 * the result to FITS::plainFITS; writeFixture adds the write to disk. makeImage and
 * littleEndianSamples bypass the file form and work on the float pixels directly.
 */
#include "support/fits_fixtures.h"

#include "support/files.h"

#include <bit>
#include <cstring>

namespace tarvo::test {

std::vector<uint8_t> encodeSamples(int64_t bits, std::span<const double> values) {
    const auto size = static_cast<size_t>(std::abs(bits) / 8);
    std::vector<uint8_t> out(values.size() * size);
    for (size_t i = 0; i < values.size(); ++i) {
        uint64_t raw = 0;
        switch (bits) {
            case 8:
                // The integer cases truncate toward zero, and the truncated value must fit the
                // type: C++ leaves an out-of-range conversion undefined.
                raw = static_cast<uint8_t>(values[i]);
                break;
            case 16:
                // Passing through the signed type keeps the two's complement pattern: -2 becomes
                // 0xFFFE.
                raw = static_cast<uint16_t>(static_cast<int16_t>(values[i]));
                break;
            case 32:
                raw = static_cast<uint32_t>(static_cast<int32_t>(values[i]));
                break;
            case -32:
                raw = std::bit_cast<uint32_t>(static_cast<float>(values[i]));
                break;
            case -64:
                raw = std::bit_cast<uint64_t>(values[i]);
                break;
            default:
                break;
        }
        // The highest byte goes first: for two bytes the shifts are 8 then 0, so 0x1234 is stored
        // as 12 34.
        for (size_t b = 0; b < size; ++b) out[i * size + b] = static_cast<uint8_t>(raw >> (8 * (size - 1 - b)));
    }
    return out;
}

std::vector<uint8_t> fixtureBytes(const FITSFixture& fixture) {
    std::vector<double> samples = fixture.samples;
    // Fills missing samples with zeros, and also drops those beyond the image's size.
    samples.resize(static_cast<size_t>(fixture.width * fixture.height * fixture.channels), 0.0);
    std::vector<std::string> cards;
    for (const auto& [keyword, value] : fixture.cards) {
        std::string card = keyword;
        // The keyword fills exactly eight columns before the "= ": GAIN gets four spaces, and a
        // longer keyword is cut.
        card.resize(8, ' ');
        card += "= " + value;
        cards.push_back(card);
    }
    const auto payload = encodeSamples(fixture.bits, samples);
    const auto bytes = FITS::plainFITS(fixture.bits, fixture.width, fixture.height, fixture.channels, cards, {},
                                       std::span<const uint8_t>(payload));
    return {bytes.span().begin(), bytes.span().end()};
}

void writeFixture(const std::filesystem::path& path, const FITSFixture& fixture) {
    writeFile(path, fixtureBytes(fixture));
}

FITS makeImage(int64_t width, int64_t height, int64_t channels, const std::function<float(int64_t)>& value) {
    FITS image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    // The buffer starts without defined contents, so the loop below has to set every sample.
    image.pixels = SharedBuffer<float>::uninitialized(static_cast<size_t>(width * height * channels));
    const auto pixels = image.pixels.mutableSpan();
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = value(static_cast<int64_t>(i));
    return image;
}

std::vector<uint8_t> littleEndianSamples(const FITS& image) {
    std::vector<uint8_t> out(image.pixels.size() * 4);
    std::memcpy(out.data(), image.pixels.data(), out.size());  // this machine is little-endian
    return out;
}

}  // namespace tarvo::test
