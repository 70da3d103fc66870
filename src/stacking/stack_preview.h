#pragma once

#include "image/fits.h"
#include "image/preview_image.h"

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tarvo {

// The point a detail crop is centred on, as shares of the width and of the
// height, the height counted from the first stored row (the picture's bottom).
struct StackPreviewFocus {
    double x = 0.5;
    double y = 0.5;
    friend bool operator==(const StackPreviewFocus&, const StackPreviewFocus&) = default;
};

struct StackDisplayChannel {
    double sky = 0;   // the background, in the raster's units
    double gain = 1;  // balances the channel against the others
    friend bool operator==(const StackDisplayChannel&, const StackDisplayChannel&) = default;
};

// How a raster's values map to the screen: per channel sky and gain, the
// display value of the sky, and the value shown as white.
struct StackDisplayLevels {
    StackDisplayChannel red;
    StackDisplayChannel green;
    StackDisplayChannel blue;
    double pedestal = 0;
    double range = 1;

    // Each number moved the given share of the way to the target's.
    StackDisplayLevels approaching(const StackDisplayLevels& target, double fraction) const;
    // These levels with the other's three skies.
    StackDisplayLevels withSky(const StackDisplayLevels& of) const;
    // The levels in the stored units of a master written with QZLSCALE and
    // QZBGOFF1 to QZBGOFF3, so that it renders like the stack it came from.
    StackDisplayLevels storedUnits(const FITS& master) const;

    friend bool operator==(const StackDisplayLevels&, const StackDisplayLevels&) = default;
};

struct StackSampleOptions {
    bool center = false;  // a 1:1 square crop about the focus, else the whole field
    StackPreviewFocus focus;
    bool renderBayer = false;  // a declared mosaic becomes three colour channels
};

// A small planar picture of an image, rows from the top of the picture down.
struct StackRaster {
    int64_t width = 0;
    int64_t height = 0;
    int64_t channels = 1;
    std::vector<float> pixels;  // NaN where no sample reached

    int64_t plane() const { return width * height; }

    // Box means of the image at most `limit` pixels on its longest side.
    // Throws HDRError for a malformed Bayer pattern, and Cancelled.
    static StackRaster sample(const FITS& image, int64_t limit, const StackSampleOptions& options = {});
    // The same into the storage of a raster let go, whose memory is reused.
    static StackRaster sample(const FITS& image, int64_t limit, const StackSampleOptions& options,
                              std::vector<float> storage);
    // Of a raster that shows an image at 1:1, the square crop about its
    // centre that a centred sample of that image takes at 1:1.
    StackRaster centreCrop(int64_t limit) const;
    // Throws HDRError when a channel has no finite value.
    StackDisplayLevels displayLevels() const;
    // The raster less a smooth background of columns × rows cells, about its median.
    StackRaster flattenedBackground(int64_t columns = 8, int64_t rows = 6) const;
};

struct StackPreviewOptions {
    bool center = false;
    StackPreviewFocus focus;
    // Levels of the running stack, when the file is the master written from it.
    std::optional<StackDisplayLevels> levels;
    bool flattenBackground = false;
};

// The working storage of StackPreview::render, kept by a caller that draws
// often so that each picture reuses the memory of the one before.
struct StackRenderBuffers {
    std::vector<float> display;
    std::vector<float> luma;
    std::vector<uint8_t> bytes;
};

// A raster with the levels it is shown with.
struct StackPreview {
    std::string id;  // new for every preview
    StackRaster raster;
    StackDisplayLevels levels;

    static constexpr double displaySaturation = 1.0;

    StackPreview(StackRaster raster, StackDisplayLevels levels);

    // Throws the reader's errors, HDRError and Cancelled.
    static StackPreview read(const std::filesystem::path& path, int64_t limit, const StackPreviewOptions& options = {});

    // The picture through a midtones stretch; nothing when cancelled.
    std::optional<PreviewImage> render(double stretch = 35) const;
    std::optional<PreviewImage> render(double stretch, StackRenderBuffers& buffers) const;

    // The display brightness the sky is mapped to.
    static double skyTarget(double stretch);
    // ((m − 1) x) ÷ ((2m − 1) x − m) on (0, 1); 0 below, 1 above.
    static double midtones(double m, double x);
};

// The workers a loop of the previews over so many samples takes.
int previewWorkers(int64_t samples);

// StackPreview::read on a thread of its own; stopping the token makes it
// fail at its next check.
std::future<StackPreview> loadStackPreview(std::filesystem::path path, int64_t limit, StackPreviewOptions options,
                                           std::stop_token stop = {});

}  // namespace tarvo
