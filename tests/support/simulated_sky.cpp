/*
 * Scatters stars over a field from a seed, then renders that field through a pose into frames
 * whose true positions are known. The constructor fixes the star list once; each call of frame
 * works on its own buffers and leaves the sky unchanged. Samples are computed in parallel bands of
 * rows, and hot pixels are added afterwards in sequence. Noisy, noiseless and trail-free versions
 * come out of the same pass, so they differ only by the effect in question. The remaining
 * functions build header cards and images and write them as FITS files.
 */
#include "support/simulated_sky.h"

#include "platform/numbers.h"
#include "platform/parallel.h"
#include "support/noise.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace tarvo::test {

namespace {

// The unit of parallel work. A band writes only its own rows, so threads never touch the same
// sample.
constexpr int64_t bandRows = 64;

// A sequential generator for the layout of the sky.
class Sequence {
public:
    explicit Sequence(uint64_t seed) : state_(mixBits(seed)) {}
    // The new state serves both this draw and the next one, so each value depends on how many
    // draws came before. Adding or reordering calls changes everything drawn later.
    double uniform() { return unitOf(state_ = mixBits(state_)); }
    double between(double low, double high) { return low + (high - low) * uniform(); }

private:
    uint64_t state_;
};

// Letters other than R and G count as blue; nothing checks them.
int colourOfLetter(char c) { return c == 'R' ? 0 : c == 'G' ? 1 : 2; }

// A star moved onto the frame's grid, its peak already adjusted for transparency and blur.
struct FrameStar {
    double x, y;
    double peak;
    std::array<double, 3> colour;
};

}  // namespace

// Only the length of the Bayer pattern is checked. The field may end up with fewer stars than
// asked for, when the separation leaves no room.
SimulatedSky::SimulatedSky(SkyOptions options) : options_(std::move(options)) {
    if (!options_.bayer.empty() && options_.bayer.size() != 4)
        throw std::invalid_argument("Bayer pattern of 4 letters");
    Sequence sequence(options_.seed);
    // Stars thrown at random, each kept only when it lies far enough from
    // those already kept; a grid of cells keeps the test local.
    const double cellSide = std::max(options_.separation, 1.0);
    // A cell is at least as wide as the separation, so a star that is too close can only lie in
    // the same cell or one of its eight neighbours. A width of 1024 with separation 20 gives 52 +
    // 1 = 53 columns.
    const auto columns = static_cast<int64_t>(std::ceil(static_cast<double>(options_.width) / cellSide)) + 1;
    const auto rows = static_cast<int64_t>(std::ceil(static_cast<double>(options_.height) / cellSide)) + 1;
    std::vector<std::vector<int32_t>> cells(static_cast<size_t>(columns * rows));
    // A Gaussian's full width at half maximum is about 2.355 sigma, so a width of 3 pixels means a
    // sigma of about 1.27.
    const double sigma = options_.fwhm / (2 * std::sqrt(2 * std::numbers::ln2));
    // Peaks are drawn evenly in the logarithm, so both limits must be above zero.
    const double logLow = std::log(options_.faintestPeak), logHigh = std::log(options_.brightestPeak);
    // The cap of 200 attempts per wanted star ends the loop in a field too crowded to fill.
    for (int attempt = 0; static_cast<int>(stars_.size()) < options_.starCount && attempt < 200 * options_.starCount;
         ++attempt) {
        const double x = sequence.between(options_.margin, static_cast<double>(options_.width - 1) - options_.margin);
        const double y = sequence.between(options_.margin, static_cast<double>(options_.height - 1) - options_.margin);
        const double peak = std::exp(sequence.between(logLow, logHigh));
        // A braced list is evaluated from left to right, so red is always drawn before blue. All
        // draws of a candidate happen before the distance test; testing earlier would shift the
        // sequence for every later star.
        const std::array<double, 3> colour{sequence.between(0.6, 1.2), 1.0, sequence.between(0.6, 1.2)};
        const auto cx = static_cast<int64_t>(x / cellSide), cy = static_cast<int64_t>(y / cellSide);
        bool apart = true;
        for (int64_t j = std::max<int64_t>(cy - 1, 0); j <= std::min(cy + 1, rows - 1) && apart; ++j) {
            for (int64_t i = std::max<int64_t>(cx - 1, 0); i <= std::min(cx + 1, columns - 1) && apart; ++i) {
                for (const auto k : cells[static_cast<size_t>(j * columns + i)]) {
                    const auto& s = stars_[static_cast<size_t>(k)];
                    if (std::hypot(s.x - x, s.y - y) < options_.separation) apart = false;
                }
            }
        }
        if (!apart) continue;
        // The size before the push is the index the new star is about to get.
        cells[static_cast<size_t>(cy * columns + cx)].push_back(static_cast<int32_t>(stars_.size()));
        stars_.push_back({x, y, peak, 2 * std::numbers::pi * sigma * sigma * peak, colour});
    }
}

// Turns and scales about the frame's centre, then shifts. The offsets x and y are chosen so that
// the centre lands on itself plus (dx, dy). On a 101 × 101 frame turned by 90 degrees, a is 0 and
// b is 1, which gives x = 100 and y = 0, and (50, 50) maps to (50, 50).
Alignment SimulatedSky::alignmentOf(const FramePose& pose, int64_t width, int64_t height) {
    const double cx = static_cast<double>(width - 1) / 2, cy = static_cast<double>(height - 1) / 2;
    const double angle = pose.rotation * std::numbers::pi / 180;
    Alignment alignment;
    alignment.a = pose.scale * std::cos(angle);
    alignment.b = pose.scale * std::sin(angle);
    alignment.x = cx + pose.dx - alignment.a * cx + alignment.b * cy;
    alignment.y = cy + pose.dy - alignment.b * cx - alignment.a * cy;
    return alignment;
}

// Places the stars, sorts them into bands, renders the bands in parallel, then adds hot pixels and
// headers. The result depends only on the sky and the options passed in.
SkyFrame SimulatedSky::frame(const FrameOptions& frameOptions) const {
    const auto& o = options_;
    const int64_t w = o.width, h = o.height;
    SkyFrame result;
    result.truth = alignmentOf(frameOptions.pose, w, h);
    const auto& T = result.truth;

    // Pose scale and defocus both widen the stars. The peak is divided by the square of this
    // factor further down, so the flux stays: at a factor of 2, a peak of 1000 becomes 250.
    const double scale = frameOptions.pose.scale * frameOptions.fwhmScale;
    const double sigma = o.fwhm / (2 * std::sqrt(2 * std::numbers::ln2)) * scale;
    // The smear stretches each profile by √e along its axis and shrinks it by
    // as much across, so that σ² stays the product of the two.
    const double stretch = std::sqrt(std::max(frameOptions.elongation, 1.0));
    // An elongation of 4 gives 2 sigma along and half a sigma across. Values below 1 count as 1.
    const double sigmaAlong = sigma * stretch, sigmaAcross = sigma / stretch;
    const double smearCos = std::cos(frameOptions.elongationAngle * std::numbers::pi / 180);
    const double smearSin = std::sin(frameOptions.elongationAngle * std::numbers::pi / 180);
    // At 6 sigma the profile has dropped to about 1.5e-8 of its peak, so cutting it there is not
    // visible. The extra pixel makes up for rounding the centre down.
    const int64_t reach = static_cast<int64_t>(std::ceil(6 * sigmaAlong)) + 1;
    std::vector<FrameStar> placed;
    for (const auto& s : stars_) {
        const auto p = T.point({s.x, s.y});
        const double peak = s.peak * frameOptions.transparency / (scale * scale);
        // Stars outside the frame are kept here as well, since their light can spill over the
        // edge; the reported list takes only those inside it.
        placed.push_back({p.x, p.y, peak, s.colour});
        if (p.x >= 0 && p.y >= 0 && p.x < static_cast<double>(w) && p.y < static_cast<double>(h))
            result.stars.push_back({p.x, p.y, peak, 2 * std::numbers::pi * sigma * sigma * peak, s.colour});
    }

    // The stars that reach each band of rows.
    const int64_t bands = (h + bandRows - 1) / bandRows;
    // Indices into placed, in ascending order in each band, so the sums add up in a fixed order
    // whatever the number of threads.
    std::vector<std::vector<int32_t>> starsOfBand(static_cast<size_t>(bands));
    for (size_t k = 0; k < placed.size(); ++k) {
        const auto& s = placed[k];
        // Skips stars whose window cannot touch the frame, including those off to the side, which
        // the band range below would not notice.
        if (s.x < static_cast<double>(-reach) || s.x > static_cast<double>(w + reach) ||
            s.y < static_cast<double>(-reach) || s.y > static_cast<double>(h + reach))
            continue;
        // A star at row 130 with a reach of 9 covers rows 121 to 139 and so goes into bands 1 and
        // 2.
        const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::floor(s.y)) - reach) / bandRows;
        const int64_t last = std::min<int64_t>(h - 1, static_cast<int64_t>(std::floor(s.y)) + reach) / bandRows;
        for (int64_t b = first; b <= last; ++b) starsOfBand[static_cast<size_t>(b)].push_back(static_cast<int32_t>(k));
    }

    std::array<int, 4> cellColour{1, 1, 1, 1};
    const bool mosaic = !o.bayer.empty();
    if (mosaic)
        for (size_t i = 0; i < 4; ++i) cellColour[i] = colourOfLetter(o.bayer[i]);
    // The pattern is read row by row from the top left: for "GRBG", an odd x on an even y is index
    // 1, red. Mono frames give -1, for which factor returns 1 and colours have no effect.
    const auto colourAt = [&](int64_t x, int64_t y) {
        return mosaic ? cellColour[static_cast<size_t>(2 * (y & 1) + (x & 1))] : -1;
    };
    const auto factor = [](const std::array<double, 3>& c, int colour) {
        return colour < 0 ? 1.0 : c[static_cast<size_t>(colour)];
    };

    // Where a frame pixel lies on the sky, for the nebula.
    const double det = T.a * T.a + T.b * T.b;
    // The inverse of the alignment. The nebula is evaluated in sky coordinates, so it grows with
    // the pose's scale but keeps its surface brightness, unlike the stars. The scale must not be
    // zero.
    const auto skyOf = [&](double x, double y) {
        const double px = x - T.x, py = y - T.y;
        return Point2D{(T.a * px + T.b * py) / det, (-T.b * px + T.a * py) / det};
    };
    const double cx = static_cast<double>(w - 1) / 2, cy = static_cast<double>(h - 1) / 2;
    // The squared distance from the centre to a corner, so that the vignetting reaches its full
    // share exactly there.
    const double corner2 = cx * cx + cy * cy;
    // Both seeds enter the key: frames of one sky get different noise through noiseSeed, and the
    // same pair repeats it.
    const uint64_t noiseKey = mixBits(o.seed * 0x100000001B3ull ^ mixBits(frameOptions.noiseSeed));

    // Left uninitialized because the bands below write every sample. The third buffer is empty
    // without a trail and must not be written then.
    auto noiseless = SharedBuffer<float>::uninitialized(static_cast<size_t>(w * h));
    auto noisy = SharedBuffer<float>::uninitialized(static_cast<size_t>(w * h));
    auto withoutTrail = SharedBuffer<float>::uninitialized(frameOptions.trail ? static_cast<size_t>(w * h) : 0);
    const auto clean = noiseless.mutableSpan();
    const auto out = noisy.mutableSpan();
    const auto trailFree = withoutTrail.mutableSpan();
    const SkyTrail trail = frameOptions.trail.value_or(SkyTrail{});
    const double trailCos = std::cos(trail.angle * std::numbers::pi / 180);
    const double trailSin = std::sin(trail.angle * std::numbers::pi / 180);
    const double trailSigma = trail.fwhm / (2 * std::sqrt(2 * std::numbers::ln2));
    parallelFor(bands, [&](Range range) {
        std::vector<double> signal;
        for (const auto band : range) {
            const int64_t y0 = band * bandRows, y1 = std::min(h, y0 + bandRows);
            // The buffer is reused from band to band, so it has to be zeroed each time; its rows
            // count from y0.
            signal.assign(static_cast<size_t>((y1 - y0) * w), 0);
            for (const auto k : starsOfBand[static_cast<size_t>(band)]) {
                const auto& s = placed[static_cast<size_t>(k)];
                const int64_t sy = static_cast<int64_t>(std::floor(s.y)), sx = static_cast<int64_t>(std::floor(s.x));
                // The window is cut to this band's rows. A star across a border is drawn in parts
                // by each band it reaches, with no row counted twice.
                for (int64_t y = std::max(y0, sy - reach); y <= std::min(y1 - 1, sy + reach); ++y) {
                    for (int64_t x = std::max<int64_t>(0, sx - reach); x <= std::min(w - 1, sx + reach); ++x) {
                        const double dx = static_cast<double>(x) - s.x, dy = static_cast<double>(y) - s.y;
                        // The offset from the star in axes turned to the smear, so each direction
                        // can use its own sigma.
                        const double along = dx * smearCos + dy * smearSin, across = dy * smearCos - dx * smearSin;
                        signal[static_cast<size_t>((y - y0) * w + x)] +=
                            factor(s.colour, colourAt(x, y)) * s.peak *
                            std::exp(-(along * along / (2 * sigmaAlong * sigmaAlong) +
                                       across * across / (2 * sigmaAcross * sigmaAcross)));
                    }
                }
            }
            for (int64_t y = y0; y < y1; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    const int colour = colourAt(x, y);
                    double value = signal[static_cast<size_t>((y - y0) * w + x)];
                    if (o.nebula) {
                        const auto& n = *o.nebula;
                        const auto p = skyOf(static_cast<double>(x), static_cast<double>(y));
                        const double r2 = (p.x - n.x) * (p.x - n.x) + (p.y - n.y) * (p.y - n.y);
                        double cloud = n.peak * std::exp(-r2 / (2 * n.radius * n.radius));
                        // A core radius of zero means no core and would otherwise divide by zero.
                        if (n.coreRadius > 0) cloud += n.corePeak * std::exp(-r2 / (2 * n.coreRadius * n.coreRadius));
                        value += factor(n.colour, colour) * frameOptions.transparency * cloud;
                    }
                    // The glow grows linearly from zero at the left and top edges.
                    const double glow = frameOptions.skyGlow[0] * static_cast<double>(x) / static_cast<double>(w) +
                                        frameOptions.skyGlow[1] * static_cast<double>(y) / static_cast<double>(h);
                    // Transparency dims stars and nebula but not the sky background.
                    value += (o.sky + frameOptions.skyOffset + glow) * factor(o.skyColour, colour);
                    if (o.vignetting != 0) {
                        const double rx = static_cast<double>(x) - cx, ry = static_cast<double>(y) - cy;
                        // Vignetting dims sky and objects alike. With 0.3, a corner keeps 70 % of
                        // its light.
                        value *= 1 - o.vignetting * (rx * rx + ry * ry) / corner2;
                    }
                    const int64_t i = y * w + x;
                    double trailValue = 0;
                    if (frameOptions.trail) {
                        // Distance from the trail's line, which selects the Gaussian profile; the
                        // distance along it below drives the flicker.
                        const double across = (static_cast<double>(y) - trail.y) * trailCos -
                                              (static_cast<double>(x) - trail.x) * trailSin;
                        const double along = (static_cast<double>(x) - trail.x) * trailCos +
                                             (static_cast<double>(y) - trail.y) * trailSin;
                        // A flicker of 0.5 lets the peak swing between half and one and a half
                        // times its value.
                        const double flare = 1 + trail.flicker * std::sin(2 * std::numbers::pi * along / trail.period);
                        trailValue = trail.peak * flare * std::exp(-across * across / (2 * trailSigma * trailSigma));
                    }
                    double withNoise = value;
                    // The noise is looked up by sample index instead of being drawn in sequence,
                    // so the order in which bands run does not matter.
                    if (frameOptions.noise && o.noise > 0) withNoise += o.noise * gaussianNoise(noiseKey, i);
                    // Branches off before the trail is added, so the trail-free frame has exactly
                    // the same noise as the image.
                    double skyAlone = withNoise;
                    value += trailValue;
                    withNoise += trailValue;
                    // Clipping comes after noise and trail are added, so saturated samples are
                    // flat at the level and carry no noise.
                    if (o.saturation) {
                        const auto level = static_cast<double>(*o.saturation);
                        value = std::min(value, level);
                        withNoise = std::min(withNoise, level);
                        skyAlone = std::min(skyAlone, level);
                    }
                    if (o.wholeNumbers) {
                        value = std::round(value);
                        withNoise = std::round(withNoise);
                        skyAlone = std::round(skyAlone);
                    }
                    clean[static_cast<size_t>(i)] = static_cast<float>(value);
                    out[static_cast<size_t>(i)] = static_cast<float>(withNoise);
                    if (frameOptions.trail) trailFree[static_cast<size_t>(i)] = static_cast<float>(skyAlone);
                }
            }
        }
    });

    // Hot pixels belong to the sensor: the same in every frame of the sky.
    Sequence defects(o.seed ^ 0xD1B54A32D192ED03ull);
    // Runs after the parallel part, one pixel at a time, and leaves the noiseless buffer alone. A
    // pixel hit twice is listed twice.
    const auto heat = [&](int64_t i) {
        result.hotPixels.push_back(i);
        const auto at = static_cast<size_t>(i);
        if (!o.hotAboveSky) {
            out[at] = o.hotLevel;
            if (frameOptions.trail) trailFree[at] = o.hotLevel;
            return;
        }
        const auto [low, high] = *o.hotAboveSky;
        // One draw lifts both versions, so they share the same defect. Halfway on the log scale
        // between 100 and 10000 lies 1000. The low level must be above zero.
        const double above = std::exp(defects.between(std::log(low), std::log(high)));
        const auto lifted = [&](float v) {
            const auto level = static_cast<float>(static_cast<double>(v) + above);
            return o.saturation ? std::min(level, *o.saturation) : level;
        };
        out[at] = lifted(out[at]);
        if (frameOptions.trail) trailFree[at] = lifted(trailFree[at]);
    };
    for (int k = 0; k < o.hotPixels; ++k) {
        const auto x = static_cast<int64_t>(defects.uniform() * static_cast<double>(w));
        const auto y = static_cast<int64_t>(defects.uniform() * static_cast<double>(h));
        heat(y * w + x);
    }
    // Positions are scaled by one less than the size, which leaves room for the right and lower
    // neighbours. A 2 × 2 cell covers all four places of the Bayer pattern.
    for (int k = 0; k < o.hotCells; ++k) {
        const auto x = static_cast<int64_t>(defects.uniform() * static_cast<double>(w - 1));
        const auto y = static_cast<int64_t>(defects.uniform() * static_cast<double>(h - 1));
        for (const int64_t i : {y * w + x, y * w + x + 1, (y + 1) * w + x, (y + 1) * w + x + 1}) heat(i);
    }

    // The cards are shared by all three images of the frame.
    std::vector<std::pair<std::string, std::string>> cards{{"EXPTIME", shortestText(o.exposure)}};
    if (mosaic) cards.emplace_back("BAYERPAT", "'" + o.bayer + "'");
    if (o.saturation) cards.emplace_back("SATURATE", shortestText(static_cast<double>(*o.saturation)));
    // Built without pixels, which are moved in next. That must follow the last write through the
    // spans above.
    result.image = planarImage(w, h, 1, {}, cards);
    result.image.pixels = std::move(noisy);
    result.noiseless = result.image;
    result.noiseless.pixels = std::move(noiseless);
    result.trailless = result.image;
    // Without a trail, trailless stays equal to the image.
    if (frameOptions.trail) result.trailless.pixels = std::move(withoutTrail);
    return result;
}

// Over a sky of 300, a mono star needs a peak above 3795 to reach 4095. On the log scale from 40
// to 30000 that is about 31 % of the stars, some 440 out of 1400.
SkyOptions clippedDenseField(uint64_t seed, std::string bayer) {
    return {.width = 650,
            .height = 500,
            .seed = seed,
            .starCount = 1400,
            .separation = 7,
            .margin = 4,
            .fwhm = 2.2,
            .faintestPeak = 40,
            .brightestPeak = 30000,
            .sky = 300,
            .noise = 6,
            .saturation = 4095,
            .bayer = std::move(bayer),
            .exposure = 60,
            .wholeNumbers = true};
}

// Keywords are padded or cut to 8 characters, and the whole card to 80. The value "60" gets 18
// spaces in front, so that it ends in column 30.
std::string headerCard(const std::string& keyword, const std::string& value) {
    std::string card = keyword;
    card.resize(8, ' ');
    card += "= ";
    // Texts start in column 11; numbers and logicals end in column 30.
    if (value.empty() || value.front() != '\'') card.append(value.size() < 20 ? 20 - value.size() : 0, ' ');
    card += value;
    card.resize(80, ' ');
    return card;
}

// Each card is kept twice: as a full text line and as a bare value under its keyword. If a keyword
// comes twice, both lines stay but the last value wins. The number of pixels is not compared with
// the dimensions.
FITS planarImage(int64_t width, int64_t height, int64_t channels, std::vector<float> pixels,
                 const std::vector<std::pair<std::string, std::string>>& cards) {
    FITS image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    for (const auto& [keyword, value] : cards) {
        image.cards.push_back(headerCard(keyword, value));
        std::string text = value;
        // Strips the quotes, then trailing spaces: "'RGGB  '" becomes "RGGB". The length test
        // keeps a lone quote from counting as both ends.
        if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        image.keywords[keyword] = text;
    }
    // With no pixels given, the buffer is left for the caller to fill.
    if (!pixels.empty()) image.pixels = SharedBuffer<float>::copyOf(pixels);
    return image;
}

// The image's own structural cards are left out, since format and dimensions are passed to
// plainFITS separately.
void writeFloatFITS(const std::filesystem::path& path, const FITS& image) {
    const auto cards = FITS::keepingCards(
        image.cards, [](std::string_view keyword) { return !FITS::structuralKeywords().contains(keyword); });
    const auto count = static_cast<int64_t>(image.pixels.size());
    const Bytes bytes = FITS::plainFITS(
        -32, image.width, image.height, image.channels, cards, {}, count * 4, [&](std::span<uint8_t> payload) {
            for (int64_t i = 0; i < count; ++i) {
                // FITS stores numbers with the high byte first, whatever the host's order: 1.0 is
                // 0x3F800000 and is written as 3F 80 00 00.
                const auto bits = std::bit_cast<uint32_t>(image.pixels[static_cast<size_t>(i)]);
                for (int k = 0; k < 4; ++k)
                    payload[static_cast<size_t>(4 * i + k)] = static_cast<uint8_t>(bits >> (24 - 8 * k));
            }
        });
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open too, since writing to a stream that did not open leaves it in a failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tarvo::test
