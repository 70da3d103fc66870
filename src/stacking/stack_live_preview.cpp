/*
 * Keeps a running picture of a stack without holding all its lights: each sample has sums, a count
 * and its four lowest and highest values, enough to take outliers out of the mean later.
 * StackLivePreview samples each light it takes in and hands the rasters to its field and detail
 * layers. A layer queues them, folds them into blocks of four samples and computes clipped means
 * when a stack is drawn. The pictures and their smoothed levels go into one snapshot, which is
 * passed to send_. A Start event has to come first, since it creates that snapshot and resets both
 * layers.
 */
#include "stacking/stack_live_preview.h"

#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/parallel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
// Each render moves the stack's levels this share of the way to its own.
constexpr double levelSettling = 0.45;
constexpr uint64_t sixteenGiB = uint64_t{16} << 30;
constexpr int64_t smallMachineFieldLimit = 1600;
constexpr int64_t flatteningColumns = 8;
constexpr int64_t flatteningRows = 6;

LiveImage shared(std::optional<PreviewImage> image) {
    if (!image) return {};
    return std::make_shared<const PreviewImage>(std::move(*image));
}

constexpr auto blockLanes = static_cast<int64_t>(LivePreviewBlock::lanes);

// Runs the body over so many runs of blocks of so many samples each.
template <class Body>
void forBlocks(int64_t count, int64_t samplesEach, Body&& body) {
    // The grain is counted in runs, so it is divided by the samples of a run: 4,096 single blocks
    // or 2,048 pairs of blocks both make 16,384 samples.
    parallelFor(count,
                [&](Range range) {
                    for (const auto i : range) body(i);
                },
                {.maxWorkers = previewWorkers(count * samplesEach), .grain = 16'384 / samplesEach});
}

// The values of a block's samples; past the raster's end, values that are not added.
FloatLanes blockValues(const std::vector<float>& pixels, size_t first) {
    if (first + LivePreviewBlock::lanes <= pixels.size()) return loadLanes(pixels.data() + first);
    // With 10 samples the third block starts at 8: lanes 0 and 1 are read, lanes 2 and 3 stay NaN.
    // Such lanes are never counted, and loading four values there would read past the vector.
    FloatLanes values = FloatLanes{} + std::numeric_limits<float>::quiet_NaN();
    for (size_t lane = 0; first + lane < pixels.size(); ++lane) values[lane] = pixels[first + lane];
    return values;
}

// Lanes 2 × half and 2 × half + 1, in double precision.
DoubleLanes widened(FloatLanes values, size_t half) {
    return DoubleLanes{static_cast<double>(values[2 * half]), static_cast<double>(values[2 * half + 1])};
}

// Puts the carried values and weights into the slots where `enters` holds
// and carries on with what they met, as LivePreviewPixel::add does lane by lane.
template <class Enters>
void insert(FloatLanes (&values)[4], FloatLanes (&weights)[4], FloatLanes value, FloatLanes carried, Enters enters) {
    // The mask is taken before the slot is overwritten, and a weight moves with its value. With
    // lows 2, 5, ∞, ∞ and the value 3, slot 0 stays, slot 1 takes 3 and passes on 5, slot 2 takes
    // 5 and passes on ∞: 2, 3, 5, ∞.
    for (size_t k = 0; k < 4; ++k) {
        const IntLanes swap = enters(values[k], value);
        const FloatLanes kept = values[k], keptWeight = weights[k];
        values[k] = select(swap, value, kept);
        weights[k] = select(swap, carried, keptWeight);
        value = select(swap, kept, value);
        carried = select(swap, keptWeight, carried);
    }
}

// The same without weights, where only the values move: each slot keeps
// the lower (the higher) of itself and the carried value and passes the
// other on, which the machine does in one step each. A lane that adds
// nothing carries a value that enters no slot: NaN for the lows, −∞ for
// the highs, where swapping −∞ for −∞ changes nothing.
void insertLow(FloatLanes (&low)[4], FloatLanes value) {
    // A NaN has to leave the slot as it is and be carried on as NaN. If the slot's own value were
    // carried on instead, it would be stored a second time further along. The order of the
    // operands in the two calls therefore matters wherever the lane functions treat NaN by
    // position.
    for (size_t k = 0; k < 4; ++k) {
        const FloatLanes slot = low[k];
        low[k] = lesserLanes(value, slot);
        value = greaterLanes(slot, value);
    }
}

void insertHigh(FloatLanes (&high)[4], FloatLanes value) {
    for (size_t k = 0; k < 4; ++k) {
        const FloatLanes slot = high[k];
        high[k] = greaterLanes(slot, value);
        value = lesserLanes(value, slot);
    }
}

// The lows swap on a strict comparison and the highs also on equality, so among equal values a new
// one goes behind in the lows and in front in the highs. This decides which weight sits in which
// slot, and it has to match LivePreviewPixel::add for both to give the same result.
const auto entersLow = [](FloatLanes slot, FloatLanes v) { return slot > v; };
const auto entersHigh = [](FloatLanes slot, FloatLanes v) { return slot <= v; };

// The lanes of the values that are added: the finite ones.
IntLanes addedLanes(FloatLanes values) { return ~notFinite(values); }

// Half of the finite-lane mask, for the pairs of doubles.
LongLanes takenIn(IntLanes finite, size_t half) {
    // Each lane of the mask, all ones or all zeros, twice over is the same mask in 64 bits.
    const IntLanes doubled = half == 0 ? __builtin_shufflevector(finite, finite, 0, 0, 1, 1)
                                       : __builtin_shufflevector(finite, finite, 2, 2, 3, 3);
    return reinterpret_cast<LongLanes>(doubled);
}

// A NaN is neither lower nor higher than any slot, so a lane that adds
// nothing swaps with none.
FloatLanes comparedValues(FloatLanes values, IntLanes finite) {
    return select(finite, values, FloatLanes{} + std::numeric_limits<float>::quiet_NaN());
}

// A lane that adds nothing adds +0, which changes no sum: one that starts
// at +0 never becomes −0.
void addSums(DoubleLanes& sum, DoubleLanes& squares, LongLanes& hits, DoubleLanes v, LongLanes taken) {
    // The mask works on the bits: all ones keep the value, all zeros turn even a NaN into +0. A
    // taken lane of the mask reads as −1 as an integer, so subtracting it from the hits counts one
    // up.
    const DoubleLanes added = reinterpret_cast<DoubleLanes>(reinterpret_cast<LongLanes>(v) & taken);
    sum += added;
    squares += added * added;
    hits -= taken;
}

}  // namespace

// Empty slots hold infinities that a finite value displaces: +∞ is greater than it among the lows,
// −∞ lower among the highs. value() recognises an unfilled slot by the same infinities.
LivePreviewPixel::LivePreviewPixel() {
    low.fill(infinity);
    high.fill(-infinity);
}

LiveBlockStatistics::LiveBlockStatistics() {
    for (size_t k = 0; k < 4; ++k) {
        low[k] = FloatLanes{} + infinity;
        high[k] = FloatLanes{} - infinity;
    }
}

void LivePreviewBlock::add(FloatLanes values, double weight) {
    const IntLanes finite = addedLanes(values);
    const DoubleLanes weights = DoubleLanes{} + weight;
    for (size_t half = 0; half < 2; ++half) {
        const DoubleLanes v = widened(values, half);
        const LongLanes taken = takenIn(finite, half);
        addSums(sum[half], squares[half], hits[half], v, taken);
        // For a lane that is not taken the product can be NaN, so the old sum is selected rather
        // than a zero added. The weight itself is finite in every lane and would be counted for a
        // missing value without the second select.
        weightedSum[half] = select(taken, weightedSum[half] + v * weights, weightedSum[half]);
        weightSum[half] = select(taken, weightSum[half] + weights, weightSum[half]);
    }
    const FloatLanes compared = comparedValues(values, finite);
    const FloatLanes carried = FloatLanes{} + static_cast<float>(weight);
    insert(low, lowWeights, compared, carried, entersLow);
    insert(high, highWeights, compared, carried, entersHigh);
}

void LiveUnitBlock::add(FloatLanes values) {
    const IntLanes finite = addedLanes(values);
    for (size_t half = 0; half < 2; ++half)
        addSums(sum[half], squares[half], hits[half], widened(values, half), takenIn(finite, half));
    insertLow(low, comparedValues(values, finite));
    // The highs need −∞ for a lane that adds nothing, where the lows take NaN; the two fillers
    // cannot be exchanged.
    insertHigh(high, select(finite, values, FloatLanes{} - infinity));
}

LivePreviewBlock LiveUnitBlock::weighted() const {
    // Each value times 1 is the value, and a sum of ones the count; the
    // slots filled hold a value of weight 1, the others their infinity and 0.
    LivePreviewBlock block;
    // Copies the sums, hits and extremes in one go; only the four weighted members remain to be
    // filled. A lane that has met two values ends with a weight sum of 2 and the low weights 1, 1,
    // 0, 0.
    static_cast<LiveBlockStatistics&>(block) = *this;
    for (size_t half = 0; half < 2; ++half) {
        block.weightedSum[half] = sum[half];
        block.weightSum[half] = DoubleLanes{static_cast<double>(hits[half][0]), static_cast<double>(hits[half][1])};
    }
    const FloatLanes one = FloatLanes{} + 1.0f;
    for (size_t k = 0; k < 4; ++k) {
        block.lowWeights[k] = select(notFinite(low[k]), FloatLanes{}, one);
        block.highWeights[k] = select(notFinite(high[k]), FloatLanes{}, one);
    }
    return block;
}

LivePreviewPixel LivePreviewBlock::pixel(size_t lane) const {
    // Lanes are stored in pairs for the doubles but in fours for the extremes: lane 3 is half 1,
    // side 1 of the sums, yet index 3 of the lows.
    const size_t half = lane / 2, side = lane % 2;
    LivePreviewPixel pixel;
    pixel.sum = sum[half][side];
    pixel.squares = squares[half][side];
    pixel.hits = hits[half][side];
    pixel.weightedSum = weightedSum[half][side];
    pixel.weightSum = weightSum[half][side];
    for (size_t k = 0; k < 4; ++k) {
        pixel.lowWeights[k] = lowWeights[k][lane];
        pixel.highWeights[k] = highWeights[k][lane];
        pixel.low[k] = low[k][lane];
        pixel.high[k] = high[k][lane];
    }
    return pixel;
}

// Gives for four lanes what LivePreviewPixel::value gives for one sample. Lanes can have different
// counts, so all the cases are computed and each lane picks its own by mask; a change to one of
// the two functions has to be made in the other as well.
FloatLanes LivePreviewBlock::value(const StackRejection* rejection, const std::array<double, lanes>& background) const {
    FloatLanes shown;
    for (size_t half = 0; half < 2; ++half) {
        const auto wide = [half](FloatLanes v) { return widened(v, half); };
        const DoubleLanes s = weightedSum[half];
        const DoubleLanes t = weightSum[half];
        // Compared as doubles: pairs of 64-bit integers have no comparison on every machine.
        const DoubleLanes n{static_cast<double>(hits[half][0]), static_cast<double>(hits[half][1])};
        const DoubleLanes low0 = wide(low[0]), high0 = wide(high[0]);
        const DoubleLanes lowWeight0 = wide(lowWeights[0]), highWeight0 = wide(highWeights[0]);
        // Each lane's mean is one quotient, its terms chosen by the lane's count.
        DoubleLanes kept = select(n <= 2, s, s - lowWeight0 * low0 - highWeight0 * high0);
        // A lane without values has ∞ in its extremes with weight 0, and 0 × ∞ is NaN; the masks
        // for small counts discard that term. The same masks keep a single value from being
        // subtracted as both the lowest and the highest.
        DoubleLanes weights = select(n <= 2, t, t - lowWeight0 - highWeight0);
        DoubleLanes center{};
        const LongLanes clipped = n >= 5;
        // The window is the costly part and is skipped when neither lane of the pair has five
        // values. When just one has, both lanes are computed and the other's result is dropped by
        // the select on clipped further down.
        if (anyLane(reinterpret_cast<IntLanes>(clipped))) {
            StackClipping::Pair window;
            if (rejection) {
                const DoubleLanes lows[3] = {low0, wide(low[1]), wide(low[2])};
                const DoubleLanes highs[3] = {high0, wide(high[1]), wide(high[2])};
                window = StackClipping::robust(sum[half], squares[half], lows, highs, n, rejection->noise,
                                               DoubleLanes{background[2 * half], background[2 * half + 1]});
            } else {
                window = StackClipping::classic(sum[half], squares[half], low0, high0, n);
            }
            center = window.center;
            DoubleLanes clippedSum = s;
            DoubleLanes clippedWeights = t;
            const DoubleLanes infinite = DoubleLanes{} + std::numeric_limits<double>::infinity();
            const auto finite = [&](DoubleLanes v) -> LongLanes { return (v < infinite) & (v > -infinite); };
            // At most four values a side can be left out, as no more are remembered. With five
            // values the two lists share three of them, but none is subtracted twice while the
            // limit is not negative: a value cannot lie both below and above the centre by more
            // than that.
            for (size_t k = 0; k < 4; ++k) {
                const DoubleLanes lowest = wide(low[k]), highest = wide(high[k]);
                const LongLanes dropLow = finite(lowest) & (window.limit < window.center - lowest);
                const LongLanes dropHigh = finite(highest) & (window.limit < highest - window.center);
                // The lows rise and the highs fall: where neither is left
                // out, none after them is, and most samples leave out none.
                if (!anyLane(reinterpret_cast<IntLanes>(dropLow | dropHigh))) break;
                clippedSum = select(dropLow, clippedSum - wide(lowWeights[k]) * lowest, clippedSum);
                clippedWeights = select(dropLow, clippedWeights - wide(lowWeights[k]), clippedWeights);
                clippedSum = select(dropHigh, clippedSum - wide(highWeights[k]) * highest, clippedSum);
                clippedWeights = select(dropHigh, clippedWeights - wide(highWeights[k]), clippedWeights);
            }
            kept = select(clipped, clippedSum, kept);
            weights = select(clipped, clippedWeights, weights);
        }
        const DoubleLanes mean = kept / weights;
        const DoubleLanes none = DoubleLanes{} + std::numeric_limits<double>::quiet_NaN();
        // With five values or more and no weight left, the window's centre.
        const DoubleLanes value = select(n == 0, none, select(clipped & ~(weights > 0), center, mean));
        shown[2 * half] = static_cast<float>(value[0]);
        shown[2 * half + 1] = static_cast<float>(value[1]);
    }
    return shown;
}

float LivePreviewPixel::value(const std::optional<StackRejection>& rejection, int64_t channel) const {
    const double s = weightedSum;
    const double t = weightSum;
    if (hits == 0) return std::numeric_limits<float>::quiet_NaN();
    if (hits <= 2) return static_cast<float>(s / t);
    // Three or four values lose their lowest and highest. For 1, 2 and 9 with weight 1 the sum is
    // 12 and the weight 3; without 1 and 9 that leaves 2 / 1 = 2, the median. Four values give the
    // weighted mean of the middle two.
    if (hits <= 4)
        return static_cast<float>(
            (s - static_cast<double>(lowWeights[0]) * low[0] - static_cast<double>(highWeights[0]) * high[0]) /
            (t - lowWeights[0] - highWeights[0]));
    StackClipping window;
    if (rejection) {
        const auto& background = rejection->background;
        // A channel beyond the list uses the last background, so one entry serves all three
        // channels of a colour image, and an empty list counts as 0. foldInto applies the same
        // rule for the blocks.
        const double level =
            background.empty() ? 0 : background[std::min(static_cast<size_t>(channel), background.size() - 1)];
        window = StackClipping::robust(sum, squares, low, high, hits, rejection->noise, level);
    } else {
        window = StackClipping::classic(sum, squares, low[0], high[0], hits);
    }
    double kept = s;
    double weights = t;
    // The sums hold every value, so clipping means subtracting the outliers again with the weights
    // they came in with. An unfilled slot is skipped, as its infinity would spoil the sum.
    for (size_t k = 0; k < 4; ++k) {
        if (std::isfinite(low[k]) && window.limit < window.center - low[k]) {
            kept -= static_cast<double>(lowWeights[k]) * low[k];
            weights -= lowWeights[k];
        }
        if (std::isfinite(high[k]) && window.limit < high[k] - window.center) {
            kept -= static_cast<double>(highWeights[k]) * high[k];
            weights -= highWeights[k];
        }
    }
    return static_cast<float>(weights > 0 ? kept / weights : window.center);
}

// The first raster fixes the layer's size, and one with another number of samples is dropped
// without notice. The eighth raster waiting triggers a fold without a stack, which bounds the
// memory held while nothing is drawn.
void LivePreviewLayer::add(StackRaster raster, double weight) {
    if (!fits(raster)) return;
    waiting_.push_back({std::move(raster), weight});
    if (waiting_.size() >= waitingRasters) fold(nullptr, {});
}

std::vector<float> LivePreviewLayer::spare() {
    if (spares_.empty()) return {};
    auto storage = std::move(spares_.back());
    spares_.pop_back();
    return storage;
}

namespace {

// These overloads let foldInto run on either kind of block. The unit version may ignore the weight
// because fold converts the blocks before a weight other than 1 gets here.
void addInto(LivePreviewBlock& block, FloatLanes values, double weight) { block.add(values, weight); }
void addInto(LiveUnitBlock& block, FloatLanes values, double /*weight: 1*/) { block.add(values); }
const LivePreviewBlock& weightedOf(const LivePreviewBlock& block) { return block; }
LivePreviewBlock weightedOf(const LiveUnitBlock& block) { return block.weighted(); }

}  // namespace

// Adds the waiting rasters to the blocks in their order of arrival and, when there is a stack,
// writes each block's values straight after, while it is still at hand. The waiting list is only
// read here; fold empties it once all workers are done.
template <class Block>
void LivePreviewLayer::foldInto(std::vector<Block>& blocks, StackRaster* stack,
                                const std::optional<StackRejection>& rejection) {
    const auto plane = static_cast<size_t>(stack ? stack->plane() : 1);
    // The rejection's background of each channel, the last standing for any beyond it.
    std::vector<double> channelBackground(static_cast<size_t>(stack ? stack->channels : 1), 0.0);
    if (rejection && !rejection->background.empty())
        for (size_t c = 0; c < channelBackground.size(); ++c)
            channelBackground[c] = rejection->background[std::min(c, rejection->background.size() - 1)];
    // The channel is found lane by lane because a block can straddle two planes. With planes of 10
    // samples the block at 8 has lanes 0 and 1 in channel 0 and lanes 2 and 3 in channel 1.
    // Padding lanes past the last sample would give a channel too many, hence the clamp.
    const auto show = [&](const Block& block, size_t first) {
        std::array<double, LivePreviewBlock::lanes> background{};
        for (size_t lane = 0; lane < LivePreviewBlock::lanes; ++lane)
            background[lane] = channelBackground[std::min((first + lane) / plane, channelBackground.size() - 1)];
        const FloatLanes shown = weightedOf(block).value(rejection ? &*rejection : nullptr, background);
        if (first + LivePreviewBlock::lanes <= samples_) {
            storeLanes(stack->pixels.data() + first, shown);
            return;
        }
        for (size_t lane = 0; first + lane < samples_; ++lane) stack->pixels[first + lane] = shown[lane];
    };
    // Two blocks at a time, in place: each value waits for the one before it
    // in its block, so a second block's values fill the wait.
    const size_t count = blocks.size();
    // Five blocks make three pairs, the last with one block; next then refers to that same block
    // and is not used, since two is false. Each pair writes just its own blocks and samples, so
    // the workers need no lock.
    forBlocks(static_cast<int64_t>((count + 1) / 2), 2 * blockLanes, [&](int64_t pair) {
        const size_t b = 2 * static_cast<size_t>(pair);
        const bool two = b + 1 < count;
        const size_t first = b * LivePreviewBlock::lanes;
        Block& one = blocks[b];
        Block& next = blocks[two ? b + 1 : b];
        for (const auto& [raster, weight] : waiting_) {
            addInto(one, blockValues(raster.pixels, first), weight);
            if (two) addInto(next, blockValues(raster.pixels, first + LivePreviewBlock::lanes), weight);
        }
        if (!stack) return;
        show(one, first);
        if (two) show(next, first + LivePreviewBlock::lanes);
    });
}

// The conversion has to come before folding, as unit blocks cannot hold a weight. With weights 1,
// 1 and 0.8 waiting, all three go into weighted blocks. An empty unitBlocks_ marks the weighted
// state, and it lasts for the layer's life because the unit blocks are assigned just once, with
// the first raster.
void LivePreviewLayer::fold(StackRaster* stack, const std::optional<StackRejection>& rejection) {
    // The first light of another weight than 1 gives every sample its weights.
    if (!unitBlocks_.empty() && std::ranges::any_of(waiting_, [](const Waiting& w) { return w.weight != 1.0; })) {
        blocks_.resize(unitBlocks_.size());
        forBlocks(static_cast<int64_t>(blocks_.size()), blockLanes,
                  [&](int64_t b) { blocks_[static_cast<size_t>(b)] = unitBlocks_[static_cast<size_t>(b)].weighted(); });
        unitBlocks_ = {};
    }
    if (unitBlocks_.empty())
        foldInto(blocks_, stack, rejection);
    else
        foldInto(unitBlocks_, stack, rejection);
    // The pixel storage is moved out before the list is cleared, so that later samples can reuse
    // it; beyond eight spares it is freed.
    for (auto& [raster, weight] : waiting_)
        if (spares_.size() < waitingRasters) spares_.push_back(std::move(raster.pixels));
    waiting_.clear();
}

std::optional<StackRaster> LivePreviewLayer::values(const std::optional<StackRejection>& rejection) {
    if (!shape_) return std::nullopt;
    StackRaster stack = blank();
    fold(&stack, rejection);
    return stack;
}

std::pair<LiveImage, std::optional<StackDisplayLevels>> LivePreviewLayer::render(
    double stretch, const std::optional<StackRejection>& rejection) {
    auto stack = values(rejection);
    if (!stack) return {};
    return show(std::move(*stack), stretch);
}

std::pair<LiveImage, std::optional<StackDisplayLevels>> LivePreviewLayer::addAndRender(
    StackRaster raster, double weight, double stretch, const std::optional<StackRejection>& rejection) {
    // One pass over the accumulators instead of two: each takes its values
    // and gives its stack at once.
    if (fits(raster)) waiting_.push_back({std::move(raster), weight});
    return render(stretch, rejection);
}

bool LivePreviewLayer::fits(const StackRaster& raster) {
    if (!shape_) {
        shape_ = std::tuple(raster.width, raster.height, raster.channels);
        samples_ = raster.pixels.size();
        // Rounded up so that a partial block covers the last samples: 10 samples need (10 + 3) / 4
        // = 3 blocks.
        unitBlocks_.assign((samples_ + LivePreviewBlock::lanes - 1) / LivePreviewBlock::lanes, LiveUnitBlock());
    }
    // The run's lights share the reference grid, so every raster has the first one's shape.
    return raster.pixels.size() == samples_;
}

StackRaster LivePreviewLayer::blank() {
    const auto [width, height, channels] = *shape_;
    // Every value is written by fold().
    std::vector<float> storage = std::move(spareStack_);
    // Recycled storage still holds the previous stack's values, so the raster must not be read
    // before fold() has filled it. Callers check shape_ first, as it is dereferenced here.
    storage.resize(samples_);
    return StackRaster{width, height, channels, std::move(storage)};
}

std::pair<LiveImage, std::optional<StackDisplayLevels>> LivePreviewLayer::show(StackRaster stack, double stretch) {
    if (flattenBackground_) stack = stack.flattenedBackground(flatteningColumns, flatteningRows);
    try {
        const StackDisplayLevels measured = stack.displayLevels();
        // The first measurement is taken as it is, and later ones only pull the levels towards
        // them. If measuring fails, the last levels are used again; without earlier ones there is
        // no picture.
        stackLevels_ = stackLevels_ ? stackLevels_->approaching(measured, levelSettling) : measured;
    } catch (const HDRError&) {
        if (!stackLevels_) return {};
    }
    StackPreview preview(std::move(stack), *stackLevels_);
    auto image = shared(preview.render(stretch, buffers_));
    // Storage is kept only when it has this layer's size. When the detail is cropped from the
    // field, the detail layer has taken in no raster, its samples_ is 0, and the crop's storage is
    // let go.
    if (preview.raster.pixels.size() == samples_) spareStack_ = std::move(preview.raster.pixels);
    return {std::move(image), stackLevels_};
}

LiveImage LivePreviewLayer::renderOriginal(StackRaster sampled, double stretch) {
    StackRaster raster =
        flattenBackground_ ? sampled.flattenedBackground(flatteningColumns, flatteningRows) : std::move(sampled);
    StackDisplayLevels measured;
    try {
        measured = raster.displayLevels();
    } catch (const HDRError&) {
        return {};
    }
    // Set once from the first light that can be measured and then kept, so that later lights
    // differ on screen by their own sky alone. A new group starts with new layers and so with new
    // levels.
    if (!rawLevels_) rawLevels_ = measured;
    StackPreview preview(std::move(raster), rawLevels_->withSky(measured));
    auto image = shared(preview.render(stretch, buffers_));
    spareOriginal_ = std::move(preview.raster.pixels);
    return image;
}

StackLivePreview::StackLivePreview(double stretch, int64_t fieldLimit, bool flattenBackground, Send send)
    : send_(std::move(send)),
      stretch_(stretch),
      fieldLimit_(fieldLimit),
      field_(flattenBackground),
      detail_(false),
      flattenBackground_(flattenBackground) {}

int64_t StackLivePreview::fieldLimit(int64_t panelPixels, uint64_t memory) {
    // A panel of 900 gets 1140, the lower bound. One of 3000 gets 1600 below 16 GiB of memory and
    // 2048 from exactly 16 GiB upwards.
    return std::min(std::max(panelPixels, defaultFieldLimit),
                    memory < sixteenGiB ? smallMachineFieldLimit : maximumFieldLimit);
}

void StackLivePreview::receive(const StackFrameEvent& event) {
    // Start is handled before the check for a snapshot because it creates it; other events before
    // the first Start are ignored.
    if (const auto* begin = std::get_if<StackFrameEvent::Start>(&event.value)) return start(*begin);
    if (!snapshot_) return;
    std::visit(
        [this, &event](const auto& e) {
            using Event = std::decay_t<decltype(e)>;
            // A light being processed that the next one's picture replaces is not drawn.
            if constexpr (std::is_same_v<Event, StackFrameEvent::Processing>)
                if (!event.superseded) processing(e);
            // A superseded light still enters the stack, since leaving it out would falsify every
            // later mean; only its drawing is put off.
            if constexpr (std::is_same_v<Event, StackFrameEvent::Accepted>) accepted(e, !event.superseded);
            if constexpr (std::is_same_v<Event, StackFrameEvent::Integrating>) integrating();
            if constexpr (std::is_same_v<Event, StackFrameEvent::Finished>) finished(e);
        },
        event.value);
}

void StackLivePreview::start(const StackFrameEvent::Start& event) {
    field_ = LivePreviewLayer(flattenBackground_);
    detail_ = LivePreviewLayer(false);
    // A count of 0 also makes accepted() decide detailInField_ anew, which is why that flag is not
    // reset here.
    stacked_ = 0;
    undrawn_ = false;
    rejection_.reset();
    snapshot_ = StackLiveSnapshot{
        .seconds = event.seconds, .total = event.total, .stretch = stretch_, .flattenBackground = flattenBackground_};
    if (send_) send_(*snapshot_);
}

void StackLivePreview::processing(const StackFrameEvent::Processing& event) {
    auto fieldRaster = fieldSample(event.original, true, field_.spareOriginal());
    auto detailRaster = detailSample(event.original, true, detail_.spareOriginal());
    snapshot_->filename = event.filename;
    snapshot_->processingIndex = event.index;
    // A view that could not be sampled clears its picture, so that the previous light is not shown
    // under the new filename.
    snapshot_->original = fieldRaster ? field_.renderOriginal(std::move(*fieldRaster), stretch_) : nullptr;
    snapshot_->originalDetail = detailRaster ? detail_.renderOriginal(std::move(*detailRaster), stretch_) : nullptr;
    if (send_) send_(*snapshot_);
}

void StackLivePreview::accepted(const StackFrameEvent::Accepted& event, bool draw) {
    // Both rasters are sampled before any state changes. If one fails, the light is left out of
    // both layers and of the count, so field and detail always hold the same lights.
    auto fieldRaster = fieldSample(event.registered, false, field_.spare());
    if (!fieldRaster) return;
    if (stacked_ == 0)
        detailInField_ = fieldRaster->width == event.registered.width && fieldRaster->height == event.registered.height;
    std::optional<StackRaster> detailRaster;
    if (!detailInField_) {
        detailRaster = detailSample(event.registered, false, detail_.spare());
        if (!detailRaster) return;
    }
    stacked_ += 1;
    rejection_ = event.rejection;
    snapshot_->processingIndex.reset();
    field_.add(std::move(*fieldRaster), event.weight);
    if (detailRaster) detail_.add(std::move(*detailRaster), event.weight);
    undrawn_ = true;
    if (!draw) return;
    drawStack();
    if (send_) send_(*snapshot_);
}

void StackLivePreview::drawStack() {
    snapshot_->count = stacked_;
    undrawn_ = false;
    auto field = field_.values(rejection_);
    if (!field) return;
    // The crop is taken before show() consumes the field's raster and flattens it, so the detail
    // comes from unflattened values, as it does with a layer of its own. This is why values() and
    // show() are called separately here.
    auto detail = detailInField_ ? std::optional(field->centreCrop(detailLimit)) : detail_.values(rejection_);
    std::tie(snapshot_->cumulative, snapshot_->fieldLevels) = field_.show(std::move(*field), stretch_);
    if (detail)
        std::tie(snapshot_->cumulativeDetail, snapshot_->detailLevels) = detail_.show(std::move(*detail), stretch_);
}

void StackLivePreview::integrating() {
    // The lights taken in behind the run are drawn before the group is integrated.
    const bool changed = undrawn_ || snapshot_->processingIndex;
    // What changed is noted before this call, because drawStack() clears undrawn_. Without a light
    // to draw or an index to clear, nothing is sent.
    if (undrawn_) drawStack();
    if (!changed) return;
    snapshot_->processingIndex.reset();
    if (send_) send_(*snapshot_);
}

void StackLivePreview::finished(const StackFrameEvent::Finished& event) {
    // Lights still undrawn come first, as drawing them sets the levels used below. The master is
    // shown with the running stack's last levels instead of its own, so the picture does not jump
    // in brightness; a view without levels gets no master.
    if (undrawn_) drawStack();
    if (snapshot_->fieldLevels) {
        if (auto raster = fieldSample(event.master, false)) {
            if (flattenBackground_) raster = raster->flattenedBackground(flatteningColumns, flatteningRows);
            snapshot_->cumulative = shared(StackPreview(std::move(*raster), *snapshot_->fieldLevels).render(stretch_));
        }
    }
    if (snapshot_->detailLevels) {
        if (auto raster = detailSample(event.master, false))
            snapshot_->cumulativeDetail =
                shared(StackPreview(std::move(*raster), *snapshot_->detailLevels).render(stretch_));
    }
    if (send_) send_(*snapshot_);
}

// A view that cannot be sampled, a cancelled run's included, is missing.
std::optional<StackRaster> StackLivePreview::fieldSample(const FITS& image, bool renderBayer,
                                                         std::vector<float> storage) const {
    // Both exceptions end as an empty result, which callers treat as a missing view, so a light
    // that cannot be sampled or a cancelled run does not throw out of receive().
    try {
        return StackRaster::sample(image, fieldLimit_, {.renderBayer = renderBayer}, std::move(storage));
    } catch (const HDRError&) {
    } catch (const Cancelled&) {
    }
    return std::nullopt;
}

std::optional<StackRaster> StackLivePreview::detailSample(const FITS& image, bool renderBayer,
                                                          std::vector<float> storage) const {
    try {
        return StackRaster::sample(image, detailLimit, {.center = true, .renderBayer = renderBayer},
                                   std::move(storage));
    } catch (const HDRError&) {
    } catch (const Cancelled&) {
    }
    return std::nullopt;
}

}  // namespace tarvo
