// Bayer mosaics: the pattern a header declares, and the three-colour image a
// mosaic becomes, bilinear or with the Malvar-He-Cutler filters.

#include "image/bayer.h"

#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"
#include "platform/text.h"
#include "platform/vector_lanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tarvo {

namespace {

constexpr int64_t blockRows = 128;  // cancellation is honoured between blocks
constexpr int64_t parallelPixels = 262'144;
// Every core: the rows are independent, and no core should idle through a light.
constexpr int maximumWorkers = 0;

// Pixels a block of a row takes at once: whole vectors of samples and of flags.
constexpr int64_t floatLanes = 4;
constexpr int64_t byteLanes = 16;
constexpr int64_t blockPixels = 64;
static_assert(blockPixels % byteLanes == 0 && blockPixels % floatLanes == 0);

constexpr IntLanes evenLanes = {-1, 0, -1, 0};
constexpr ByteLanes evenBytes = {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};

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
        FITS result = FITS::headerOf(mosaic, 3);
        result.pixels = std::move(pixels);
        result.quality = std::move(quality);
        return result;
    }

private:
    // The colours around a site of the pattern: its own, its horizontal and
    // vertical neighbours' and its diagonal neighbours'.
    struct Site {
        int own, horizontal, vertical, diagonal;
    };
    Site siteOf(int cell) const {
        const auto colour = [&](int k) { return pattern_.colors[static_cast<size_t>(k)]; };
        return {colour(cell), colour(cell ^ 1), colour(cell ^ 2), colour(cell ^ 3)};
    }

    uint8_t storedFlags(int64_t i) const { return flags_ ? flags_[i] : PixelQuality::unknownSaturation; }

    void put(int colour, int64_t i, float value, uint8_t flags) const {
        out_[colour * n_ + i] = value;
        outFlags_[colour * n_ + i] = flags;
    }

    // The sample itself goes to its own colour's plane.
    void own(int colour, int64_t i) const {
        put(colour, i, source_[i], PixelQuality::sample(source_[i], storedFlags(i)));
    }

    void row(int64_t y) const {
        const int64_t w = w_;
        const Site sites[2] = {siteOf(BayerPattern::cell(0, y)), siteOf(BayerPattern::cell(1, y))};
        const auto edge = [&](int64_t x) {
            own(sites[x & 1].own, y * w + x);
            bilinear(y * w + x, x, y, sites[x & 1].own);
        };
        if (y < 1 || y > h_ - 2) {
            for (int64_t x = 0; x < w; ++x) edge(x);
            return;
        }
        const bool malvarRow = malvar_ && y >= 2 && y <= h_ - 3;
        edge(0);
        int64_t x = 1;
        // The columns whose whole window lies inside the image go a block at
        // a time, computed as if every sample were finite (and, for the
        // filters, usable); a block where that fails is done again pixel by
        // pixel.
        const int64_t margin = malvarRow ? 2 : 1;
        if (standard_ && w - 2 * margin >= blockPixels) {
            const RowPlanes planes = planesOf(y, sites);
            for (; x < margin; ++x) interior(y, x, sites[x & 1], malvarRow);
            for (int64_t start = margin; start < w - margin; start += blockPixels) {
                const int64_t block = std::min(start, w - margin - blockPixels);  // the last one may overlap
                const bool done = malvarRow ? malvarBlock(planes, y, block) : bilinearBlock(planes, y, block);
                if (done) continue;
                for (int64_t j = block; j < block + blockPixels; ++j) interior(y, j, sites[j & 1], malvarRow);
            }
            x = w - margin;
        }
        for (; x < w - 1; ++x) interior(y, x, sites[x & 1], malvarRow);
        if (w > 1) edge(w - 1);
    }

    // One pixel inside the outermost rows and columns.
    void interior(int64_t y, int64_t x, const Site& site, bool malvarRow) const {
        const int64_t i = y * w_ + x;
        own(site.own, i);
        if (malvarRow && x >= 2 && x <= w_ - 3 && malvarSample(i, site)) return;
        if (!(standard_ && interiorBilinear(i, site))) bilinear(i, x, y, site.own);
    }

    // Where the blocks of one row of a standard pattern write: the row holds
    // green and one other colour, and the rows above and below it the third.
    struct RowPlanes {
        float* green;
        float* rowColour;
        float* otherColour;
        uint8_t* greenFlags;
        uint8_t* rowColourFlags;
        uint8_t* otherColourFlags;
        int64_t greenParity;  // of the row's green columns

        // All ones in the lanes of green sites, for a block from column x0.
        IntLanes greenLanes(int64_t x0) const { return (x0 & 1) == greenParity ? evenLanes : ~evenLanes; }
        ByteLanes greenBytes(int64_t x0) const { return (x0 & 1) == greenParity ? evenBytes : ~evenBytes; }
    };
    RowPlanes planesOf(int64_t y, const Site (&sites)[2]) const {
        const int64_t greenParity = sites[0].own == BayerPattern::green ? 0 : 1;
        const Site& green = sites[greenParity];
        const int64_t row = y * w_;
        const auto plane = [&](int colour) { return colour * n_ + row; };
        return {out_ + plane(BayerPattern::green),
                out_ + plane(green.horizontal),
                out_ + plane(green.vertical),
                outFlags_ + plane(BayerPattern::green),
                outFlags_ + plane(green.horizontal),
                outFlags_ + plane(green.vertical),
                greenParity};
    }

    // The means of interiorBilinear() over the block of pixels from column
    // x0, lane by lane with its operations. Where a pixel's three values are
    // finite, so were the samples its means took, and the general path gives
    // the same values and flags; false, having written the block, when some
    // pixel's are not.
    bool bilinearBlock(const RowPlanes& planes, int64_t y, int64_t x0) const {
        const int64_t w = w_;
        const IntLanes green = planes.greenLanes(x0);
        const FloatLanes zero{};
        IntLanes unnumbered{};
        for (int64_t k = 0; k < blockPixels; k += floatLanes) {
            const float* c = source_ + y * w + x0 + k;
            const FloatLanes centre = loadLanes(c);
            const FloatLanes l = loadLanes(c - 1), r = loadLanes(c + 1), u = loadLanes(c - w), d = loadLanes(c + w);
            const FloatLanes ul = loadLanes(c - w - 1), ur = loadLanes(c - w + 1), dl = loadLanes(c + w - 1),
                             dr = loadLanes(c + w + 1);
            const FloatLanes h = ((zero + l) + r) / 2, v = ((zero + u) + d) / 2;
            const FloatLanes edges = ((((zero + u) + l) + r) + d) / 4;
            const FloatLanes corners = ((((zero + ul) + ur) + dl) + dr) / 4;
            unnumbered |= notFinite(put(planes, x0 + k, green, centre, {h, v}, {edges, corners}));
        }
        if (!flags_) {
            fillFlags(planes, x0);
        } else {
            const ByteLanes greenBytes = planes.greenBytes(x0);
            for (int64_t k = 0; k < blockPixels; k += byteLanes) {
                const uint8_t* c = flags_ + y * w + x0 + k;
                const ByteLanes h = loadLanes(c - 1) | loadLanes(c + 1), v = loadLanes(c - w) | loadLanes(c + w);
                const ByteLanes corners =
                    (loadLanes(c - w - 1) | loadLanes(c - w + 1)) | (loadLanes(c + w - 1) | loadLanes(c + w + 1));
                put(planes, x0 + k, greenBytes, loadLanes(c), {h, v}, {h | v, corners});
            }
        }
        return !anyLane(unnumbered);
    }

    // The filters of malvarSample() over the block of pixels from column x0,
    // lane by lane with its operations; false, having written the block,
    // when they cannot be used at some pixel: a sum or an estimate that is
    // not finite, or a window whose flags are not usable.
    bool malvarBlock(const RowPlanes& planes, int64_t y, int64_t x0) const {
        const int64_t w = w_;
        const IntLanes green = planes.greenLanes(x0);
        IntLanes unnumbered{};
        for (int64_t k = 0; k < blockPixels; k += floatLanes) {
            const float* c = source_ + y * w + x0 + k;
            const FloatLanes P = loadLanes(c);
            const FloatLanes H1 = loadLanes(c - 1) + loadLanes(c + 1);
            const FloatLanes V1 = loadLanes(c - w) + loadLanes(c + w);
            const FloatLanes H2 = loadLanes(c - 2) + loadLanes(c + 2);
            const FloatLanes V2 = loadLanes(c - 2 * w) + loadLanes(c + 2 * w);
            const FloatLanes D =
                loadLanes(c - w - 1) + loadLanes(c - w + 1) + loadLanes(c + w - 1) + loadLanes(c + w + 1);
            const FloatLanes sum = P + H1 + V1 + H2 + V2 + D;
            const FloatLanes horizontal = (5 * P + 4 * H1 - H2 - D + 0.5f * V2) / 8;
            const FloatLanes vertical = (5 * P + 4 * V1 - V2 - D + 0.5f * H2) / 8;
            const FloatLanes greenEstimate = (4 * P + 2 * (H1 + V1) - (H2 + V2)) / 8;
            const FloatLanes opposite = (6 * P + 2 * D - 1.5f * (H2 + V2)) / 8;
            unnumbered |=
                notFinite(sum + put(planes, x0 + k, green, P, {horizontal, vertical}, {greenEstimate, opposite}));
        }
        if (!flags_) {
            fillFlags(planes, x0);
            return !anyLane(unnumbered);
        }
        const ByteLanes greenBytes = planes.greenBytes(x0);
        ByteLanes unusable{};
        for (int64_t k = 0; k < blockPixels; k += byteLanes) {
            const uint8_t* c = flags_ + y * w + x0 + k;
            const ByteLanes centre = loadLanes(c);
            const ByteLanes window = centre | loadLanes(c - 1) | loadLanes(c + 1) | loadLanes(c - w) |
                                     loadLanes(c + w) | loadLanes(c - 2) | loadLanes(c + 2) | loadLanes(c - 2 * w) |
                                     loadLanes(c + 2 * w) | loadLanes(c - w - 1) | loadLanes(c - w + 1) |
                                     loadLanes(c + w - 1) | loadLanes(c + w + 1);
            put(planes, x0 + k, greenBytes, centre, {window, window}, {window, window});
            unusable |= window & PixelQuality::unusable;
        }
        return !anyLane(unnumbered) && !anyLane(unusable);
    }

    // The estimates of a block's pixels for their two missing colours.
    template <class Vector>
    struct Missing {
        Vector first, second;  // at green sites the row's colour, else green; then the other rows' colour
    };

    // Writes a vector of pixels from column x: their own samples and their
    // estimates at green sites and at the others, each lane taking the one
    // its site needs. Returns the sum of what it wrote, for the check.
    static FloatLanes put(const RowPlanes& planes, int64_t x, IntLanes green, FloatLanes own,
                          Missing<FloatLanes> atGreen, Missing<FloatLanes> atOther) {
        const FloatLanes g = select(green, own, atOther.first);
        const FloatLanes r = select(green, atGreen.first, own);
        const FloatLanes o = select(green, atGreen.second, atOther.second);
        storeLanes(planes.green + x, g);
        storeLanes(planes.rowColour + x, r);
        storeLanes(planes.otherColour + x, o);
        return (g + r) + o;  // an overflow here only costs a redo
    }
    static void put(const RowPlanes& planes, int64_t x, ByteLanes green, ByteLanes own, Missing<ByteLanes> atGreen,
                    Missing<ByteLanes> atOther) {
        storeLanes(planes.greenFlags + x, select(green, own, atOther.first));
        storeLanes(planes.rowColourFlags + x, select(green, atGreen.first, own));
        storeLanes(planes.otherColourFlags + x, select(green, atGreen.second, atOther.second));
    }

    // Without a map every sample of a block that needs no redo is finite,
    // and its flags are unknownSaturation in every plane.
    static void fillFlags(const RowPlanes& planes, int64_t x0) {
        for (uint8_t* flags : {planes.greenFlags, planes.rowColourFlags, planes.otherColourFlags})
            std::memset(flags + x0, PixelQuality::unknownSaturation, blockPixels);
    }

    // The mean of the neighbours of each missing colour in the 3 × 3 window,
    // clipped to the image; a neighbour that is not finite adds its flags
    // but no value.
    void bilinear(int64_t i, int64_t x, int64_t y, int ownColour) const {
        float sum[3] = {0, 0, 0};
        int count[3] = {0, 0, 0};
        uint8_t flags[3] = {0, 0, 0};
        for (int64_t yy = std::max<int64_t>(y - 1, 0); yy <= std::min(y + 1, h_ - 1); ++yy) {
            for (int64_t xx = std::max<int64_t>(x - 1, 0); xx <= std::min(x + 1, w_ - 1); ++xx) {
                const int colour = pattern_.colorAt(xx, yy);
                if (colour == ownColour) continue;
                const int64_t j = yy * w_ + xx;
                const float v = source_[j];
                flags[colour] |= PixelQuality::sample(v, storedFlags(j));
                if (std::isfinite(v)) {
                    sum[colour] += v;
                    ++count[colour];
                }
            }
        }
        for (int colour = 0; colour < 3; ++colour) {
            if (colour == ownColour) continue;
            const float value = sum[colour] / static_cast<float>(count[colour]);  // NaN without a neighbour
            put(colour, i, value, PixelQuality::sample(value, flags[colour]));
        }
    }

    // The same means inside the image when all nine samples are finite,
    // added in the window's order: the general path gives the same values.
    bool interiorBilinear(int64_t i, const Site& site) const {
        const int64_t w = w_;
        const float* s = source_ + i;
        const float ul = s[-w - 1], u = s[-w], ur = s[-w + 1], l = s[-1], r = s[1], dl = s[w - 1], d = s[w],
                    dr = s[w + 1];
        if (!std::isfinite(ul + u + ur + l + s[0] + r + dl + d + dr)) return false;
        const uint8_t* q = flags_ ? flags_ + i : nullptr;
        const auto flagsOf = [&](float value, uint8_t stored) {
            return PixelQuality::sample(value, q ? stored : PixelQuality::unknownSaturation);
        };
        if (site.own == BayerPattern::green) {
            const float h = ((0.0f + l) + r) / 2, v = ((0.0f + u) + d) / 2;
            put(site.horizontal, i, h, flagsOf(h, q ? q[-1] | q[1] : 0));
            put(site.vertical, i, v, flagsOf(v, q ? q[-w] | q[w] : 0));
        } else {
            const float green = ((((0.0f + u) + l) + r) + d) / 4;
            const float opposite = ((((0.0f + ul) + ur) + dl) + dr) / 4;
            put(BayerPattern::green, i, green, flagsOf(green, q ? q[-w] | q[-1] | q[1] | q[w] : 0));
            put(site.diagonal, i, opposite, flagsOf(opposite, q ? q[-w - 1] | q[-w + 1] | q[w - 1] | q[w + 1] : 0));
        }
        return true;
    }

    // The Malvar-He-Cutler 5 × 5 filters at a pixel two or more samples
    // from every edge; false where they cannot be used.
    bool malvarSample(int64_t i, const Site& site) const {
        const float* s = source_ + i;
        const int64_t w = w_;
        const float P = s[0];
        const float H1 = s[-1] + s[1];
        const float V1 = s[-w] + s[w];
        const float H2 = s[-2] + s[2];
        const float V2 = s[-2 * w] + s[2 * w];
        const float D = s[-w - 1] + s[-w + 1] + s[w - 1] + s[w + 1];
        if (!std::isfinite(P + H1 + V1 + H2 + V2 + D)) return false;
        uint8_t flags = PixelQuality::unknownSaturation;
        if (flags_) {
            const uint8_t* q = flags_ + i;
            flags = q[0] | q[-1] | q[1] | q[-w] | q[w] | q[-2] | q[2] | q[-2 * w] | q[2 * w] | q[-w - 1] | q[-w + 1] |
                    q[w - 1] | q[w + 1];
            if (!PixelQuality::isUsable(flags)) return false;
        }
        float value[3] = {P, P, P};
        if (site.own == BayerPattern::green) {
            value[site.horizontal] = (5 * P + 4 * H1 - H2 - D + 0.5f * V2) / 8;
            value[site.vertical] = (5 * P + 4 * V1 - V2 - D + 0.5f * H2) / 8;
        } else {
            value[BayerPattern::green] = (4 * P + 2 * (H1 + V1) - (H2 + V2)) / 8;
            value[2 - site.own] = (6 * P + 2 * D - 1.5f * (H2 + V2)) / 8;
        }
        if (!std::isfinite(value[0]) || !std::isfinite(value[1]) || !std::isfinite(value[2])) return false;
        for (int colour = 0; colour < 3; ++colour) {
            if (colour != site.own) put(colour, i, value[colour], flags);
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
