// The numbers under the inspected point of a close preview: the shares of
// the exposures, the short master's coverage, saturation plateaus and the
// star width in both masters.

#include "hdr/exposure_measurement.h"
#include "hdr/preview.h"
#include "image/plateau.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

// Pixels on either side of the point, so an uncut zone is 2r + 1 wide: 21 × 21 with this radius, 5
// × 5 with the plateau radius.
constexpr int64_t readoutRadius = 10;
constexpr int64_t plateauRadius = 2;

struct Zone {
    int64_t x0, x1, y0, y1;  // inclusive
    static Zone around(PixelPoint p, int64_t r, int64_t width, int64_t height) {
        // The zone is cut at the image edges, not shifted: p.x = 3 with r = 10 gives columns 0 to
        // 13, so 14 instead of 21. The point must lie inside the image, or the bounds can cross.
        return {std::max<int64_t>(p.x - r, 0), std::min(p.x + r, width - 1), std::max<int64_t>(p.y - r, 0),
                std::min(p.y + r, height - 1)};
    }
    int64_t count() const { return (x1 - x0 + 1) * (y1 - y0 + 1); }
    template <class F>
    void each(int64_t width, F f) const {
        // The index passed to f counts within one plane; callers reading a later channel add c *
        // plane themselves.
        for (int64_t y = y0; y <= y1; ++y)
            for (int64_t x = x0; x <= x1; ++x) f(y * width + x);
    }
};

double meanPercent(std::span<const float> map, const Zone& zone, int64_t width) {
    double sum = 0;
    zone.each(width, [&](int64_t i) { sum += map[static_cast<size_t>(i)]; });
    // Dividing by the cut count keeps the mean right at an edge, where fewer samples were added.
    return sum * 100 / static_cast<double>(zone.count());
}

// The channels whose top is clipped, by the one plateau rule, somewhere in
// the zone: a pointer beside a small clipped core still shows it.
std::vector<std::string> plateaus(std::span<const float> pixels, const std::optional<SharedBuffer<uint8_t>>& quality,
                                  std::span<const float> peaks, const Zone& zone, int64_t width, int64_t height,
                                  int64_t channels) {
    ClippedTop top(pixels, {width, height}, quality ? quality->span() : std::span<const uint8_t>{}, peaks);
    const int64_t plane = width * height;
    std::vector<std::string> names;
    for (int64_t c = 0; c < channels; ++c) {
        bool clipped = false;
        // The first hit settles the channel; the walk goes on, but top.at is no longer called.
        zone.each(width, [&](int64_t i) { clipped = clipped || top.at(c * plane + i); });
        if (clipped) names.push_back(exposure::channelName(channels, c));
    }
    return names;
}

// The moment width of a star about a centre, in pixels, when it is a
// measurable, unsaturated star.
std::optional<double> starWidth(std::span<const float> plane, int64_t width, PixelPoint centre) {
    const auto at = [&](int64_t dx, int64_t dy) {
        return plane[static_cast<size_t>((centre.y + dy) * width + centre.x + dx)];
    };
    std::vector<float> ring;
    for (int64_t dy = -6; dy <= 6; ++dy)
        for (int64_t dx = -6; dx <= 6; ++dx) {
            // Keeps the border of the 13 × 13 square, 169 - 121 = 48 samples, which estimates the
            // sky outside the 11 × 11 box summed below.
            if (std::max(std::abs(dx), std::abs(dy)) != 6) continue;
            const float v = at(dx, dy);
            if (std::isfinite(v)) ring.push_back(v);
        }
    // With fewer than 31 finite samples of the 48, the background is not estimated at all.
    if (ring.size() < 31) return std::nullopt;
    std::ranges::sort(ring);
    const float background = quantile(ring, 0.5);
    // Eight times the interquartile range: the peak must rise above this, so noise or an uneven
    // background is not measured as a star.
    const float spread = (quantile(ring, 0.75) - quantile(ring, 0.25)) * 8;
    const float peak = at(0, 0) - background;
    if (!(std::isfinite(peak) && peak > spread && peak > 0)) return std::nullopt;
    // A flat top is a saturated core, whose width means nothing.
    const float level = background + 0.94f * peak;
    // Rejects when neither pixel two columns away falls below the level; a NaN there counts as not
    // falling. With background 100 and peak 1000 the level is 1040.
    if (!(at(-2, 0) < level) && !(at(2, 0) < level)) return std::nullopt;
    double S = 0, Sx = 0, Sy = 0, Sr = 0;
    for (int64_t i = -5; i <= 5; ++i)
        for (int64_t j = -5; j <= 5; ++j) {
            const float v = at(j, i);
            if (!std::isfinite(v)) continue;
            // Removing 3.5% of the peak as well as the background keeps faint wings, heavily
            // weighted by i * i + j * j, from inflating the width.
            const double d = std::max(static_cast<double>(v - background - 0.035f * peak), 0.0);
            S += d;
            Sx += d * static_cast<double>(j);
            Sy += d * static_cast<double>(i);
            Sr += d * static_cast<double>(i * i + j * j);
        }
    // S is above zero here, since the centre pixel alone adds 0.965 of the peak.
    const double mx = Sx / S, my = Sy / S;
    // Twice the root of the second moment about the centroid, both axes together. Equal weight on
    // the centre and its four direct neighbours gives Sr / S = 0.8 and a width of about 1.79.
    const double w = 2 * std::sqrt(std::max(Sr / S - mx * mx - my * my, 0.0));
    if (std::isfinite(w) && w > 0.4 && w < 9) return w;
    return std::nullopt;
}

std::optional<std::pair<double, double>> localStarWidths(const HDRSession& session, PixelPoint p) {
    const FITS& image = session.longMaster;
    const int64_t W = image.width, H = image.height, plane = image.plane();
    // The centre may move 2 pixels and the ring reaches 6 further, so a margin of 9 keeps every
    // read inside the plane.
    if (!(p.x >= 9 && p.x < W - 9 && p.y >= 9 && p.y < H - 9)) return std::nullopt;
    // Green stands for a three-channel image; otherwise the first plane is used.
    const int64_t c = image.channels == 3 ? 1 : 0;
    const auto longPlane = image.pixels.span().subspan(static_cast<size_t>(c * plane), static_cast<size_t>(plane));
    const auto shortPlane =
        session.alignedPixels.span().subspan(static_cast<size_t>(c * plane), static_cast<size_t>(plane));
    // The centre moves to the brightest long-exposure pixel within 2 pixels and serves both
    // masters, so the two widths describe the same star. On a tie with the point itself, the point
    // stays.
    PixelPoint centre = p;
    float best = longPlane[static_cast<size_t>(p.y * W + p.x)];
    for (int64_t y = p.y - 2; y <= p.y + 2; ++y)
        for (int64_t x = p.x - 2; x <= p.x + 2; ++x)
            if (const float v = longPlane[static_cast<size_t>(y * W + x)]; v > best) {
                best = v;
                centre = {x, y};
            }
    const auto longWidth = starWidth(longPlane, W, centre);
    const auto shortWidth = starWidth(shortPlane, W, centre);
    if (!longWidth || !shortWidth) return std::nullopt;
    return std::pair(*longWidth, *shortWidth);
}

}  // namespace

std::optional<FusionReadout> makeReadout(const HDRSession& session, const FusionOutput& output, PixelPoint point,
                                         const ImageRegion& region) {
    if (!region.contains(point)) return std::nullopt;
    const FITS& image = session.longMaster;
    const int64_t W = image.width, H = image.height, plane = image.plane(), channels = image.channels;
    const Zone zone = Zone::around(point, readoutRadius, W, H);
    FusionReadout readout;
    readout.samples = zone.count();

    int64_t covered = 0;
    zone.each(W, [&](int64_t i) {
        // A pixel counts as covered when the aligned short master is finite in all its channels;
        // one missing channel excludes it.
        bool everyChannel = true;
        for (int64_t c = 0; c < channels; ++c)
            everyChannel &= std::isfinite(session.alignedPixels[static_cast<size_t>(c * plane + i)]);
        covered += everyChannel;
    });
    readout.coveragePercent = static_cast<double>(covered) * 100 / static_cast<double>(readout.samples);
    // Without separate weights for the shortest exposure, the mask supplies its share.
    readout.shortPercent =
        meanPercent(output.shortestWeights ? output.shortestWeights->span() : output.mask.span(), zone, W);

    const Zone plateauZone = Zone::around(point, plateauRadius, W, H);
    readout.longPlateaus = plateaus(image.pixels.span(), image.quality, session.longPeaks, plateauZone, W, H, channels);
    readout.shortPlateaus =
        plateaus(session.alignedPixels.span(), session.alignedQuality, session.shortPeaks, plateauZone, W, H, channels);
    for (const auto& weights : output.intermediateWeights)
        readout.intermediatePercentages.push_back(meanPercent(weights.span(), zone, W));
    // The marker is a fraction of the window, taken at the pixel's centre. The vertical part is
    // flipped because stored rows run upwards: in a window 4 rows high, the first stored row lands
    // at 1 - 0.5 / 4 = 0.875 from the top.
    readout.marker = {(static_cast<double>(point.x - region.x) + 0.5) / static_cast<double>(region.width),
                      1 - (static_cast<double>(point.y - region.y) + 0.5) / static_cast<double>(region.height)};
    readout.starWidths = localStarWidths(session, point);
    return readout;
}

}  // namespace tarvo
