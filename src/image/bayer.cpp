// Bayer mosaics: the pattern a header declares, and the three-colour image a
// mosaic becomes, bilinear or with the Malvar-He-Cutler filters.

#include "image/bayer.h"

#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarvo {

namespace {

constexpr int64_t blockRows = 128;  // cancellation is honoured between blocks
constexpr int64_t parallelPixels = 262'144;
constexpr int maximumWorkers = 6;

std::optional<int> colourOfLetter(char letter) {
    switch (letter) {
        case 'R':
            return BayerPattern::red;
        case 'G':
            return BayerPattern::green;
        case 'B':
            return BayerPattern::blue;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string_view rawValue(BayerDemosaicing method) {
    switch (method) {
        case BayerDemosaicing::bilinear:
            return "Bilineal";
        case BayerDemosaicing::malvar:
            return "Malvar–He–Cutler (prueba)";
    }
    return {};
}

std::optional<BayerDemosaicing> bayerDemosaicing(std::string_view text) {
    for (const auto method : allBayerDemosaicings) {
        if (rawValue(method) == text) return method;
    }
    return std::nullopt;
}

std::optional<BayerPattern> BayerPattern::of(const FITS& image) {
    const auto* declared = image.value("BAYERPAT");
    if (!declared) return std::nullopt;
    const std::string text = uppercased(*declared);
    if (text.empty()) return std::nullopt;
    constexpr std::string_view accepted[] = {"RGGB", "BGGR", "GRBG", "GBRG"};
    if (image.channels != 1 || std::ranges::find(accepted, text) == std::end(accepted))
        throw HDRError("Mosaico Bayer incompatible: %@.", text);

    // An odd offset, negative ones included, moves the pattern by one cell.
    const auto odd = [&](std::string_view keyword) { return image.integerValue(keyword).value_or(0) % 2 != 0; };
    const int offset = 2 * (odd("YBAYROFF") ? 1 : 0) + (odd("XBAYROFF") ? 1 : 0);
    BayerPattern pattern;
    for (int i = 0; i < 4; ++i)
        pattern.colors[static_cast<size_t>(i)] = *colourOfLetter(text[static_cast<size_t>(i ^ offset)]);
    return pattern;
}

namespace {

// One worker's view of a demosaicing: it reads the shared mosaic and writes
// the rows it is given.
class Demosaic {
public:
    Demosaic(const BayerPattern& pattern, const FITS& mosaic, BayerDemosaicing method)
        : pattern_(pattern),
          w_(mosaic.width),
          h_(mosaic.height),
          n_(mosaic.width * mosaic.height),
          malvar_(method == BayerDemosaicing::malvar),
          source_(mosaic.pixels.data()),
          flags_(mosaic.quality ? mosaic.quality->data() : nullptr) {
        // Every pattern the header can declare has green on one diagonal and
        // red facing blue on the other; the interior shortcut relies on it.
        const auto& c = pattern.colors;
        const auto redAndBlue = [](int a, int b) { return a + b == 2 && a != b; };
        standard_ = (c[1] == BayerPattern::green && c[2] == BayerPattern::green && redAndBlue(c[0], c[3])) ||
                    (c[0] == BayerPattern::green && c[3] == BayerPattern::green && redAndBlue(c[1], c[2]));
    }

    FITS run(const FITS& mosaic) {
        auto pixels = SharedBuffer<float>::uninitialized(static_cast<size_t>(3 * n_));
        auto quality = SharedBuffer<uint8_t>::uninitialized(static_cast<size_t>(3 * n_));
        out_ = pixels.mutableSpan().data();
        outFlags_ = quality.mutableSpan().data();
        const int workers = n_ >= parallelPixels ? maximumWorkers : 1;
        for (int64_t start = 0; start < h_; start += blockRows) {
            checkCancellation();
            const int64_t rows = std::min(blockRows, h_ - start);
            parallelFor(rows,
                        [&](Range range) {
                            for (const auto r : range) row(start + r);
                        },
                        {.maxWorkers = workers});
        }
        FITS result;
        result.width = w_;
        result.height = h_;
        result.channels = 3;
        result.cards = mosaic.cards;
        result.keywords = mosaic.keywords;
        result.pixels = std::move(pixels);
        result.quality = std::move(quality);
        return result;
    }

private:
    uint8_t sampleFlags(int64_t i) const {
        return PixelQuality::sample(source_[i], flags_ ? std::optional<uint8_t>(flags_[i]) : std::nullopt);
    }

    void put(int colour, int64_t i, float value, uint8_t flags) const {
        out_[colour * n_ + i] = value;
        outFlags_[colour * n_ + i] = flags;
    }

    void row(int64_t y) const {
        const bool interiorRow = y >= 1 && y <= h_ - 2;
        const bool malvarRow = malvar_ && y >= 2 && y <= h_ - 3;
        for (int64_t x = 0; x < w_; ++x) {
            const int64_t i = y * w_ + x;
            const int own = pattern_.colorAt(x, y);
            put(own, i, source_[i], sampleFlags(i));
            if (malvarRow && x >= 2 && x <= w_ - 3 && malvarSample(i, BayerPattern::cell(x, y))) continue;
            if (standard_ && interiorRow && x >= 1 && x <= w_ - 2 && interiorBilinear(i, x, y, own)) continue;
            bilinear(i, x, y, own);
        }
    }

    // The mean of the neighbours of each missing colour in the 3 × 3 window,
    // clipped to the image; a neighbour that is not finite adds its flags
    // but no value.
    void bilinear(int64_t i, int64_t x, int64_t y, int own) const {
        float sum[3] = {0, 0, 0};
        int count[3] = {0, 0, 0};
        uint8_t flags[3] = {0, 0, 0};
        for (int64_t yy = std::max<int64_t>(y - 1, 0); yy <= std::min(y + 1, h_ - 1); ++yy) {
            for (int64_t xx = std::max<int64_t>(x - 1, 0); xx <= std::min(x + 1, w_ - 1); ++xx) {
                const int colour = pattern_.colorAt(xx, yy);
                if (colour == own) continue;
                const int64_t j = yy * w_ + xx;
                const float v = source_[j];
                flags[colour] |= sampleFlags(j);
                if (std::isfinite(v)) {
                    sum[colour] += v;
                    ++count[colour];
                }
            }
        }
        for (int colour = 0; colour < 3; ++colour) {
            if (colour == own) continue;
            const float value = sum[colour] / static_cast<float>(count[colour]);  // NaN without a neighbour
            put(colour, i, value, PixelQuality::sample(value, flags[colour]));
        }
    }

    // The same means inside the image when all nine samples are finite,
    // added in the window's order: the general path gives the same values.
    bool interiorBilinear(int64_t i, int64_t x, int64_t y, int own) const {
        const float* above = source_ + i - w_;
        const float* here = source_ + i;
        const float* below = source_ + i + w_;
        const float ul = above[-1], u = above[0], ur = above[1], l = here[-1], r = here[1], dl = below[-1],
                    d = below[0], dr = below[1];
        if (!std::isfinite(ul + u + ur + l + here[0] + r + dl + d + dr)) return false;
        if (own == BayerPattern::green) {
            const int horizontal = pattern_.colorAt(x + 1, y), vertical = pattern_.colorAt(x, y + 1);
            const float h = ((0.0f + l) + r) / 2, v = ((0.0f + u) + d) / 2;
            put(horizontal, i, h, meanFlags(h, {i - 1, i + 1}));
            put(vertical, i, v, meanFlags(v, {i - w_, i + w_}));
        } else {
            const float green = ((((0.0f + u) + l) + r) + d) / 4;
            const float opposite = ((((0.0f + ul) + ur) + dl) + dr) / 4;
            put(BayerPattern::green, i, green, meanFlags(green, {i - w_, i - 1, i + 1, i + w_}));
            put(2 - own, i, opposite, meanFlags(opposite, {i - w_ - 1, i - w_ + 1, i + w_ - 1, i + w_ + 1}));
        }
        return true;
    }

    uint8_t meanFlags(float value, std::initializer_list<int64_t> members) const {
        uint8_t flags = 0;
        if (flags_) {
            for (const auto j : members) flags |= flags_[j];
        } else {
            flags = PixelQuality::unknownSaturation;
        }
        return PixelQuality::sample(value, flags);
    }

    // The Malvar-He-Cutler 5 × 5 filters at a pixel two or more samples
    // from every edge; false where they cannot be used.
    bool malvarSample(int64_t i, int site) const {
        const float* s = source_;
        const int64_t w = w_;
        const float P = s[i];
        const float H1 = s[i - 1] + s[i + 1];
        const float V1 = s[i - w] + s[i + w];
        const float H2 = s[i - 2] + s[i + 2];
        const float V2 = s[i - 2 * w] + s[i + 2 * w];
        const float D = s[i - w - 1] + s[i - w + 1] + s[i + w - 1] + s[i + w + 1];
        if (!std::isfinite(P + H1 + V1 + H2 + V2 + D)) return false;
        uint8_t flags = PixelQuality::unknownSaturation;
        if (flags_) {
            const uint8_t* q = flags_;
            flags = q[i] | q[i - 1] | q[i + 1] | q[i - w] | q[i + w] | q[i - 2] | q[i + 2] | q[i - 2 * w] |
                    q[i + 2 * w] | q[i - w - 1] | q[i - w + 1] | q[i + w - 1] | q[i + w + 1];
            if (!PixelQuality::isUsable(flags)) return false;
        }
        const int own = pattern_.colors[static_cast<size_t>(site)];
        float value[3] = {P, P, P};
        if (own == BayerPattern::green) {
            value[pattern_.colors[static_cast<size_t>(site ^ 1)]] = (5 * P + 4 * H1 - H2 - D + 0.5f * V2) / 8;
            value[pattern_.colors[static_cast<size_t>(site ^ 2)]] = (5 * P + 4 * V1 - V2 - D + 0.5f * H2) / 8;
        } else {
            value[BayerPattern::green] = (4 * P + 2 * (H1 + V1) - (H2 + V2)) / 8;
            value[2 - own] = (6 * P + 2 * D - 1.5f * (H2 + V2)) / 8;
        }
        if (!std::isfinite(value[0]) || !std::isfinite(value[1]) || !std::isfinite(value[2])) return false;
        for (int colour = 0; colour < 3; ++colour) {
            if (colour != own) put(colour, i, value[colour], flags);
        }
        return true;
    }

    const BayerPattern& pattern_;
    int64_t w_;
    int64_t h_;
    int64_t n_;
    bool malvar_;
    bool standard_ = false;
    const float* source_;
    const uint8_t* flags_;
    float* out_ = nullptr;
    uint8_t* outFlags_ = nullptr;
};

}  // namespace

FITS BayerPattern::reveal(const FITS& mosaic, BayerDemosaicing method) const {
    if (std::ranges::any_of(colors, [](int c) { return c < red || c > blue; }))
        throw std::invalid_argument("A Bayer pattern holds red, green and blue cells only");
    if (mosaic.width < 1 || mosaic.height < 1 || static_cast<int64_t>(mosaic.pixels.size()) < mosaic.plane() ||
        (mosaic.quality && static_cast<int64_t>(mosaic.quality->size()) < mosaic.plane()))
        throw std::invalid_argument("A mosaic holds at least one plane of samples");
    return Demosaic(*this, mosaic, method).run(mosaic);
}

}  // namespace tarvo
