/*
 * Builds HDR sessions from simulated exposures and checks the chain from session to picture:
 * previewSource shrinks or crops a session, compose renders that source into a set of pictures,
 * and image() picks one of them by mode. The Previews fixture writes its masters to disk once and
 * hands its tests const references to two shared sessions, so no test can disturb the next.
 * Positions given to compose stay in the full image's coordinates even when the source is a crop.
 * The pointer readout is tested apart, with makeReadout called directly on a small session built
 * in memory.
 */
#include "hdr/preview.h"
#include "hdr_fixtures.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

namespace tarvo {
namespace {

// A preview image as an RGB PNG, for looking at.
void writePNG(const std::filesystem::path& path, const PreviewImage& image) {
    std::vector<uint8_t> raw;
    for (int64_t y = 0; y < image.height; ++y) {
        // A PNG scanline starts with a filter type byte, and 0 means the row is stored unfiltered.
        // The pixels that follow drop the fourth byte of each group of four, so a row takes 1 + 3
        // * width bytes.
        raw.push_back(0);
        for (int64_t x = 0; x < image.width; ++x)
            for (int k = 0; k < 3; ++k) raw.push_back(image.bytes[static_cast<size_t>((y * image.width + x) * 4 + k)]);
    }
    // compressBound gives the worst case to allocate. compress then overwrites packedSize with the
    // length really used, and the resize below cuts the buffer to it; without that, stray zeros
    // would end up in IDAT.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    // ASSERT_EQ returns from this function on failure, which is why the helper has to return void.
    // The calling test goes on.
    ASSERT_EQ(compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    packed.resize(packedSize);
    std::ofstream out(path, std::ios::binary);
    // PNG stores integers with the highest byte first, so the bytes are taken out by shifts and do
    // not depend on the machine's byte order.
    const auto be32 = [&](uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        out.write(reinterpret_cast<const char*>(b), 4);
    };
    // The length field counts the data alone, while the checksum covers the four type letters and
    // the data. Joining both in one buffer lets a single crc32 call cover them.
    const auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        be32(static_cast<uint32_t>(data.size()));
        std::vector<uint8_t> typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        out.write(reinterpret_cast<const char*>(typed.data()), static_cast<std::streamsize>(typed.size()));
        be32(static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
    };
    // The length is passed by hand because the signature is raw bytes, not text to be measured;
    // binary mode above keeps its line ends from being translated.
    out.write("\x89PNG\r\n\x1a\n", 8);
    std::vector<uint8_t> header;
    for (const uint32_t v : {static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height)})
        for (int s = 24; s >= 0; s -= 8) header.push_back(static_cast<uint8_t>(v >> s));
    // Eight bits per sample, colour type 2 (RGB without alpha), then the standard compression,
    // filter and interlace methods, all 0. With the two sizes before them these make the 13 bytes
    // IHDR must have.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", header);
    chunk("IDAT", packed);
    chunk("IEND", {});
}

// A session of the simulated field with an intermediate master, loaded once.
class Previews : public ::testing::Test {
protected:
    // Both sessions use the same long and short masters and differ only in the intermediate one,
    // so a result that differs between them comes from middle.fits.
    static void SetUpTestSuite() {
        folder_ = new test::TemporaryFolder;
        const test::SimulatedSky sky(test::hdrSky());
        test::writeMaster(*folder_ / "long.fits", test::longExposure(sky).image);
        test::writeMaster(*folder_ / "short.fits", test::shortExposure(sky).image);
        test::writeMaster(
            *folder_ / "middle.fits",
            test::simulatedExposure(
                sky, {.exposure = 100, .divisor = 3, .pedestal = 300, .clip = 60000, .noiseScale = 0.5, .noiseSeed = 3})
                .image);
        session_ = new HDRSession(HDRSession::load(*folder_ / "long.fits", *folder_ / "short.fits"));
        cascade_ = new HDRSession(
            HDRSession::load(*folder_ / "long.fits", *folder_ / "short.fits", {*folder_ / "middle.fits"}));
    }
    // Sessions are released before the folder their masters were loaded from, the reverse of the
    // order of creation.
    static void TearDownTestSuite() {
        delete cascade_;
        delete session_;
        delete folder_;
    }
    static const HDRSession& session() { return *session_; }
    static const HDRSession& cascade() { return *cascade_; }
    // Derived from the session without an intermediate, yet tests apply it to the cascade too. The
    // dereference requires that suggestedOptions finds a value for this sky.
    static FusionOptions options() { return *session_->suggestedOptions(FusionOptions{}); }

private:
    static inline test::TemporaryFolder* folder_ = nullptr;
    static inline HDRSession* session_ = nullptr;
    static inline HDRSession* cascade_ = nullptr;
};

// Looks at the three colour bytes of each pixel and skips the fourth, so an opaque black image
// counts as black. An image without bytes does too, so a true result alone does not prove that
// something was rendered.
bool allBlack(const PreviewImage& image) {
    for (size_t k = 0; k < image.bytes.size(); k += 4)
        if (image.bytes[k] || image.bytes[k + 1] || image.bytes[k + 2]) return false;
    return true;
}

TEST_F(Previews, SourcesShrinkTheFieldOrCropAroundTheFocus) {
    const auto field = session().previewSource(false, {512, 384}, 1040, 640);
    // A width of 1024 shrunk by a step of 2 gives 512, and the focus is scaled with it: (512, 384)
    // becomes (256, 192).
    EXPECT_EQ(field.step, 2);
    EXPECT_EQ(field.session.longMaster.width, 512);
    EXPECT_EQ(field.session.longMaster.height, 384);
    EXPECT_EQ(field.focus, (PixelPoint{256, 192}));
    EXPECT_TRUE(field.session.warnings.empty());

    // A crop centred on (10, 10) would start at negative coordinates, so its origin stops at (0,
    // 0) and the focus keeps its full-image value. The crop is also larger than the 260 asked for:
    // 324 pixels a side.
    const auto corner = session().previewSource(true, {10, 10}, 260);
    EXPECT_EQ(corner.origin, (PixelPoint{0, 0}));
    EXPECT_EQ(corner.session.longMaster.width, 324);
    EXPECT_EQ(corner.session.longMaster.height, 324);
    EXPECT_EQ(corner.focus, (PixelPoint{10, 10}));
    // A request larger than the image yields the whole of it, and sampling then hands back the
    // original storage instead of a copy.
    const auto whole = session().previewSource(true, {10, 10}, 5000);
    EXPECT_EQ(whole.session.longMaster.width, 1024);
    EXPECT_EQ(whole.sample(session().longMaster.pixels, session()).sharesStorageWith(session().longMaster.pixels),
              true);

    // In a shrunk field each block shows its brightest pixel, in every channel.
    const auto& full = session().longMaster;
    const auto& reduced = field.session.longMaster;
    // Channels lie one after another, so channel c of pixel k is at c * plane + k. One position
    // per block serves the three channels, which keeps a block's colour from being mixed out of
    // different pixels.
    for (int64_t k = 0; k < reduced.plane(); ++k) {
        const int64_t at = field.positions[static_cast<size_t>(k)];
        for (int64_t c = 0; c < 3; ++c)
            ASSERT_EQ(reduced.pixels[static_cast<size_t>(c * reduced.plane() + k)],
                      full.pixels[static_cast<size_t>(c * full.plane() + at)]);
    }
}

// The exact composition is sampled where the source took its pixels: with
// the long exposure kept, nothing differs from the long master.
TEST_F(Previews, ExactFieldsLineUpWithTheirSource) {
    const auto field = session().previewSource(false, {512, 384}, 1040, 640);
    const FusionOptions kept{.preserveLong = true};
    const auto exact = field.exactField(session(), kept, std::nullopt);
    EXPECT_EQ(exact.output.image.pixels, field.session.longMaster.pixels);
    // Passing the exact field as `composed` makes a misalignment visible: a shift of one sample
    // would leave light in the difference picture and a peak change above 0.
    const auto set = field.compose(kept, {.composed = exact, .mode = PreviewMode::difference});
    ASSERT_TRUE(set && set->difference);
    EXPECT_TRUE(allBlack(*set->difference));
    EXPECT_EQ(set->peakChangePercent, 0);
    EXPECT_FALSE(set->hasMaskCoverage);

    // The same options go in as output and as reference, so both images must agree pixel by pixel.
    const auto blended = field.exactField(session(), options(), options());
    EXPECT_EQ(blended.reference->image.pixels, blended.output.image.pixels);
    EXPECT_TRUE(blended.matches(options(), options(), false));
    EXPECT_FALSE(blended.matches(options(), options(), true));
    const auto compressed = field.exactCompressed(session(), kept, std::nullopt);
    EXPECT_TRUE(compressed.compressed);
    EXPECT_FALSE(compressed.displayPixels);
}

// The readout tells each exposure's share whatever view is shown.
TEST_F(Previews, AnInspectedPointKnowsEachExposuresShare) {
    // The core is located in a full composition first, because the crop needs its centre as focus.
    // The same full-image point is then passed on as `inspect`.
    const auto output = cascade().compose(options(), {.locateCore = true});
    const PixelPoint core = output.center;
    const auto close = cascade().previewSource(true, core, 260);
    const auto set = close.compose(options(), {.inspect = core, .mode = PreviewMode::hdr});
    ASSERT_TRUE(set && set->readout);
    const auto& readout = *set->readout;
    ASSERT_EQ(readout.intermediatePercentages.size(), 1u);
    // The readout covers a square of 21 by 21 pixels, 441 in all, and full coverage shows that
    // none of it fell outside the crop.
    EXPECT_EQ(readout.samples, 441);
    EXPECT_EQ(readout.coveragePercent, 100);
    // In the core the short master carries everything the intermediate cannot.
    EXPECT_NEAR(readout.shortPercent + readout.intermediatePercentages[0], 100, 0.5);
    EXPECT_GT(readout.shortPercent, 50);
    EXPECT_EQ(readout.longPlateaus, (std::vector<std::string>{"R", "G", "B"}));
    EXPECT_TRUE(readout.shortPlateaus.empty());
    EXPECT_NEAR(readout.marker.first, 0.5, 0.01);
    // A crop made for 260 reaches about 162 pixels from its centre (324 / 2), so a point 200
    // pixels aside lies outside it and gives no readout.
    EXPECT_FALSE(close.compose(options(), {.inspect = PixelPoint{core.x + 200, core.y}}).value().readout);
}

TEST_F(Previews, ModesRenderOnlyWhatTheyShow) {
    const auto field = cascade().previewSource(false, {512, 384}, 1040, 640);
    // Naming a mode limits the work to that mode's picture, with hdr still present for its size.
    // Leaving the mode out, as below, renders the whole set.
    const auto mask = field.compose(options(), {.mode = PreviewMode::mask, .rasterLimit = 560});
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->hdr.width, 512);  // 560 exceeds the reduced field
    EXPECT_TRUE(mask->mask && !mask->original && !mask->shortImage && !mask->difference && !mask->contributions);
    const auto all = field.compose(options(), {.look = HDRPreviewLook::linearFITS});
    ASSERT_TRUE(all && all->contributions && all->original && all->shortImage && all->difference);
    // image() returns a pointer into the set, so the set must outlive it, and null for a picture
    // that was not rendered.
    EXPECT_EQ(image(PreviewMode::contributions, all), &*all->contributions);
    EXPECT_EQ(image(PreviewMode::original, mask), nullptr);
    // Contributions need an intermediate master: even with every mode requested, the plain session
    // has none.
    EXPECT_FALSE(session().previewSource(false, {512, 384}, 1040, 640).compose(options())->contributions);

    // The second argument is the number of exposures, and the colour of index 1 changes with it.
    const auto two = exposureColor(1, 2), three = exposureColor(1, 3);
    EXPECT_EQ(exposureColor(0, 2), (RGB{1, 0, 0.1}));
    EXPECT_NEAR(two.red, 0.75, 1e-12);
    EXPECT_EQ(three, (RGB{0.1, 1, 0.375}));
    // Modes are looked up by their Spanish display name, accent included; the enumerator's own
    // name is not accepted.
    EXPECT_EQ(previewMode("Máscara"), PreviewMode::mask);
    EXPECT_FALSE(previewMode("mask"));
}

// TARVO_PREVIEW_PNG=folder writes every view of every look there, to be looked at.
TEST_F(Previews, EveryViewRendersInEveryLook) {
    // Without the variable the test only checks and writes nothing. The folder has to exist
    // beforehand, since opening an ofstream creates a file but no directories.
    const char* target = std::getenv("TARVO_PREVIEW_PNG");
    const auto output = cascade().compose(options(), {.locateCore = true});
    const auto field = cascade().previewSource(false, {512, 384}, 1040);
    const auto close = cascade().previewSource(true, output.center, 260);
    // Computed once and reused for each look, since it belongs to the field's positions. The close
    // source has other positions and therefore gets no composed field below.
    const auto compressed = field.exactCompressed(cascade(), options(), std::nullopt);
    for (const auto look : allHDRPreviewLooks) {
        for (const auto& [name, source] : {std::pair("campo", &field), std::pair("detalle", &close)}) {
            const auto set =
                source->compose(options(), {.tone = {.coreBrightness = 65, .transitionSoftness = 50},
                                            .composed = source == &field ? std::optional(compressed) : std::nullopt,
                                            .look = look});
            ASSERT_TRUE(set);
            EXPECT_TRUE(set->hasMaskCoverage);
            for (const auto mode : allPreviewModes) {
                const auto* picture = image(mode, set);
                ASSERT_TRUE(picture) << rawValue(mode);
                // Only the difference view may be entirely black, as happens where the blend
                // changes nothing visible.
                EXPECT_FALSE(allBlack(*picture) && mode != PreviewMode::difference) << rawValue(mode);
                if (target)
                    writePNG(std::filesystem::path(target) / (std::string(name) + "-" + std::string(rawValue(look)) +
                                                              "-" + std::string(rawValue(mode)) + ".png"),
                             *picture);
            }
            // The long image is not among the modes looped over above, so it is written
            // separately.
            if (target)
                writePNG(std::filesystem::path(target) /
                             (std::string(name) + "-" + std::string(rawValue(look)) + "-izquierda.png"),
                         set->longImage);
        }
    }
}

// A mono session of one star at (20, 20) on a flat sky of 100, the short
// master at half the long one's level; `clip` flattens the star's top.
HDRSession starSession(float clip) {
    constexpr int64_t side = 40;
    std::vector<float> longPixels(side * side), shortPixels(side * side);
    for (int64_t y = 0; y < side; ++y)
        for (int64_t x = 0; x < side; ++x) {
            const double r2 = static_cast<double>((x - 20) * (x - 20) + (y - 20) * (y - 20));
            // The limit applies to the star's light before the sky is added, so a clip of 150 tops
            // out at 250. It holds out to r2 = 8, where the star would still give about 169, and
            // so flattens a square of 5 by 5 pixels. A clip of 1000 cuts nothing, as the star
            // peaks at exactly that.
            const auto v = static_cast<float>(100 + std::min(1000 * std::exp(-r2 / 4.5), static_cast<double>(clip)));
            longPixels[static_cast<size_t>(y * side + x)] = v;
            shortPixels[static_cast<size_t>(y * side + x)] = v / 2;
        }
    HDRSession session;
    session.longMaster = test::planarImage(side, side, 1, longPixels);
    session.alignedPixels = SharedBuffer<float>::copyOf(shortPixels);
    session.longPeaks = {*std::ranges::max_element(longPixels)};
    session.shortPeaks = {session.longPeaks[0] / 2};
    return session;
}

TEST(PointerReadout, StarWidthsOnlyForUnsaturatedStarsAwayFromTheEdges) {
    const auto session = starSession(1000);
    // A mask of zeros over the 40 * 40 = 1600 pixels means that the short master contributes
    // nothing, hence the 0 percent below.
    const FusionOutput output{.mask = SharedBuffer<float>::filled(1600, 0.0f)};
    const ImageRegion whole{0, 0, 40, 40};
    // The pointer two pixels off the star still measures about the brightest pixel near it.
    const auto readout = makeReadout(session, output, {21, 19}, whole);
    ASSERT_TRUE(readout && readout->starWidths);
    // The star's exponent 4.5 is 2 * 1.5 * 1.5, a sigma of 1.5 pixels, so its full width at half
    // maximum is about 1.5 * 2.355 = 3.53. It is round, so both widths agree.
    EXPECT_GT(readout->starWidths->first, 3);
    EXPECT_LT(readout->starWidths->first, 4.5);
    EXPECT_NEAR(readout->starWidths->second, readout->starWidths->first, 1e-6);
    EXPECT_EQ(readout->samples, 441);
    EXPECT_EQ(readout->coveragePercent, 100);
    EXPECT_EQ(readout->shortPercent, 0);
    EXPECT_TRUE(readout->intermediatePercentages.empty());

    // A flat top still at 94 % of the peak two pixels aside is a saturated core.
    const auto clipped = starSession(150);
    const auto flat = makeReadout(clipped, output, {20, 20}, whole);
    ASSERT_TRUE(flat);
    EXPECT_FALSE(flat->starWidths);
    // The short pixels are half the long ones throughout, so the flat top shows in both masters.
    EXPECT_EQ(flat->longPlateaus, std::vector<std::string>{"Mono"});
    EXPECT_EQ(flat->shortPlateaus, std::vector<std::string>{"Mono"});

    const auto corner = makeReadout(session, output, {0, 0}, whole);
    ASSERT_TRUE(corner);
    // At the corner only 11 of the 21 columns and 11 of the 21 rows exist, which leaves 121
    // samples.
    EXPECT_EQ(corner->samples, 121);
    EXPECT_FALSE(corner->starWidths);
    // The marker is the pixel's centre as a fraction of the region, with the vertical axis counted
    // from the bottom: row 0 comes out near 1.
    EXPECT_NEAR(corner->marker.first, 0.5 / 40, 1e-12);
    EXPECT_NEAR(corner->marker.second, 1 - 0.5 / 40, 1e-12);
    // Column 40 is one past the last, so there is nothing to read.
    EXPECT_FALSE(makeReadout(session, output, {40, 0}, whole));
}

}  // namespace
}  // namespace tarvo
