// The stacking commands of the bench, and the night it times: 20 Bayer
// lights of 6000 × 4000 with 10 darks, 10 flats and 10 bias frames, beside
// the floor of reading every input once and writing, reading back and
// deleting one registered light's worth of bytes per light.

#include "bench.h"

#include "calibration/analysis_calibration.h"
#include "calibration/group_measurement.h"
#include "calibration/stack_advice.h"
#include "image/fits.h"
#include "models/scheduler.h"
#include "models/stacking_session.h"
#include "platform/byte_reader.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/numbers.h"
#include "platform/text.h"
#include "registration/light_grading.h"
#include "stacking/stack_live_preview.h"
#include "stacking/stack_run.h"
#include "support/simulated_sky.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>

namespace tarvo::bench {

namespace {

namespace fs = std::filesystem;

// ---- The input model of a folder of lights ------------------------------------------

// The model's work, done where it is asked for: background jobs run at once
// on the calling thread, and main-thread jobs when the bench drains them.
class InlineScheduler : public Scheduler {
public:
    // The work is finished before the handle is returned, so there is nothing left to cancel when
    // the caller gets it. The scope covers the work and closes before the return.
    TaskHandle runInBackground(std::function<void()> work) override {
        TaskHandle handle{std::stop_source{}};
        const CancellationScope scope(handle.token());
        work();
        return handle;
    }
    // Nothing posted here runs until drain is called; a caller that reads results before that sees
    // them unfinished.
    void postToMain(std::function<void()> work) override { queue_.push_back(std::move(work)); }
    // The delay is ignored: the work waits in the same queue as the posted jobs and runs in its
    // turn. The queue entry and the handle share one flag, and the entry does nothing if the flag
    // is false by then.
    TimerHandle after(std::chrono::milliseconds /*delay*/, std::function<void()> work) override {
        auto alive = std::make_shared<bool>(true);
        queue_.push_back([alive, work = std::move(work)] {
            if (*alive) work();
        });
        return TimerHandle(alive);
    }
    Clock::time_point now() const override { return Clock::now(); }

    // Runs until the queue is empty, including jobs that other jobs add on the way. Each is moved
    // out and popped before it runs, so that a job can add to the queue without touching its own
    // entry.
    void drain() {
        while (!queue_.empty()) {
            auto work = std::move(queue_.front());
            queue_.pop_front();
            work();
        }
    }

private:
    // Has no lock, so jobs must be posted from the thread that drains.
    std::deque<std::function<void()>> queue_;
};

// What a run needs from a session, held as values so that it outlives the session and its
// scheduler.
struct Selection {
    std::vector<StackGroup> groups;
    StackCalibration settings;
    std::vector<std::string> notes;
};

// The lights of a folder and the calibration of others, taken in as the
// application takes them: grouped by exposure, night and filter, the
// calibration imported and assigned, the lights' advice applied.
Selection select(const fs::path& lights, std::span<const std::string> calibration) {
    // Declared before the session, which is given a reference to it, and so destroyed after it.
    InlineScheduler scheduler;
    StackingSession session(StackMode::normal, scheduler);
    session.addLights({lights}, true);
    scheduler.drain();
    // An empty result is tested first, so a folder without lights gets this message even if the
    // session holds an error of its own.
    if (session.groups().empty()) throw HDRError("%@ no tiene lights.", lights.string());
    if (session.error()) throw HDRError::verbatim(*session.error());
    // The calibration comes in after the lights are taken in and the queue is drained, so it meets
    // finished groups.
    if (!calibration.empty()) {
        session.importCalibration({calibration.begin(), calibration.end()});
        scheduler.drain();
    }

    Selection selection{.groups = session.groups(), .settings = session.calibration()};
    // An error from taking in the lights stops the command above; one that the calibration leaves
    // is passed on as a note and the run goes on.
    if (session.error()) selection.notes.push_back(*session.error());
    for (const auto& entry : session.log()) selection.notes.push_back(entry.message);
    // The advice changes the copy of the settings. Callers set their own choices after this
    // returns, so theirs win.
    if (const auto advice = StackInputAdvice::of(selection.groups)) advice->apply(selection.settings);
    return selection;
}

// The digits become the precision: 1.7149 with 2 digits gives 1.71. A missing value prints as a
// dash, which keeps the columns of the line in place.
std::string optionalNumber(const std::optional<double>& value, int digits) {
    return value ? fmt::format("{:.{}f}", *value, digits) : std::string("-");
}

// ---- Peak anonymous memory ------------------------------------------------------------

int64_t anonymousBytes() {
    // The kernel counts in units of 1024 bytes, so 2,000 there means 2,048,000 bytes here. The
    // result is 0 if the line is absent.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("RssAnon:")) return std::stoll(line.substr(8)) * 1024;
    return 0;
}

// The largest anonymous resident size while it lives, sampled every 10 ms.
class MemoryWatch {
public:
    // The thread uses stop_ and peak_ as soon as it starts. Members are built in the order they
    // are declared, so thread_ must remain the last.
    MemoryWatch()
        : thread_([this] {
              while (!stop_) {
                  peak_ = std::max<int64_t>(peak_, anonymousBytes());
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~MemoryWatch() { stop(); }
    // May be called more than once: a run calls it for the peak and the destructor calls it again,
    // when joinable is false and the join is skipped. After the join the peak no longer changes.
    int64_t stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> peak_{0};
    std::thread thread_;
};

// Processor seconds of the whole process so far, in user and in system mode.
struct ProcessorTime {
    double user = 0;
    double system = 0;

    // Counts all threads of the process since its start, so one reading says little and a run's
    // cost is the difference of two. Eight threads busy for one second add about 8 s.
    static ProcessorTime now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // 3 s and 250,000 µs become 3.25.
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
        return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
    }
};

// All that one run yields: its times, its memory before and during, and the batch of masters with
// their own phase times.
struct RunFigures {
    double seconds = 0;
    ProcessorTime processor;  // spent by the run
    int64_t peakBytes = 0;
    int64_t startBytes = 0;            // held by the process before the run
    std::vector<double> lightSeconds;  // from one light's start to the next's
    int64_t snapshots = 0;             // pictures the live view sent
    StackBatch batch;
};

// Stacks the selection once and measures it from outside: wall clock, processor time and memory.
// Per-light times come from the progress reports. With no measurements given, an empty list goes
// to the stacker.
RunFigures timedRun(const Selection& selection, const fs::path& output, bool live, bool printProgress,
                    const std::vector<FrameMeasurement>& measurements = {}) {
    RunFigures figures;
    std::optional<StackLivePreview> preview;
    if (live) preview.emplace([&](const StackLiveSnapshot&) { ++figures.snapshots; });
    // Reaches through preview, which is empty unless live is set. That is why the call below
    // passes an empty receiver otherwise.
    const StackLiveReceiver receiver = [&](const StackFrameEvent& event) { preview->receive(event); };
    std::optional<Clock::time_point> lightStart;
    std::string lastLight;
    // A new name ends the time of the light before it. Reports without a light, or repeating the
    // same one, change nothing. The names A, A, B, C give two times, those of A and B; the last
    // light has none, as nothing follows it.
    const StackProgress progress = [&](const StackProgressReport& report) {
        if (printProgress) fmt::print(stderr, "{:5.1f} %  {}\n", report.fraction * 100, report.text());
        if (report.light.empty() || report.light == lastLight) return;
        if (lightStart) figures.lightSeconds.push_back(secondsSince(*lightStart));
        lightStart = Clock::now();
        lastLight = report.light;
    };
    // Memory the rows before let go but the allocator still holds is no part of the run's.
    malloc_trim(0);
    // Read after the trim and before the watch starts, so it shows what the process already held.
    figures.startBytes = anonymousBytes();
    MemoryWatch memory;
    const auto start = Clock::now();
    // The sampling thread belongs to the process, so its small cost is part of the processor time.
    const auto processor = ProcessorTime::now();
    figures.batch = stackExposures(selection.groups, selection.settings, output, measurements,
                                   live ? receiver : StackLiveReceiver(), progress);
    // The clock is read first and the watch stopped last. Stopping waits for the sampler to wake,
    // up to about 10 ms, and that must not count as the run's.
    figures.seconds = secondsSince(start);
    const auto spent = ProcessorTime::now();
    figures.processor = {spent.user - processor.user, spent.system - processor.system};
    figures.peakBytes = memory.stop();
    return figures;
}

// Phases print in the order of allStackPhases, whatever order they ran in, and those without a
// recorded time are left out.
void printPhases(const StackBatch& batch) {
    for (const auto& master : batch.masters) {
        fmt::print("{} · {}/{} · {}\n", master.label(), master.accepted, master.total, master.url.string());
        for (const auto phase : allStackPhases)
            if (const auto found = master.phaseTimes.find(phase); found != master.phaseTimes.end())
                fmt::print("  {:<28} {:8.3f} s\n", rawValue(phase), found->second);
        for (const auto& rejected : master.rejected) fmt::print("  descartada: {}\n", rejected);
    }
}

// ---- The simulated night --------------------------------------------------------------

constexpr int64_t nightWidth = 6000;
// With the width, also fixes the size of the registered light in floorOf. The labels of the table
// spell out 6000 × 4000 and 288 MB, so they must change along with it.
constexpr int64_t nightHeight = 4000;
// The floor writes this many files and the comparison by pixel divides by it; the table's texts
// state 20 in words of their own.
constexpr int nightLights = 20;
// The number of frames of each kind, so the calibration holds three times as many files.
constexpr int nightFrames = 10;
// Tried for the run with working files in memory, and used only if hasMemoryFolder finds tmpfs
// there.
constexpr const char* memoryFolder = "/dev/shm";

// Asks for each sample once, row by row and in order. Callers that draw noise from a shared
// generator rely on this to get the same file again.
void writePlain16(const fs::path& path, int64_t width, int64_t height, const std::vector<std::string>& cards,
                  const std::function<float(int64_t x, int64_t y)>& value) {
    const auto bytes = FITS::plainFITS(
        16, width, height, 1, cards, {{"BZERO", "32768"}}, width * height * 2, [&](std::span<uint8_t> out) {
            for (int64_t y = 0; y < height; ++y)
                for (int64_t x = 0; x < width; ++x) {
                    // Rounded and held within 0 and 65,535 before the cast, as a value beyond that
                    // would not survive it: 70,000 is stored as 65,535.
                    const float v = std::clamp(std::round(value(x, y)), 0.0f, 65535.0f);
                    // Shifted for BZERO: a bias level of 500 is stored as -32,268 and 65,535 as
                    // 32,767.
                    const auto stored = static_cast<int16_t>(static_cast<int32_t>(v) - 32768);
                    storeBE16(out.data() + (y * width + x) * 2, static_cast<uint16_t>(stored));
                }
        });
    FileDescriptor fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    writeAll(fd.get(), bytes.span(), path);
    fd.close(path);
}

// The two folders are what a selection is made from; the list of all files is what the floor
// reads.
struct NightFiles {
    fs::path lights;
    fs::path calibration;
    std::vector<fs::path> all;
};

struct LightCards {
    int seconds = 300;
    int saturation = 65535;
    float pedestal = 0;  // added to every sample, for the bias and dark to take away
};

// Light number k of a night, as a 16-bit FITS file in the folder.
fs::path writeLight(const fs::path& folder, int k, const FITS& image, const LightCards& light) {
    // Three digits keep the order of names equal to the order of numbers up to light 999, the last
    // one the night command allows.
    auto path = folder / fmt::format("light_{:03}.fits", k);
    const auto& pixels = image.pixels;
    std::vector<std::string> cards = {"IMAGETYP= 'Light Frame'", fmt::format("EXPTIME = {}.0", light.seconds),
                                      "DATE-OBS= '2024-03-05T22:00:00'", fmt::format("SATURATE= {}", light.saturation)};
    // The card follows the image: a mono sky carries no pattern, so its lights get no such card.
    if (const auto* pattern = keywordText(image.keywords, "BAYERPAT"))
        cards.push_back(fmt::format("BAYERPAT= '{}'", *pattern));
    writePlain16(path, image.width, image.height, cards, [&](int64_t x, int64_t y) {
        // The pedestal is added before the writer's clamp, so a sample already at 65,535 stays
        // there and still matches the SATURATE card.
        return pixels[static_cast<size_t>(y * image.width + x)] + light.pedestal;
    });
    return path;
}

// Bayer (or mono) lights of a dithered simulated field, 300 s each, on a
// pedestal of 500 ADU for the bias and dark to take away.
std::vector<fs::path> writeLights(const fs::path& folder, int64_t width, int64_t height, int count, bool bayer = true) {
    fs::create_directories(folder);
    // Stars and hot pixels follow the area: 6000 × 4000 gives 1,500 stars and 400 hot pixels, 1500
    // × 1000 gives 93 and 25. Below 960,000 pixels the star count stays at 60.
    const test::SimulatedSky sky({.width = width,
                                  .height = height,
                                  .seed = 5,
                                  .starCount = static_cast<int>(std::max<int64_t>(60, width * height / 16000)),
                                  .sky = 1500,
                                  .noise = 12,
                                  .vignetting = 0.2,
                                  .hotPixels = static_cast<int>(width * height / 60000),
                                  .saturation = 65535,
                                  .bayer = bayer ? "RGGB" : "",
                                  .exposure = 300});
    std::vector<fs::path> written;
    for (int k = 0; k < count; ++k) {
        // Two waves of different pace move the field by up to 7 pixels across and 5 down, the same
        // way each time: light 0 lies at 0, 5. The noise seed changes with the light, so no two
        // share their noise.
        const auto frame = sky.frame({.pose = {.dx = 7 * std::sin(k * 1.3), .dy = 5 * std::cos(k * 0.7)},
                                      .noiseSeed = static_cast<uint64_t>(k + 1)});
        written.push_back(writeLight(folder, k, frame.image, {.seconds = 300, .saturation = 65535, .pedestal = 500}));
    }
    return written;
}

// The lights of a dense night from a 12-bit camera: over a thousand stars
// on a frame of 650 × 500 and as many again on larger ones, hundreds of them
// clipped at 4095, 60 s each, the first one smeared (or trailed), the field
// drifting slowly with a small dither every few lights, a slight turn over
// the night. No calibration: the lights as the camera wrote them.
struct DenseNight {
    uint64_t seed = 1;
    bool trailed = false;  // the first light's stars drawn out three times, not 1.71
};

std::vector<fs::path> writeDenseLights(const fs::path& folder, int64_t width, int64_t height, int count, bool bayer,
                                       const DenseNight& dense) {
    fs::create_directories(folder);
    auto options = test::clippedDenseField(dense.seed, bayer ? "RGGB" : "");
    constexpr double denseArea = 650.0 * 500.0;
    // The count given by the field belongs to 650 × 500; other sizes keep the stars per area. A
    // frame of 1300 × 1000 gets four times as many.
    options.starCount =
        static_cast<int>(std::round(options.starCount * static_cast<double>(width * height) / denseArea));
    options.width = width;
    options.height = height;
    const test::SimulatedSky sky(options);
    constexpr int ditherEvery = 6;
    constexpr double ditherReach = 2.5;  // pixels, either way
    // Seeded from the night's own seed, so the same seed gives the same dither again.
    std::mt19937_64 random(dense.seed * 7919 + 3);
    std::uniform_real_distribution<double> dither(-ditherReach, ditherReach);
    double ditherX = 0, ditherY = 0;
    std::vector<fs::path> written;
    for (int k = 0; k < count; ++k) {
        // The offset holds for six lights at a time: 0 to 5 have none, 6 to 11 share the first
        // draw, 12 to 17 the next.
        if (k > 0 && k % ditherEvery == 0) {
            ditherX = dither(random);
            ditherY = dither(random);
        }
        // The drift grows with the light number. Light 100 lies at 11, -6 plus the dither then in
        // force.
        const auto t = static_cast<double>(k);
        test::FrameOptions frameOptions{
            .pose = {.dx = 0.11 * t + ditherX, .dy = -0.06 * t + ditherY, .rotation = 0.0015 * t},
            .noiseSeed = static_cast<uint64_t>(k + 1)};
        // Light 0 is the one a run without automatic reference takes, so the others are matched
        // against its smeared stars.
        if (k == 0) {
            // The grading reads FWHM 2.41 px and axes 1.71 on such a light.
            frameOptions.fwhmScale = 1.1;
            frameOptions.elongation = dense.trailed ? 3 : 1.71;
            frameOptions.elongationAngle = 30;
        }
        const auto frame = sky.frame(frameOptions);
        // Without a pedestal the simulated samples are written as they are, and the SATURATE card
        // states the camera's 4,095 instead of the limit of 16 bits.
        written.push_back(writeLight(folder, k, frame.image, {.seconds = 60, .saturation = 4095}));
    }
    return written;
}

// Lights and 10 + 10 + 10 calibration frames of one size, Bayer or mono.
NightFiles writeNight(const fs::path& folder, int64_t width = nightWidth, int64_t height = nightHeight,
                      int lights = nightLights, bool bayer = true) {
    NightFiles night{folder / "lights", folder / "calibracion", {}};
    fs::create_directories(night.calibration);
    // Must come before the calibration frames, which are appended to this list; assigning it later
    // would lose them.
    night.all = writeLights(night.lights, width, height, lights, bayer);
    // One generator runs through all the frames, so each has its own noise and the whole set
    // repeats from run to run. Changing the order of the frames changes their contents.
    std::mt19937 random(9);
    std::normal_distribution<float> noise(0, 4);
    for (int k = 0; k < nightFrames; ++k) {
        // Writes one calibration frame of the current number and lists it. The level gives the
        // clean signal and the noise is added sample by sample.
        const auto frame = [&](const std::string& kind, const std::string& type, double seconds,
                               const std::function<float(int64_t, int64_t)>& level) {
            const auto path = night.calibration / fmt::format("{}_{:02}.fits", kind, k);
            std::vector<std::string> cards{"IMAGETYP= '" + type + "'", fmt::format("EXPTIME = {:.1f}", seconds)};
            if (bayer) cards.push_back("BAYERPAT= 'RGGB'");
            writePlain16(path, width, height, cards, [&](int64_t x, int64_t y) { return level(x, y) + noise(random); });
            night.all.push_back(path);
        };
        // The same 500 that the lights carry as pedestal; the darks lie 20 above it.
        frame("bias", "Bias Frame", 0.001, [](int64_t, int64_t) { return 500.0f; });
        frame("dark", "Dark Frame", 300, [](int64_t, int64_t) { return 520.0f; });
        // Brightest in the middle, at 500 + 25,000 = 25,500, and falling with the square of the
        // distance. In a corner, 0.5 away on both axes, the factor is 0.85 and the level 21,750.
        frame("flat", "Flat Frame", 2, [&](int64_t x, int64_t y) {
            const double dx = static_cast<double>(x) / static_cast<double>(width) - 0.5;
            const double dy = static_cast<double>(y) / static_cast<double>(height) - 0.5;
            return static_cast<float>(500 + 25000 * (1 - 0.3 * (dx * dx + dy * dy)));
        });
    }
    return night;
}

// Reading every input once, and writing, reading back and deleting one
// registered light's bytes per light: what no run can go below, in time and
// in the system's processor time for the working files.
struct Floor {
    double seconds = 0;
    ProcessorTime processor;
};

Floor floorOf(const NightFiles& night, const fs::path& folder) {
    const auto start = Clock::now();
    const auto processor = ProcessorTime::now();
    // Reads with saturation detection, so the floor includes decoding and not just the transfer.
    for (const auto& file : night.all) FITS::read(file, {.detectSaturation = true});
    // 6000 × 4000 pixels × 3 channels × 4 bytes = 288,000,000. It uses the standard night's
    // constants, so the floor fits a night of that size alone.
    const int64_t bytes = nightWidth * nightHeight * 3 * 4;
    const std::vector<uint8_t> registered(static_cast<size_t>(bytes), 1);
    std::vector<fs::path> written;
    // All the files are written before the first is read back, so the folder needs room for 20 ×
    // 288 MB = 5.76 GB at once. In a memory folder that much memory is taken.
    for (int k = 0; k < nightLights; ++k) {
        written.push_back(folder / fmt::format("floor-{}.float", k));
        FileDescriptor fd = openFile(written.back(), O_WRONLY | O_CREAT | O_TRUNC);
        writeAll(fd.get(), registered, written.back());
        fd.close(written.back());
    }
    std::vector<uint8_t> back(static_cast<size_t>(bytes));
    for (const auto& file : written) {
        FileDescriptor fd = openFile(file, O_RDONLY);
        readSome(fd.get(), back, file);
    }
    // Deleting is inside the measured time, since the clock is read after it.
    for (const auto& file : written) fs::remove(file);
    const auto spent = ProcessorTime::now();
    return {secondsSince(start), {spent.user - processor.user, spent.system - processor.system}};
}

// Whether the machine has a folder in memory (tmpfs), where a fast disk
// would leave the run to the processor.
bool hasMemoryFolder() {
    // The word struct is needed because statfs is also the name of the function called below.
    struct statfs status {};
    constexpr long tmpfsMagic = 0x01021994;
    // A folder that does not exist makes the call fail and gives false, so the rows in memory are
    // left out.
    return statfs(memoryFolder, &status) == 0 && status.f_type == tmpfsMagic;
}

}  // namespace

int analyseCommand(const std::vector<std::string>& args) {
    if (args.empty()) throw std::invalid_argument("uso: tarvo-bench analyse LIGHTS [CALIBRACIÓN…]");
    // The first argument is the folder of lights and the rest are calibration. With one argument
    // the rest is an empty span, which select takes as no calibration.
    const auto selection = select(args[0], std::span(args).subspan(1));
    // Lines that are not a light start with #, so a script can tell them from the tab-separated
    // ones.
    for (const auto& note : selection.notes) fmt::print("# {}\n", note);
    const auto start = Clock::now();
    const auto calibration = AnalysisCalibration::prepare(selection.settings, selection.groups);
    if (calibration) fmt::print("# {}\n", calibration->note);
    const double preparation = secondsSince(start);
    const auto measuring = Clock::now();
    const auto measurements = measureLights(selection.groups, calibration);
    // The divisor is at least 1, so an empty list of measurements does not divide by zero. For 20
    // lights in 2 s it gives 0.1 s.
    const double perLight = secondsSince(measuring) / static_cast<double>(std::max<size_t>(measurements.size(), 1));
    // One line per light. The last field is the problem if the measurement has one, and otherwise
    // the reasons for the grade.
    for (const auto& grade : gradeLights(measurements, QualityPreset::standard)) {
        const auto& m = grade.measurement;
        fmt::print("{}\t{} s\t{} estrellas\tFWHM {}\tejes {}\tfondo {}\truido {}\t{}\t{}\n", grade.name(), m.seconds,
                   m.stars, optionalNumber(m.fwhm, 2), optionalNumber(m.axisRatio, 2), optionalNumber(m.sky, 1),
                   optionalNumber(m.noise, 2), grade.verdict(),
                   m.problem ? *m.problem : fmt::format("{}", fmt::join(grade.reasons, "; ")));
    }
    fmt::print("# {} lights en {:.2f} s: {:.2f} s de preparación de la calibración, {:.3f} s por light\n",
               measurements.size(), secondsSince(start), preparation, perLight);
    return 0;
}

int nightCommand(const std::vector<std::string>& args) {
    constexpr std::string_view usage =
        "uso: tarvo-bench night CARPETA [ANCHO ALTO LIGHTS bayer|mono [dense [SEMILLA] [trailed]]]";
    // Five arguments or more describe a night of chosen size. One alone means the standard night,
    // and two to four end in the usage text further down.
    if (args.size() >= 5) {
        // A night of any size, to measure how a run grows with its lights.
        const auto number = [&](const std::string& text, int64_t lowest, int64_t highest) {
            // Text that is not a whole number and a number out of range get the same answer, the
            // usage text.
            const auto value = parseInteger(text);
            if (!value || *value < lowest || *value > highest) throw std::invalid_argument(std::string(usage));
            return *value;
        };
        const auto side = [&](const std::string& text) {
            return number(text, ImageSide::smallest, ImageSide::largest);
        };
        if (args[4] != "bayer" && args[4] != "mono") throw std::invalid_argument(std::string(usage));
        if (args.size() > 5) {
            // The dense night of a 12-bit camera, lights only.
            if (args[5] != "dense") throw std::invalid_argument(std::string(usage));
            DenseNight dense;
            // Only the first place after dense may hold the seed. So dense 7 trailed is taken,
            // while dense trailed 7 is refused, as 7 then stands in the second place.
            for (size_t k = 6; k < args.size(); ++k) {
                if (args[k] == "trailed")
                    dense.trailed = true;
                else if (k == 6)
                    dense.seed = static_cast<uint64_t>(number(args[k], 1, 1'000'000));
                else
                    throw std::invalid_argument(std::string(usage));
            }
            // The dense night has lights alone, so one path is printed here where the ordinary
            // night prints two.
            const fs::path lights = fs::path(args[0]) / "lights";
            writeDenseLights(lights, side(args[1]), side(args[2]), static_cast<int>(number(args[3], 2, 1000)),
                             args[4] == "bayer", dense);
            fmt::print("{}\n", lights.string());
            return 0;
        }
        const auto night = writeNight(fs::path(args[0]), side(args[1]), side(args[2]),
                                      static_cast<int>(number(args[3], 2, 1000)), args[4] == "bayer");
        fmt::print("{}\n{}\n", night.lights.string(), night.calibration.string());
        return 0;
    }
    if (args.size() != 1) throw std::invalid_argument(std::string(usage));
    const auto night = writeNight(fs::path(args[0]));
    fmt::print("{}\n{}\n", night.lights.string(), night.calibration.string());
    return 0;
}

namespace {

// The weighting named on the command line.
StackWeighting weightingNamed(const std::string& name) {
    if (name == "uniform") return StackWeighting::uniform;
    if (name == "nebula") return StackWeighting::nebula;
    if (name == "stars") return StackWeighting::stars;
    // An unknown name stops the command rather than falling back to a default, so a mistyped
    // option cannot pass for a result.
    throw std::invalid_argument("--weighting espera uniform, nebula o stars, no " + name);
}

// The reference named on the command line: the first light, or the one the
// review's measurements suggest.
bool automaticReferenceNamed(const std::string& name) {
    if (name == "first") return false;
    if (name == "auto") return true;
    throw std::invalid_argument("--reference espera first o auto, no " + name);
}

BayerDemosaicing demosaicingNamed(const std::string& name) {
    if (name == "bilinear") return BayerDemosaicing::bilinear;
    if (name == "malvar") return BayerDemosaicing::malvar;
    throw std::invalid_argument("--demosaic espera bilinear o malvar, no " + name);
}

}  // namespace

int stackCommand(const std::vector<std::string>& args) {
    constexpr std::string_view usage =
        "uso: tarvo-bench stack [--robust] [--live] [--weighting uniform|nebula|stars] [--reference first|auto] "
        "[--demosaic bilinear|malvar] LIGHTS SALIDA [CALIBRACIÓN…]";
    bool robust = false;
    bool live = false;
    bool automaticReference = false;
    BayerDemosaicing demosaicing = BayerDemosaicing::bilinear;
    StackWeighting weighting = StackWeighting::uniform;
    std::vector<std::string> rest;
    // Options may stand anywhere; whatever is not a known option goes to rest in order. A misspelt
    // one therefore counts as a path.
    for (size_t k = 0; k < args.size(); ++k) {
        const auto& arg = args[k];
        if (arg == "--robust")
            robust = true;
        else if (arg == "--live")
            live = true;
        else if (arg == "--weighting") {
            if (k + 1 == args.size()) throw std::invalid_argument(std::string(usage));
            // Moves on to the value as it reads it, so the loop does not see it again as an
            // argument. The test before it makes sure there is one.
            weighting = weightingNamed(args[++k]);
        } else if (arg == "--reference") {
            if (k + 1 == args.size()) throw std::invalid_argument(std::string(usage));
            automaticReference = automaticReferenceNamed(args[++k]);
        } else if (arg == "--demosaic") {
            if (k + 1 == args.size()) throw std::invalid_argument(std::string(usage));
            demosaicing = demosaicingNamed(args[++k]);
        } else
            rest.push_back(arg);
    }
    if (rest.size() < 2) throw std::invalid_argument(std::string(usage));
    // After the options, the first entry is the lights, the second the output and the rest
    // calibration. The size test above makes both the index and the subspan valid.
    auto selection = select(rest[0], std::span(rest).subspan(2));
    // Set after select, which has already applied the advice of the lights, so that the command
    // line has the last word on these settings.
    selection.settings.normalizeLights = true;
    selection.settings.automaticReference = automaticReference;
    selection.settings.robustRejection = robust;
    selection.settings.weighting = weighting;
    selection.settings.bayerDemosaicing = demosaicing;
    for (const auto& note : selection.notes) fmt::print("# {}\n", note);
    // The window's choice of the reference rests on the review's measurements.
    std::vector<FrameMeasurement> measurements;
    // Measuring the lights takes time and is needed for the automatic choice alone. Otherwise the
    // list stays empty, and in either case it is outside the total printed at the end.
    if (automaticReference) {
        const auto start = Clock::now();
        measurements =
            measureLights(selection.groups, AnalysisCalibration::prepare(selection.settings, selection.groups));
        fmt::print("Análisis para elegir la referencia: {:.3f} s\n", secondsSince(start));
    }
    // Progress goes to the error stream, so the standard output keeps the results alone.
    const auto figures = timedRun(selection, rest[1], live, true, measurements);
    for (const auto& master : figures.batch.masters)
        fmt::print("{}: {} de {} lights integrados\n", master.label(), master.accepted, master.total);
    printPhases(figures.batch);
    if (live) fmt::print("Vista en directo: {} instantáneas\n", figures.snapshots);
    // select throws when there are no groups, so the first one exists here. The estimate rests on
    // the header of its first light.
    const StackMemoryEstimate estimate(selection.groups.front().lights.front().header);
    fmt::print(
        "Total {:.3f} s · CPU {:.1f} s de usuario y {:.1f} s de sistema · memoria anónima máxima {:.2f} GB "
        "(estimada {:.2f} GB)\n",
        figures.seconds, figures.processor.user, figures.processor.system, static_cast<double>(figures.peakBytes) / 1e9,
        static_cast<double>(estimate.bytes) / 1e9);
    return 0;
}

// The dense night of a 12-bit camera: a smeared first light as the
// reference, over a thousand stars a light, every list at its cap.
void denseRows(Table& table, const Workspace& workspace) {
    // Divides the phase times further down, so the figures per light stay right if the number
    // changes.
    constexpr int lights = 142;
    const fs::path folder = workspace / "densa";
    // At 650 × 500 the star count is used as the field gives it. The empty braces mean seed 1 and
    // a first light that is smeared, not trailed.
    writeDenseLights(folder, 650, 500, lights, false, {});
    auto selection = select(folder, {});
    selection.settings.normalizeLights = true;
    // Keeps the first light, the smeared one, as the reference.
    selection.settings.automaticReference = false;
    const fs::path output = workspace / "salida-densa";
    fs::create_directories(output);
    const auto run = timedRun(selection, output, false, false);
    table.add(fmt::format("Noche densa de {} lights mono 650 × 500 de 12 bits", lights), run.seconds,
              "≤ 2,1 s: el doble de rápido que la referencia (4,2 s)");
    for (const auto& master : run.batch.masters) {
        table.note(fmt::format("{}: {} de {} lights integrados", master.label(), master.accepted, master.total));
        // The phase total is shared among all the lights, accepted or not: 0.71 s of registration
        // over 142 lights is 5 ms each.
        for (const auto phase : {StackPhase::detection, StackPhase::registration})
            if (const auto found = master.phaseTimes.find(phase); found != master.phaseTimes.end())
                table.add(fmt::format("  fase {} por light", rawValue(phase)), found->second / lights,
                          phase == StackPhase::registration ? "≤ 5 ms" : "");
    }
    // Frees about 92 MB of lights as soon as they are no longer needed; the output stays until the
    // workspace goes.
    fs::remove_all(folder);
}

// Writes one standard night and times it in several ways, each set against the floor or the plain
// run. Those two come first because the aims of later rows are worked out from their times. A
// second part stacks many small lights to see whether time follows the pixels.
void stackRows(Table& table, const Workspace& workspace) {
    const auto night = writeNight(workspace.path());
    auto selection = select(night.lights, std::vector<std::string>{night.calibration.string()});
    // Turned on here for the whole night; the variants below are copies of this selection and
    // inherit it.
    selection.settings.normalizeLights = true;
    selection.settings.automaticReference = false;
    {
        // The calibration and the measurements live in this block alone, so they are released
        // before the stacking runs have their memory measured.
        const auto start = Clock::now();
        const auto calibration = AnalysisCalibration::prepare(selection.settings, selection.groups);
        const double preparation = secondsSince(start);
        const auto measuring = Clock::now();
        const auto measured = measureLights(selection.groups, calibration);
        table.add("Análisis: calibración rápida de 10 + 10 + 10 tomas", preparation, "una vez por análisis");
        table.add("Análisis de un light Bayer de 24 Mpx, calibrado",
                  secondsSince(measuring) / static_cast<double>(std::max<size_t>(measured.size(), 1)), "≤ 120 ms");
    }
    // Uses the same folder as the run, so both work on the same disk. With a floor of 10 s the
    // night's aim becomes 11.0 s.
    const double floor = floorOf(night, workspace.path()).seconds;
    table.add("Suelo: leer las entradas, escribir y releer 20 × 288 MB", floor, "referencia");

    const fs::path output = workspace / "salida";
    fs::create_directories(output);
    // The yardstick for the rows that follow: live view, robust rejection, finer interpolation and
    // the small lights are all judged by its time.
    const auto plain = timedRun(selection, output, false, false);
    table.add("Noche de 20 lights Bayer 6000 × 4000 con calibración", plain.seconds,
              fmt::format("≤ 1,1 × suelo ({:.1f} s)", 1.1 * floor));
    table.note(
        fmt::format("  CPU: {:.1f} s de usuario, {:.1f} s de sistema", plain.processor.user, plain.processor.system));
    if (hasMemoryFolder()) {
        // Removed however the run ends.
        const Workspace memory{fs::path(memoryFolder)};
        // The inputs are still read from the workspace; only the working files and the output move
        // to memory. The floor is measured again there so that the two figures can be compared.
        const auto memoryFloor = floorOf(night, memory.path());
        table.add("Suelo con los archivos de trabajo en memoria", memoryFloor.seconds, "referencia");
        table.note(fmt::format("  CPU: {:.1f} s de usuario, {:.1f} s de sistema", memoryFloor.processor.user,
                               memoryFloor.processor.system));
        const auto inMemory = timedRun(selection, memory.path(), false, false);
        table.add("La misma noche con los archivos de trabajo en memoria", inMemory.seconds,
                  "≤ 8 s; CPU ≤ 35 s, de ella ≤ 3 s de sistema");
        // Processor time over wall time: 40 s of user and 4 s of system time in a run of 5.5 s
        // means 8 cores in use.
        table.note(fmt::format("  CPU: {:.1f} s de usuario, {:.1f} s de sistema ({:.1f} núcleos en uso)",
                               inMemory.processor.user, inMemory.processor.system,
                               (inMemory.processor.user + inMemory.processor.system) / inMemory.seconds));
    }
    // The same selection and the same output folder as the plain run, so the difference between
    // them is the view.
    const auto live = timedRun(selection, output, true, false);
    table.add("La misma noche con vista en directo", live.seconds,
              fmt::format("≤ 1,1 × sin vista ({:.1f} s)", 1.1 * plain.seconds));
    // Sums the phase over all the masters of the batch; those without a time for it add nothing.
    double preview = 0;
    for (const auto& master : live.batch.masters)
        if (const auto found = master.phaseTimes.find(StackPhase::preview); found != master.phaseTimes.end())
            preview += found->second;
    table.add("  de ella, entregando imágenes a la vista", preview,
              fmt::format("≤ 10 % de la noche ({:.1f} s)", 0.1 * plain.seconds));
    for (const auto& master : plain.batch.masters)
        table.note(fmt::format("{}: {} de {} lights integrados", master.label(), master.accepted, master.total));

    const StackMemoryEstimate estimate(selection.groups[0].lights[0].header);
    table.note(
        fmt::format("Memoria anónima máxima: {:.2f} GB sin vista, {:.2f} GB con vista (estimación {:.2f} GB); "
                    "{:.2f} GB ya eran del proceso antes de la noche",
                    static_cast<double>(plain.peakBytes) / 1e9, static_cast<double>(live.peakBytes) / 1e9,
                    static_cast<double>(estimate.bytes) / 1e9, static_cast<double>(plain.startBytes) / 1e9));
    const auto& times = plain.lightSeconds;
    // From four times on, each half has at least two. With 19 times the first half takes 9 and the
    // second 10. A second half clearly slower than the first shows that the cost grows as the run
    // goes on.
    if (times.size() >= 4) {
        const auto half = static_cast<std::ptrdiff_t>(times.size() / 2);
        const auto mean = [](auto first, auto last) {
            return std::accumulate(first, last, 0.0) / static_cast<double>(last - first);
        };
        table.note(fmt::format("Tiempo por light: {:.3f} s en la primera mitad, {:.3f} s en la segunda",
                               mean(times.begin(), times.begin() + half), mean(times.begin() + half, times.end())));
    }
    for (const auto& master : plain.batch.masters)
        for (const auto phase : allStackPhases)
            if (const auto found = master.phaseTimes.find(phase); found != master.phaseTimes.end())
                table.add(fmt::format("  fase {}", rawValue(phase)), found->second, "");

    // The costlier choices of the options, on the same night.
    auto robust = selection;
    // Changes a copy, so the plain selection stays as it was for the next variant.
    robust.settings.robustRejection = true;
    table.add("La misma noche con rechazo robusto", timedRun(robust, output, false, false).seconds,
              fmt::format("sin escalón: ≤ 1,5 × la noche ({:.1f} s)", 1.5 * plain.seconds));
    // Copied from the plain selection and not from the robust one, so each row shows the cost of
    // its own choice.
    auto finest = selection;
    finest.settings.interpolation = RegistrationInterpolation::bicubic;
    finest.settings.bayerDemosaicing = BayerDemosaicing::malvar;
    // Sixteen taps a sample in place of four: the resampling alone costs about 4 ×.
    table.add("La misma noche con bicúbica y Malvar", timedRun(finest, output, false, false).seconds,
              fmt::format("sin escalón: ≤ 2 × la noche ({:.1f} s)", 2 * plain.seconds));
    // The lights take 960 MB and no later row reads them; they make room for the small ones.
    fs::remove_all(night.lights);

    // Many smaller lights: the time per light must stay flat and follow the pixels.
    constexpr int smallLights = 200;
    constexpr int64_t smallWidth = 1500, smallHeight = 1000;
    const fs::path small = workspace / "pequenos";
    // Bayer lights on the same pedestal as the night's, but here with no calibration to remove it.
    writeLights(small, smallWidth, smallHeight, smallLights);
    auto many = select(small, {});
    many.settings.normalizeLights = true;
    many.settings.automaticReference = false;
    const auto manyRun = timedRun(many, output, false, false);
    // Seconds of the plain night for one pixel of one light. The small set has 200 × 1.5 million =
    // 300 million pixels against 480 million, so a night of 16 s leads to 10 s expected.
    const double perPixel = plain.seconds / nightLights / static_cast<double>(nightWidth * nightHeight);
    const double expected = perPixel * static_cast<double>(smallWidth * smallHeight) * smallLights;
    table.add(fmt::format("{} lights Bayer {} × {} sin calibración", smallLights, smallWidth, smallHeight),
              manyRun.seconds, fmt::format("≈ la noche por píxel ({:.1f} s)", expected));
    const auto& smallTimes = manyRun.lightSeconds;
    // The same test of halves as for the night, here over far more lights, where a slow growth is
    // easier to see.
    if (smallTimes.size() >= 4) {
        const auto half = static_cast<std::ptrdiff_t>(smallTimes.size() / 2);
        const auto mean = [](auto first, auto last) {
            return std::accumulate(first, last, 0.0) / static_cast<double>(last - first);
        };
        table.note(fmt::format("{} lights: {:.3f} s por light en la primera mitad, {:.3f} s en la segunda", smallLights,
                               mean(smallTimes.begin(), smallTimes.begin() + half),
                               mean(smallTimes.begin() + half, smallTimes.end())));
    }
    fs::remove_all(small);
}

}  // namespace tarvo::bench
