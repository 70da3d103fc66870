#pragma once

#include "image/fits.h"
#include "image/preview_image.h"
#include "platform/vector_lanes.h"
#include "registration/alignment.h"
#include "stacking/stack_integration.h"
#include "stacking/stack_preview.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo {

// What a run tells the live preview, in the order it happens within a group.
struct StackFrameEvent {
    struct Start {
        double seconds = 0;
        int64_t total = 0;  // lights of the group
    };
    struct Processing {
        FITS original;  // as read, before calibration
        std::string filename;
        int64_t index = 0;  // from 1
    };
    struct Accepted {
        FITS registered;  // as written to its cache file
        std::string filename;
        Alignment alignment;
        double weight = 1;
        std::optional<StackRejection> rejection;  // with robust rejection
    };
    struct Integrating {};
    struct Finished {
        FITS master;
    };

    std::variant<Start, Processing, Accepted, Integrating, Finished> value;
    // The screen would not show this event's pictures before a later event
    // replaces them: a light being processed by the next one's, the running
    // stack by the next light's. The view takes an accepted light into its
    // stack without drawing it, and need not look at a superseded light
    // being processed. A run marks so a light being processed that it did
    // not keep as read, since the view would not draw it.
    bool superseded = false;
};

using LiveImage = std::shared_ptr<const PreviewImage>;

// What the screens show while a group is stacked.
struct StackLiveSnapshot {
    double seconds = 0;
    int64_t total = 0;
    double stretch = 35;
    bool flattenBackground = false;
    int64_t count = 0;  // lights in the running stack
    std::optional<std::string> filename;
    std::optional<int64_t> processingIndex;
    LiveImage cumulative;  // the running stack, then the master
    LiveImage original;    // the light being processed
    LiveImage cumulativeDetail;
    LiveImage originalDetail;
    std::optional<StackDisplayLevels> fieldLevels;
    std::optional<StackDisplayLevels> detailLevels;
};

// The running statistics of one sample of a live stack.
struct LivePreviewPixel {
    double sum = 0;
    double squares = 0;
    int64_t hits = 0;
    double weightedSum = 0;
    double weightSum = 0;
    std::array<float, 4> lowWeights{};
    std::array<float, 4> highWeights{};
    std::array<float, 4> low;   // the four lowest values, ascending
    std::array<float, 4> high;  // the four highest, descending

    LivePreviewPixel();
    void add(float value, double weight);
    // The weighted mean within a rejection window, the extremes left out.
    float value(const std::optional<StackRejection>& rejection, int64_t channel) const;
};

inline void LivePreviewPixel::add(float v, double weight) {
    sum += v;
    squares += static_cast<double>(v) * v;
    hits += 1;
    weightedSum += static_cast<double>(v) * weight;
    weightSum += weight;
    // The extremes keep their weights in single precision, the sums in
    // double. The carried pair goes into every slot whose value is greater
    // (the lows) or no greater (the highs) and carries on with what it met.
    // A value that does not enter a list swaps with no slot of it, so that
    // every slot is looked at without a branch.
    float value = v;
    auto carried = static_cast<float>(weight);
    for (size_t k = 0; k < 4; ++k) {
        const bool swap = low[k] > value;
        const float kept = low[k], keptWeight = lowWeights[k];
        low[k] = swap ? value : kept;
        lowWeights[k] = swap ? carried : keptWeight;
        value = swap ? kept : value;
        carried = swap ? keptWeight : carried;
    }
    value = v;
    carried = static_cast<float>(weight);
    for (size_t k = 0; k < 4; ++k) {
        const bool swap = high[k] <= value;
        const float kept = high[k], keptWeight = highWeights[k];
        high[k] = swap ? value : kept;
        highWeights[k] = swap ? carried : keptWeight;
        value = swap ? kept : value;
        carried = swap ? keptWeight : carried;
    }
}

// The sums, the count and the extremes of four neighbouring samples, lane
// by lane, that every block of a layer keeps.
struct LiveBlockStatistics {
    static constexpr size_t lanes = 4;

    DoubleLanes sum[2]{};  // lanes 0 and 1, then 2 and 3
    DoubleLanes squares[2]{};
    LongLanes hits[2]{};
    FloatLanes low[4];   // the four lowest of each lane, ascending
    FloatLanes high[4];  // the four highest, descending

    LiveBlockStatistics();
};

// The running statistics of four neighbouring samples, lane by lane, so
// that a light is added to the four at once. Each lane takes the steps
// LivePreviewPixel::add takes, in the same precision and order.
struct LivePreviewBlock : LiveBlockStatistics {
    DoubleLanes weightedSum[2]{};
    DoubleLanes weightSum[2]{};
    FloatLanes lowWeights[4]{};
    FloatLanes highWeights[4]{};

    // A lane whose value is not finite is left as it was.
    void add(FloatLanes values, double weight);
    LivePreviewPixel pixel(size_t lane) const;
    // LivePreviewPixel::value of each lane, with the background of each
    // lane's channel when there is a rejection.
    FloatLanes value(const StackRejection* rejection, const std::array<double, lanes>& background) const;
};

// The same while every light weighs 1: the weighted sums are then the sums
// and the count, and each value kept among the extremes weighs 1, so that
// half the memory is walked for each light.
struct LiveUnitBlock : LiveBlockStatistics {
    void add(FloatLanes values);
    // These statistics with their weights.
    LivePreviewBlock weighted() const;
};

// One running stack of rasters of one shape, with its smoothed levels.
// Rasters added wait to be folded into the accumulators, a few at a time in
// one pass over them, as they would be one after another: a stack drawn
// less often than lights come walks its accumulators once for a few lights.
// The storage of the rasters folded in is kept for the next ones.
class LivePreviewLayer {
public:
    // The rasters that may wait to be folded in.
    static constexpr size_t waitingRasters = 8;

    explicit LivePreviewLayer(bool flattenBackground = false) : flattenBackground_(flattenBackground) {}

    void add(StackRaster raster, double weight);
    // The running stack's picture and its levels, moved part of the way to
    // what this stack measures so that they settle without jumps.
    std::pair<LiveImage, std::optional<StackDisplayLevels>> render(double stretch,
                                                                   const std::optional<StackRejection>& rejection);
    // add() then render(), in one pass over the accumulators.
    std::pair<LiveImage, std::optional<StackDisplayLevels>> addAndRender(
        StackRaster raster, double weight, double stretch, const std::optional<StackRejection>& rejection);
    // A single light with its own sky and the first light's gains and range.
    LiveImage renderOriginal(StackRaster raster, double stretch);
    // The running stack's values, the rasters waiting folded in; none while empty.
    std::optional<StackRaster> values(const std::optional<StackRejection>& rejection);
    // A stack's picture with this layer's levels, moved towards its own.
    std::pair<LiveImage, std::optional<StackDisplayLevels>> show(StackRaster stack, double stretch);

    bool empty() const { return !shape_; }
    // The storage of a raster folded in, for the next one sampled.
    std::vector<float> spare();
    // The storage of the light last shown as processed, for the next one.
    std::vector<float> spareOriginal() { return std::move(spareOriginal_); }

private:
    struct Waiting {
        StackRaster raster;
        double weight;
    };

    // Takes the shape of the first raster; false for one of another shape.
    bool fits(const StackRaster& raster);
    StackRaster blank();
    // Folds the waiting rasters in; with a stack, also its values.
    void fold(StackRaster* stack, const std::optional<StackRejection>& rejection);
    template <class Block>
    void foldInto(std::vector<Block>& blocks, StackRaster* stack, const std::optional<StackRejection>& rejection);

    bool flattenBackground_;
    std::optional<std::tuple<int64_t, int64_t, int64_t>> shape_;
    size_t samples_ = 0;
    std::vector<LiveUnitBlock> unitBlocks_;  // while every light weighs 1
    std::vector<LivePreviewBlock> blocks_;   // once one does not
    std::vector<Waiting> waiting_;
    std::vector<std::vector<float>> spares_;
    std::vector<float> spareStack_;  // the storage of the stack last shown
    std::vector<float> spareOriginal_;
    StackRenderBuffers buffers_;
    std::optional<StackDisplayLevels> stackLevels_;
    std::optional<StackDisplayLevels> rawLevels_;
};

// Turns a run's events into snapshots of the light being processed and of
// the running stack, field and centre detail, and hands each to `send`.
class StackLivePreview {
public:
    static constexpr int64_t defaultFieldLimit = 1140;
    static constexpr int64_t maximumFieldLimit = 2048;
    static constexpr int64_t detailLimit = 360;

    using Send = std::function<void(const StackLiveSnapshot&)>;

    StackLivePreview(double stretch, int64_t fieldLimit, bool flattenBackground, Send send);
    explicit StackLivePreview(Send send) : StackLivePreview(35, defaultFieldLimit, false, std::move(send)) {}

    // Never throws; sends at most one snapshot.
    void receive(const StackFrameEvent& event);

    // The field view's side for a panel of so many pixels on a machine of so much memory.
    static int64_t fieldLimit(int64_t panelPixels, uint64_t memory);

    const std::optional<StackLiveSnapshot>& snapshot() const { return snapshot_; }

private:
    void start(const StackFrameEvent::Start& event);
    void processing(const StackFrameEvent::Processing& event);
    // Takes the light into the stack, and draws the stack when asked.
    void accepted(const StackFrameEvent::Accepted& event, bool draw);
    void integrating();
    void finished(const StackFrameEvent::Finished& event);
    // Draws the running stack into the snapshot.
    void drawStack();

    std::optional<StackRaster> fieldSample(const FITS& image, bool renderBayer, std::vector<float> storage = {}) const;
    std::optional<StackRaster> detailSample(const FITS& image, bool renderBayer, std::vector<float> storage = {}) const;

    Send send_;
    double stretch_;
    int64_t fieldLimit_;
    std::optional<StackLiveSnapshot> snapshot_;
    LivePreviewLayer field_;
    LivePreviewLayer detail_;
    bool flattenBackground_;
    // Lights taken into the layers; the snapshot counts those drawn.
    int64_t stacked_ = 0;
    bool undrawn_ = false;  // the layers hold lights not drawn yet
    // The field shows the lights at 1:1, so that the detail's stack is a
    // crop of the field's: the detail layer then accumulates nothing.
    bool detailInField_ = false;
    std::optional<StackRejection> rejection_;  // of the last light taken in
};

}  // namespace tarvo
