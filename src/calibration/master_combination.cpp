/*
 * Builds one calibration master from single frames of one role: frames are mapped, checked against
 * each other and the offset, measured, screened, and merged position by position into one float
 * image. MasterCombination holds the state its stages share and run fixes their order, as each
 * stage relies on what the earlier ones left: the common sample count, then each frame's level,
 * then the retained frames and their scales. The work over pixels is split among workers that
 * write to separate slots or ranges, so no locks are needed. Notes and exclusions gather along the
 * way and are returned in the report.
 */
#include "calibration/master_combination.h"

#include "calibration/frame_checks.h"
#include "calibration/sample_merging.h"
#include "calibration/stack_saturation.h"
#include "image/stack_capacity.h"
#include "image/temporary_ownership.h"
#include "platform/buffer.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/parallel.h"
#include "platform/text.h"
#include "registration/order_statistics.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr int maximumWorkers = 8;
// Target size of the level grid, not an exact count: measureLevels derives its stride from it.
constexpr int64_t levelSamples = 60'000;
// A frame with fewer finite grid values than this keeps its NaN level, which screen takes as a
// reason to exclude it.
constexpr size_t fewestLevelValues = 16;
// The budget is shared by the retained frames, so more frames mean shorter chunks: 20 frames get
// 67,108,864 / 20 = 3,355,443 positions at a time.
constexpr int64_t chunkSamples = int64_t{1} << 26;  // 256 MiB of buffered frames
// Keeps chunks from shrinking to almost nothing. It takes over above 16,384 frames, where the
// buffer then grows past the budget.
constexpr int64_t fewestChunkSamples = 4096;
constexpr int64_t tileColumns = SortingNetwork::columns;
// Share of the saturation level at which a flat is dropped: with 65,535 as saturation, a level of
// about 60,292 is already too high.
constexpr float nearSaturation = 0.92f;
constexpr float outlierSpread = 8;
// Turns a median absolute deviation into the standard deviation it matches for normally
// distributed values.
constexpr float madToSigma = 1.4826f;
constexpr double temperatureSpread = 1;
// Bytes added to the size of the samples when asking for disk capacity, so that the header is
// allowed for too.
constexpr int64_t headerRoom = 65'536;

// A level as notes show it: exactly 3 decimals below 10, else 1, with the
// thousands marked.
std::string formatLevel(float value) {
    // The magnitude picks the decimals, so -12.34 is shown with one, as 12.34 is.
    return localeNumber(static_cast<double>(value),
                        {.fractionDigits = std::abs(value) < 10 ? 3 : 1, .trimmed = false, .grouped = true});
}

std::string imageTypeOf(StackCalibrationRole role) {
    switch (role) {
        case StackCalibrationRole::bias:
            return "Master Bias";
        case StackCalibrationRole::dark:
            return "Master Dark";
        case StackCalibrationRole::flat:
            return "Master Flat";
        case StackCalibrationRole::darkFlat:
            return "Master Dark Flat";
    }
    // Reached only by a value outside the four cases above; the master would then be given an
    // empty image type.
    return {};
}

// One input frame through all the stages: inspection gives `frame`, map fills `bytes` and
// `layout`, measureLevels sets `level` and typicalLevel sets `scale`. The layout is parsed from
// `bytes` and decodes from them, so the two belong together.
struct MappedFrame {
    CalibrationFrame frame;
    Bytes bytes;
    std::optional<FITS::PrimaryLayout> layout;
    // NaN means not measured. Screen tests for it, so a frame skipped by measureLevels needs no
    // flag of its own.
    float level = std::numeric_limits<float>::quiet_NaN();
    // Factor applied after the offset is subtracted. Only flats get one other than 1.
    float scale = 1;
    std::string name() const { return displayName(frame.url); }
};

// One combination, stage by stage.
class MasterCombination {
public:
    MasterCombination(const CalibrationStackOptions& options, const CalibrationProgress& progress)
        : options_(options), progress_(progress) {}

    // Serves for one run per object, since the stages append to the frames, exclusions and notes.
    // Screen must follow measureLevels, and typicalLevel must follow screen, because it divides by
    // levels that screen has found positive.
    CalibrationMasterReport run(std::span<const fs::path> urls, const fs::path& to) {
        // The frame list is complete after this line and must not grow later: retained_ will hold
        // pointers into it.
        for (auto& frame : inspectCalibrationFrames(urls, options_.role)) frames_.push_back({std::move(frame), {}, {}});
        report(LocalizedText("%@ · leyendo %@ tomas…", options_.label, frames_.size()), 0);
        // Converted copies, removed on every way out, and swept after a kill.
        WorkingFolder scratch(scratchDirectory(), TemporaryOwnership::calibrationPrefix);
        // Declared outside the try block so that the merged samples outlive it and can be moved
        // into save.
        SharedBuffer<float> pixels;
        int64_t rejected = 0;
        try {
            map(scratch);
            checkOffset();
            measureLevels();
            screen();
            writeNotes(typicalLevel());
            pixels =
                SharedBuffer<float>::filled(static_cast<size_t>(samples_), std::numeric_limits<float>::quiet_NaN());
            rejected = merge(pixels.mutableSpan());
        } catch (const HDRError&) {
            // A cut frame can cause a misleading error further on, such as too few valid samples.
            // If one is found, its own error replaces the caught one; otherwise the caught one
            // goes on unchanged.
            checkFramesIntact();
            throw;
        }
        // A merge can also end without an error on a cut frame, so the frames are checked again
        // before anything is saved.
        checkFramesIntact();
        // Named by the number of retained frames. A position with non-finite samples is merged
        // from fewer values than that.
        const std::string method = retained_.size() < 3   ? "media"
                                   : retained_.size() < 6 ? "mediana"
                                                          : "media con rechazo 3σ";
        const auto n = static_cast<int64_t>(retained_.size());
        // Clipping starts at six frames, so fewer have no count worth telling. The share is taken
        // over all retained samples: 1,200 rejected from 20 frames of 1,000,000 samples give 0.006
        // %.
        if (n >= 6)
            notes_.push_back(
                LocalizedText("Muestras rechazadas %@ (%@ %%).", rejected,
                              fixedLocaleNumber(static_cast<double>(rejected) /
                                                    (static_cast<double>(samples_) * static_cast<double>(n)) * 100,
                                                3))
                    .localized());
        if (options_.role == StackCalibrationRole::flat && !options_.subtracting)
            notes_.push_back(LocalizedText::verbatim("Flats combinados sin restar bias ni dark-flat. El nivel de "
                                                     "offset influye en la normalización.")
                                 .localized());
        save(std::move(pixels), method, to);
        report(LocalizedText("%@ · máster guardado", options_.label), 1);
        return {.role = options_.role,
                .label = options_.label,
                .url = to,
                .frames = n,
                .excluded = excluded_,
                .rejectedSamples = rejected,
                .method = method,
                .notes = notes_};
    }

private:
    // A frame cut while it was read is told as its reader tells it, in place
    // of whatever the zeros that stand for its lost bytes made of the master.
    void checkFramesIntact() const {
        for (const auto& frame : frames_) FITS::checkIntact(frame.bytes, frame.frame.url);
    }

    // The callback may be empty, as it is by default, and is then skipped.
    void report(const LocalizedText& text, double fraction) const {
        if (progress_) progress_(text.localized(), fraction);
    }

    // Every frame mapped and its layout parsed, each of the first one's size:
    // a file may have changed since the gate read its header. Frames are
    // mapped side by side; a fault is told as the first failing frame in
    // order would tell it.
    void map(WorkingFolder& scratch) {
        // One slot per frame: workers store their faults without a lock, and the loop below can go
        // through them in frame order whichever worker failed first.
        std::vector<std::exception_ptr> faults(frames_.size());
        parallelFor(static_cast<int64_t>(frames_.size()),
                    [&](Range range) {
                        for (const auto k : range) {
                            auto& frame = frames_[static_cast<size_t>(k)];
                            try {
                                checkCancellation();
                                frame.bytes = FITS::mappedImageData(frame.frame.url, scratch);
                                frame.layout.emplace(frame.bytes.span(), frame.frame.url);
                            } catch (...) {
                                // Kept rather than thrown, so that a later frame's failure can't
                                // hide an earlier one's. A cancellation is held here in the same
                                // way and rethrown below.
                                faults[static_cast<size_t>(k)] = std::current_exception();
                            }
                        }
                    },
                    {.maxWorkers = maximumWorkers, .grain = 1});
        for (size_t k = 0; k < frames_.size(); ++k) {
            // Comes before the layouts are read: a frame that failed may have none. The first
            // frame's fault is rethrown at k = 0, so its layout is there for every comparison that
            // follows.
            if (faults[k]) std::rethrow_exception(faults[k]);
            const FITS& first = frames_.front().layout->header;
            const FITS& mine = frames_[k].layout->header;
            if (mine.width != first.width || mine.height != first.height || mine.channels != first.channels)
                throw HDRError("%@ tiene dimensiones o canales distintos de las demás tomas.", frames_[k].name());
        }
        // Samples over all channels, equal for all frames by now. Later stages use it as the bound
        // of every index.
        samples_ = frames_.front().layout->count();
    }

    void checkOffset() const {
        if (!options_.subtracting) return;
        const FITS& offset = *options_.subtracting;
        // Both the size the header gives and the pixels actually held must match, because
        // measureLevels and decodeFrame index the offset with the frames' own positions and check
        // no bounds.
        if (offset.sampleCount() != samples_ || static_cast<int64_t>(offset.pixels.size()) != samples_) {
            if (options_.subtractingName.empty())
                throw HDRError("El máster que se resta a las tomas %@ tiene otro tamaño que %@.",
                               rawValue(options_.role), frames_.front().name());
            throw HDRError("%@, que se resta a las tomas %@, tiene otro tamaño que %@.", options_.subtractingName,
                           rawValue(options_.role), frames_.front().name());
        }
        // Named by the user's file where there is one.
        const std::string name = !options_.subtractingName.empty() ? options_.subtractingName
                                 : options_.offsetIsDarkFlat       ? localizedKey("El dark-flat")
                                                                   : localizedKey("El máster bias");
        // A dark-flat is checked as a dark that may not be scaled, a bias only by its sensor,
        // without comparing filter or Bayer pattern. Note that the two checks take the offset and
        // the frame in opposite order.
        for (const auto& frame : frames_) {
            if (options_.offsetIsDarkFlat)
                checkDark(offset, frame.frame.header, name, {.scalable = false});
            else
                checkSensor(frame.frame.header, offset, name, {.compareFilter = false, .requireBayerMatch = false});
        }
    }

    // Each frame's median over a sparse grid; reading the grid pulls the
    // whole file in, so frames are measured side by side.
    void measureLevels() {
        // The last bit is set to make the stride odd. An even one would, in an image of even
        // width, land on columns of one parity only and miss part of a Bayer mosaic. With
        // 24,000,000 samples the stride is 400 | 1 = 401, which gives 59,851 grid points.
        const int64_t stride = std::max<int64_t>(samples_ / levelSamples, 1) | 1;
        parallelFor(static_cast<int64_t>(frames_.size()),
                    [&](Range range) {
                        for (const auto k : range) {
                            checkCancellation();
                            auto& frame = frames_[static_cast<size_t>(k)];
                            std::vector<float> values;
                            values.reserve(static_cast<size_t>(samples_ / stride + 1));
                            for (int64_t i = 0; i < samples_; i += stride) {
                                float v = 0;
                                frame.layout->decode(frame.bytes.span(), Range{i, i + 1}, std::span(&v, 1));
                                // The level is measured with the offset already out, as the merge
                                // will see the samples, so that the scales derived from it fit
                                // them.
                                if (options_.subtracting) v -= options_.subtracting->pixels[static_cast<size_t>(i)];
                                if (std::isfinite(v)) values.push_back(v);
                            }
                            if (values.size() < fewestLevelValues) continue;
                            std::ranges::sort(values);
                            frame.level = quantile(values, 0.5);
                        }
                    },
                    {.maxWorkers = maximumWorkers, .grain = 1});
    }

    // Leaves in retained_ the frames to be merged, in input order, and a reason in excluded_ for
    // each one dropped. Only flats are judged by their level; other roles need just a finite one.
    void screen() {
        std::vector<size_t> inPlay;
        for (size_t k = 0; k < frames_.size(); ++k) {
            if (std::isfinite(frames_[k].level))
                inPlay.push_back(k);
            else
                excluded_.push_back(
                    LocalizedText("%@ · sin datos válidos suficientes.", frames_[k].name()).localized());
        }
        if (options_.role == StackCalibrationRole::flat) {
            // The level typed by the user wins over the one declared by the first frame's header.
            // With neither, no flat is dropped for saturation.
            const auto saturation =
                options_.saturationLevel ? options_.saturationLevel : declaredSaturation(frames_.front().frame.header);
            std::erase_if(inPlay, [&](size_t k) {
                const float level = frames_[k].level;
                // The scale divides by this level: zero would make it infinite and a negative one
                // would turn the flat's sign around.
                if (level <= 0) {
                    excluded_.push_back(
                        LocalizedText("%@ · nivel central no positivo tras restar el offset.", frames_[k].name())
                            .localized());
                    return true;
                }
                if (saturation && level >= nearSaturation * *saturation) {
                    excluded_.push_back(
                        LocalizedText("%@ · flat próximo a la saturación.", frames_[k].name()).localized());
                    return true;
                }
                return false;
            });
        }
        // Combining needs two frames at least. The first exclusion is added to the message to show
        // why so few are left.
        if (inPlay.size() < 2)
            throw HDRError("Quedan menos de dos tomas %@ válidas para apilar. %@", rawValue(options_.role),
                           excluded_.empty() ? std::string() : excluded_.front());
        for (const size_t k : inPlay) retained_.push_back(&frames_[k]);
    }

    // Returns the median of the retained levels and, for flats, also sets the scales that merge
    // applies, so it must run before merge. Flats at 20,000, 25,000 and 30,000 have a typical
    // level of 25,000 and get scales of 1.25, 1 and about 0.833.
    float typicalLevel() {
        std::vector<float> levels;
        for (const auto* frame : retained_) levels.push_back(frame->level);
        std::ranges::sort(levels);
        const float typical = quantile(levels, 0.5);
        if (options_.role == StackCalibrationRole::flat)
            for (auto* frame : retained_) frame->scale = typical / frame->level;
        return typical;
    }

    void writeNotes(float typical) {
        // Compares the frames by level but yields pointers to them, which must not be null or
        // dangling here; retained_ has at least two entries after screen.
        const auto [lowest, highest] = std::ranges::minmax(retained_, {}, &MappedFrame::level);
        const std::string lowestLevel = formatLevel(lowest->level);
        const std::string highestLevel = formatLevel(highest->level);
        notes_.push_back((options_.role == StackCalibrationRole::flat
                              ? LocalizedText("Nivel mediano por toma %@–%@. Cada flat se escala al nivel típico %@.",
                                              lowestLevel, highestLevel, formatLevel(typical))
                              : LocalizedText("Nivel mediano por toma %@–%@.", lowestLevel, highestLevel))
                             .localized());

        // With fewer than four frames the spread says too little to call one of them an outlier.
        // Flats are left out because scaling evens out their levels.
        if (options_.role != StackCalibrationRole::flat && retained_.size() >= 4) {
            std::vector<float> deviations;
            for (const auto* frame : retained_) deviations.push_back(std::abs(frame->level - typical));
            std::ranges::sort(deviations);
            const float mad = quantile(deviations, 0.5);
            // The spread is the largest of the scaled deviation, a thousandth of the level and
            // 0.5, so nearly identical frames don't flag each other; the threshold is never below
            // 4. With a level of 500 and a deviation of 2 it is 8 × 2.965, about 23.7. A frame
            // beyond it is only noted and still merged.
            const float threshold =
                outlierSpread * std::max(std::max(madToSigma * mad, 0.001f * std::abs(typical)), 0.5f);
            for (const auto* frame : retained_)
                if (std::abs(frame->level - typical) > threshold)
                    notes_.push_back(LocalizedText("Revisar %@: nivel %@ alejado del resto.", frame->name(),
                                                   formatLevel(frame->level))
                                         .localized());
        }

        // Dark signal depends on sensor temperature, so a spread above one degree is worth a note.
        // Frames without the keyword are passed over.
        if (options_.role == StackCalibrationRole::dark || options_.role == StackCalibrationRole::darkFlat) {
            std::vector<double> temperatures;
            for (const auto* frame : retained_)
                if (const auto t = frame->frame.header.doubleValue("CCD-TEMP")) temperatures.push_back(*t);
            if (!temperatures.empty()) {
                const auto [low, high] = std::ranges::minmax(temperatures);
                if (high - low > temperatureSpread)
                    notes_.push_back(LocalizedText("Temperatura del sensor entre %@ y %@ °C.",
                                                   fixedLocaleNumber(low, 1), fixedLocaleNumber(high, 1))
                                         .localized());
            }
        }
    }

    // Chunk by chunk: every retained frame's samples decoded side by side,
    // then every position merged. Returns the samples rejected by clipping.
    int64_t merge(std::span<float> output) {
        const auto n = static_cast<int64_t>(retained_.size());
        // Positions held per frame at once, never more than the image has. For 20 frames of
        // 24,000,000 samples this is 3,355,443, which takes eight rounds.
        const int64_t chunk = std::min(samples_, std::max(fewestChunkSamples, chunkSamples / n));
        const int workers = std::clamp(processorCount(), 1, maximumWorkers);
        // May start uninitialized because each round decodes n × length values before any of them
        // is read.
        auto storage = SharedBuffer<float>::uninitialized(static_cast<size_t>(n * chunk));
        const std::span<float> buffer = storage.mutableSpan();
        // One counter per worker, so the counts need no atomics; they are added up at the end.
        std::vector<int64_t> rejected(static_cast<size_t>(workers), 0);
        const SortingNetwork network(n);
        for (int64_t start = 0; start < samples_; start += chunk) {
            checkCancellation();
            const int64_t length = std::min(chunk, samples_ - start);
            // Frame k takes the row starting at k × length. Rows are packed by the length of this
            // round, not by `chunk`, so the shorter last round must be read with the same length,
            // as mergePositions does. All rows must be complete before the merge below starts.
            parallelFor(n,
                        [&](Range frames) {
                            for (const auto k : frames)
                                decodeFrame(k, start, length,
                                            std::span(buffer).subspan(static_cast<size_t>(k * length),
                                                                      static_cast<size_t>(length)));
                        },
                        {.maxWorkers = maximumWorkers, .grain = 1});
            parallelFor(workers,
                        [&](Range ws) {
                            for (const auto w : ws) {
                                // Neighbouring workers share their bounds, so the ranges cover the
                                // chunk without gap or overlap. A length of 10 over four workers
                                // splits into 0–2, 2–5, 5–7 and 7–10, each without its end.
                                const int64_t from = w * length / workers;
                                const int64_t to = (w + 1) * length / workers;
                                rejected[static_cast<size_t>(w)] += mergePositions(
                                    buffer, length, from, to, network, output.subspan(static_cast<size_t>(start)));
                            }
                        },
                        {.maxWorkers = workers, .grain = 1});
            const double done = static_cast<double>(start + length) / static_cast<double>(samples_);
            report(
                LocalizedText("%@ · combinando %@ tomas · %@ %%", options_.label, n, static_cast<int64_t>(done * 100)),
                done);
        }
        return std::accumulate(rejected.begin(), rejected.end(), int64_t{0});
    }

    // Fills `into` with the samples ready to merge. The offset goes first and the scale second,
    // because the scale was derived from levels without offset: 21,000 less 1,000, times 1.25,
    // gives 25,000.
    void decodeFrame(int64_t k, int64_t start, int64_t length, std::span<float> into) const {
        const MappedFrame& frame = *retained_[static_cast<size_t>(k)];
        frame.layout->decode(frame.bytes.span(), Range{start, start + length}, into);
        const float scale = frame.scale;
        if (options_.subtracting) {
            const float* offset = options_.subtracting->pixels.data() + start;
            for (int64_t j = 0; j < length; ++j)
                into[static_cast<size_t>(j)] = scale * (into[static_cast<size_t>(j)] - offset[j]);
        } else if (scale != 1) {
            for (auto& v : into) v *= scale;
        }
    }

    // Positions [from, to) of the chunk, a tile of them at a time: non-finite
    // values become +∞ so that the network sorts them to the end, where the
    // count of finite values leaves them out.
    static int64_t mergePositions(std::span<const float> buffer, int64_t length, int64_t from, int64_t to,
                                  const SortingNetwork& network, std::span<float> output) {
        // The network is built for this number of rows, so each tile needs a row for every
        // retained frame, even where its values are not finite.
        const int64_t n = network.size();
        std::vector<float> tile(static_cast<size_t>(n * tileColumns));
        // Count of finite values per column, gathered across the rows by fillRow. It must be
        // cleared for each tile, or counts would carry over from the one before.
        std::array<uint32_t, tileColumns> finite{};
        std::vector<float> column(static_cast<size_t>(n));
        int64_t rejected = 0;
        for (int64_t first = from; first < to; first += tileColumns) {
            // The last tile may be narrower. The network still sorts the full width, but the loop
            // below reads only these columns.
            const int64_t columns = std::min(tileColumns, to - first);
            finite.fill(0);
            for (int64_t k = 0; k < n; ++k)
                SortingNetwork::fillRow(buffer.data() + k * length + first, columns, tile.data() + k * tileColumns,
                                        finite);
            network.sortColumns(tile.data());
            for (int64_t j = 0; j < columns; ++j) {
                const int64_t count = finite[static_cast<size_t>(j)];
                // A sorted column lies tileColumns apart in the tile, so its finite values are
                // gathered into contiguous memory for combineSorted. They come first, in ascending
                // order.
                for (int64_t k = 0; k < count; ++k)
                    column[static_cast<size_t>(k)] = tile[static_cast<size_t>(k * tileColumns + j)];
                const auto merged = combineSorted(column.data(), count);
                // `first` counts from the start of the chunk, as `output` does: the caller has
                // already moved it to the chunk's place in the master.
                output[static_cast<size_t>(first + j)] = merged.value;
                rejected += merged.rejected;
            }
        }
        return rejected;
    }

    // Takes the samples by value so that the caller can move them in without copying the image.
    // Exposure and temperature come from the retained frames only, and stay empty when no frame
    // has them.
    void save(SharedBuffer<float> pixels, const std::string& method, const fs::path& to) const {
        std::vector<double> exposures;
        std::vector<double> temperatures;
        for (const auto* frame : retained_) {
            if (const auto e = frame->frame.header.exposure()) exposures.push_back(*e);
            if (const auto t = frame->frame.header.doubleValue("CCD-TEMP")) temperatures.push_back(*t);
        }
        // Sorted so that a bias can take its shortest exposure and other roles the middle one.
        // With an even count that is the upper of the two: 300, 300, 301 and 302 give 301.
        std::ranges::sort(exposures);
        std::optional<double> exposure;
        if (!exposures.empty())
            exposure =
                options_.role == StackCalibrationRole::bias ? exposures.front() : exposures[exposures.size() / 2];
        std::optional<double> temperature;
        if (!temperatures.empty())
            temperature = std::accumulate(temperatures.begin(), temperatures.end(), 0.0) /
                          static_cast<double>(temperatures.size());
        std::vector<std::string> history{"Tarvo calibration master: " + std::to_string(retained_.size()) + " frames, " +
                                         method + "."};
        if (options_.subtracting)
            history.push_back(std::string("Each frame: ") + (options_.offsetIsDarkFlat ? "dark-flat" : "bias") +
                              " subtracted, scaled to the median level.");

        // The master's header derives from the first frame given, whether or not it was retained;
        // map has made sure that all share its size.
        const FITS& first = frames_.front().layout->header;
        FITS master = FITS::headerOf(first);
        master.pixels = std::move(pixels);
        // Asked before writing starts, at four bytes per float sample: 24,000,000 samples need
        // 96,065,536 bytes with the header's room.
        checkStackCapacity(to.parent_path(), 4 * samples_ + headerRoom);
        master.saveCalibrationMaster(to, {.imageType = imageTypeOf(options_.role),
                                          .frames = static_cast<int64_t>(retained_.size()),
                                          .exposure = exposure,
                                          .temperature = temperature,
                                          .history = std::move(history)});
    }

    // Both are references, so the options and the callback must outlive this object.
    const CalibrationStackOptions& options_;
    const CalibrationProgress& progress_;
    std::vector<MappedFrame> frames_;
    // Points into frames_, in input order. Changing the size of frames_ after screen would leave
    // these pointers dangling.
    std::vector<MappedFrame*> retained_;
    int64_t samples_ = 0;
    std::vector<std::string> excluded_;
    std::vector<std::string> notes_;
};

}  // namespace

CalibrationMasterReport stackCalibrationFrames(std::span<const fs::path> frames, const CalibrationStackOptions& options,
                                               const fs::path& to, const CalibrationProgress& progress) {
    // The object lives just for this expression, within the lifetime of the arguments it refers
    // to.
    return MasterCombination(options, progress).run(frames, to);
}

uint64_t combinationBlockBytes(const FITS& header) {
    // A header with negative dimensions counts as empty, so the conversion to an unsigned size
    // can't wrap to a huge number.
    const auto samples = static_cast<size_t>(std::max<int64_t>(header.plane() * header.channels, 0));
    // The frame buffer is counted at its full budget, though merge takes less when the frames are
    // few and small. The other two blocks are the master and the offset, each one float per
    // sample.
    return StorageRecycling::blockBytes(sizeof(float) * static_cast<size_t>(chunkSamples)) +
           2 * StorageRecycling::blockBytes(sizeof(float) * samples);
}

}  // namespace tarvo
