/*
 * Runs the whole fusion on files: simulated masters are written to a temporary folder,
 * HDRSession::load reads, orders and aligns them, suggestedOptions picks the settings, compose
 * blends, and the result is compared with the light the simulation knows or exported and inspected
 * with outside tools. The fixture gives each test its own folder, and write has to run before
 * load. Warnings and refusals are compared as complete texts, so rewording one breaks its test.
 * The later tests cover the TIFF writer by itself and real frames from a camera.
 */
#include "hdr/display_tiff.h"
#include "hdr/hdr_session.h"
#include "hdr/highlight_compression.h"
#include "hdr_fixtures.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/fits_fixtures.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <unistd.h>

namespace tarvo {
namespace {

using test::TemporaryFolder;

// The long and short masters of one simulated field, written as files.
class SimulatedFusion : public ::testing::Test {
protected:
    // Writes to the same two paths each time, so a test can call it again to replace both masters.
    // The extra cards go into the header of one master, which is how tests set filters and
    // exposure times.
    void write(const test::Exposure& longExposure, const test::Exposure& shortExposure,
               const std::vector<std::pair<std::string, std::string>>& longCards = {},
               const std::vector<std::pair<std::string, std::string>>& shortCards = {}) {
        test::writeMaster(longPath, longExposure.image, longCards);
        test::writeMaster(shortPath, shortExposure.image, shortCards);
    }

    // The folder is declared before the paths because members are initialised in this order and
    // the paths are built from it.
    TemporaryFolder folder;
    std::filesystem::path longPath = folder / "long.fits";
    std::filesystem::path shortPath = folder / "short.fits";
    test::SimulatedSky sky{test::hdrSky()};
};

// The core's worst relative error against the truth, over samples the long master clipped.
double worstCoreError(const FusionOutput& output, const test::Exposure& longExposure) {
    // The truth is on the long master's scale: a truth of 50000 and a result of 49500 give 0.01.
    // Samples the long master did not flag are passed over, and with none flagged the result is 0.
    double worst = 0;
    const auto& flags = *longExposure.image.quality;
    for (size_t k = 0; k < longExposure.truth.size(); ++k) {
        if (!(flags[k] & PixelQuality::saturated)) continue;
        const double truth = longExposure.truth[k];
        worst = std::max(worst, std::abs(output.image.pixels[k] - truth) / truth);
    }
    return worst;
}

TEST_F(SimulatedFusion, RecoversTheClippedCoreAndLeavesTheSkyUntouched) {
    const auto longExposure = test::longExposure(sky);
    write(longExposure, test::shortExposure(sky));
    const auto session = HDRSession::load(longPath, shortPath);

    for (const float gain : session.gains) EXPECT_NEAR(gain, 10, 0.05);
    EXPECT_TRUE(session.exposureAssessment.isRecoverable());
    // The missing filter is the one warning expected; the list is compared whole, so another would
    // fail the test.
    EXPECT_EQ(session.warnings,
              std::vector<std::string>{
                  "Falta el filtro en alguna cabecera. Comprueba que todos los másteres usen el mismo filtro."});
    const auto suggested = session.suggestedOptions(FusionOptions{});
    ASSERT_TRUE(suggested);

    const auto output = session.compose(*suggested, {.locateCore = true});
    EXPECT_LT(worstCoreError(output, longExposure), 0.01);
    EXPECT_GT(output.covered, 0);
    EXPECT_EQ(output.unavailable, 0);
    // The core is found inside the blend zone, in the middle of the nebula's
    // clipped core around (563, 346), not on its edge.
    EXPECT_EQ(output.mask[static_cast<size_t>(output.center.y * 1024 + output.center.x)], 1);
    EXPECT_LT(std::hypot(output.center.x - 563.0, output.center.y - 346.0), 5);

    const int64_t plane = session.longMaster.plane();
    int64_t untouched = 0;
    for (int64_t i = 0; i < plane; ++i) {
        // The mask has one value per pixel, shared by the three channels, whose planes follow one
        // another in the pixels: channel c of pixel i is at c × plane + i.
        if (output.mask[static_cast<size_t>(i)] != 0) continue;
        ++untouched;
        for (int64_t c = 0; c < 3; ++c) {
            const auto k = static_cast<size_t>(c * plane + i);
            // Comparing the bits is stricter than comparing the numbers: it tells -0 from 0 and
            // lets a NaN match itself.
            ASSERT_EQ(std::bit_cast<uint32_t>(output.image.pixels[k]),
                      std::bit_cast<uint32_t>(session.longMaster.pixels[k]))
                << i;
        }
    }
    // Keeps the loop above from passing on an almost full mask: more than nine tenths of the image
    // must have been compared.
    EXPECT_GT(untouched, plane * 9 / 10);
}

TEST_F(SimulatedFusion, AlignsAShortMasterShiftedAndTurned) {
    const auto longExposure = test::longExposure(sky);
    write(longExposure, test::shortExposure(sky, {.dx = 14.3, .dy = -9.6, .rotation = 1.5}));
    const auto session = HDRSession::load(longPath, shortPath);

    // The tolerances are wider than in the test before, 0.2 against 0.05 for the gain and 0.02
    // against 0.01 for the core, because a shifted and turned master has to be interpolated onto
    // the long one's grid.
    for (const float gain : session.gains) EXPECT_NEAR(gain, 10, 0.2);
    EXPECT_TRUE(session.exposureAssessment.isRecoverable());
    const auto output = session.compose(*session.suggestedOptions(FusionOptions{}));
    EXPECT_LT(worstCoreError(output, longExposure), 0.02);
    EXPECT_EQ(output.unavailable, 0);
}

TEST_F(SimulatedFusion, MastersOfOneStackingRunAreNotResampled) {
    const std::string grid = "'6F1C2A9E-3B4D-4E5F-8A7B-0C1D2E3F4A5B'";
    const auto shortExposure = test::shortExposure(sky);
    // Equal HDRGRID values tell load that both masters already lie on one grid, so the short
    // samples must come back exactly as written.
    write(test::longExposure(sky), shortExposure, {{"HDRGRID", grid}}, {{"HDRGRID", grid}});
    const auto session = HDRSession::load(longPath, shortPath);
    EXPECT_EQ(session.alignedPixels, shortExposure.image.pixels);
    // The session keeps these samples once, as alignedPixels; the short master retains its size
    // and gives up its pixels.
    EXPECT_TRUE(session.shortMaster.pixels.empty());
    EXPECT_EQ(session.shortMaster.width, 1024);
}

TEST_F(SimulatedFusion, IntermediateWeightsSumToTheMask) {
    const auto longExposure = test::longExposure(sky);
    write(longExposure, test::shortExposure(sky));
    // A divisor of 3 makes this exposure three times fainter than the long one, hence the gain of
    // 3 expected after loading.
    const auto middle = test::simulatedExposure(
        sky, {.exposure = 100, .divisor = 3, .pedestal = 300, .clip = 60000, .noiseScale = 0.5, .noiseSeed = 3});
    test::writeMaster(folder / "middle.fits", middle.image);
    const auto session = HDRSession::load(longPath, shortPath, {folder / "middle.fits"});
    ASSERT_EQ(session.intermediates.size(), 1u);
    EXPECT_NEAR(session.intermediates[0].gains[0], 3, 0.03);
    ASSERT_EQ(session.registrationChecks.size(), 2u);

    const auto output = session.compose(*session.suggestedOptions(FusionOptions{}), {.trackExposureWeights = true});
    ASSERT_EQ(output.intermediateWeights.size(), 1u);
    ASSERT_TRUE(output.shortestWeights);
    double intermediateShare = 0, shortShare = 0;
    for (int64_t i = 0; i < session.longMaster.plane(); ++i) {
        const auto k = static_cast<size_t>(i);
        // The mask is the share taken away from the long sample, and the cascade hands out just
        // that share. If the intermediate takes 0.75 and the short 0.25, the mask is 1 and the
        // long sample contributes nothing.
        const float sum = output.intermediateWeights[0][k] + (*output.shortestWeights)[k];
        ASSERT_NEAR(sum, output.mask[k], 1e-5) << i;
        intermediateShare += output.intermediateWeights[0][k];
        shortShare += (*output.shortestWeights)[k];
    }
    // Both exposures take part: the intermediate below its own clipping, the short one in the core.
    EXPECT_GT(intermediateShare, 0);
    EXPECT_GT(shortShare, 0);
    EXPECT_LT(worstCoreError(output, longExposure), 0.01);
}

TEST_F(SimulatedFusion, IntermediatesAreSortedAndTheirWarningsNamedByExposure) {
    write(test::longExposure(sky), test::shortExposure(sky));
    // No quality plane is made for this exposure, so its saturation is unknown, which is what the
    // warnings below rely on.
    const auto brighter = test::simulatedExposure(
        sky, {.exposure = 100, .divisor = 3, .pedestal = 300, .noiseScale = 0.5, .noiseSeed = 3, .flags = false});
    const auto fainter = test::simulatedExposure(
        sky, {.exposure = 40, .divisor = 7.5, .pedestal = 250, .clip = 65000, .noiseScale = 0.4, .noiseSeed = 4});
    test::writeMaster(folder / "100s.fits", brighter.image);
    test::writeMaster(folder / "40s.fits", fainter.image);
    // The intermediates are passed shortest first; the session must hold them from the longest
    // down.
    const auto session = HDRSession::load(longPath, shortPath, {folder / "40s.fits", folder / "100s.fits"});
    ASSERT_EQ(session.intermediates.size(), 2u);
    EXPECT_EQ(session.intermediates[0].exposure, 100);
    EXPECT_EQ(session.intermediates[1].exposure, 40);
    EXPECT_EQ(session.registrationChecks.size(), 3u);
    // The intermediate without flags warns in its own sub-session, named by its
    // exposure, and once more for the whole set.
    const std::string unknown = "Saturación desconocida en parte de los datos. Allí, la fusión se guía por el brillo.";
    EXPECT_EQ(session.warnings,
              (std::vector<std::string>{
                  "Falta el filtro en alguna cabecera. Comprueba que todos los másteres usen el mismo filtro.",
                  "100 s · " + unknown, unknown}));

    // Same image and same exposure time under another name: the clash is found by EXPTIME, not by
    // file.
    test::writeMaster(folder / "twin.fits", fainter.image);
    EXPECT_EQ(test::errorMessage([&] {
                  HDRSession::load(longPath, shortPath, {folder / "40s.fits", folder / "twin.fits"});
              }),
              "Hay dos másteres con 40 s. Apílalos juntos antes de fusionar.");
}

TEST_F(SimulatedFusion, KeepingTheLongExposureChangesNothing) {
    write(test::longExposure(sky), test::shortExposure(sky));
    const auto session = HDRSession::load(longPath, shortPath);
    const auto output = session.compose({.preserveLong = true}, {.trackExposureWeights = true});
    EXPECT_EQ(output.image.pixels, session.longMaster.pixels);
    EXPECT_EQ(output.image.quality, session.longMaster.quality);
    // A copied session shares its sample buffers, so copying does not duplicate the pixels.
    const HDRSession copy = session;
    EXPECT_TRUE(copy.longMaster.pixels.sharesStorageWith(session.longMaster.pixels));
    EXPECT_TRUE(copy.alignedPixels.sharesStorageWith(session.alignedPixels));
    EXPECT_EQ(output.covered, 0);
    EXPECT_EQ(output.maxDelta, 0);
    // Nothing was blended, so there is no zone whose alignment could be judged.
    EXPECT_FALSE(session.checkBlendAlignment(output));
}

TEST_F(SimulatedFusion, RefusesMastersThatDoNotBelongTogether) {
    const auto longExposure = test::longExposure(sky);
    const auto shortExposure = test::shortExposure(sky);
    const test::SimulatedSky elsewhere(test::hdrSky(1024, 768, 7));
    const auto monoShort = test::shortExposure(sky, {}, 1);
    struct Case {
        const char* name;
        // Runs inside the loop, just before load, because the cases share long.fits and short.fits
        // and each overwrites the files of the one before.
        std::function<void()> prepare;
        std::vector<std::filesystem::path> intermediates;
        std::string message;
    };
    const Case cases[] = {
        {"filters",
         [&] {
             write(longExposure, shortExposure, {{"FILTER", "'Ha'"}}, {{"FILTER", "'OIII'"}});
         },
         {},
         "Los másteres declaran filtros incompatibles. Usa el mismo filtro en todas las exposiciones. long.fits (Ha), "
         "short.fits (OIII)."},
        {"channels", [&] { write(longExposure, monoShort); }, {}, "Ambos másteres deben ser RGB o ambos monocromos."},
        {"exposure order",
         [&] {
             write(longExposure, shortExposure, {{"EXPTIME", "30"}});
             test::writeMaster(folder / "middle.fits", shortExposure.image, {{"EXPTIME", "25"}});
         },
         {folder / "middle.fits"},
         "La corta y la larga deben tener EXPTIME distintos y ordenados para añadir exposiciones intermedias."},
        {"intermediate outside the range",
         [&] {
             write(longExposure, shortExposure);
             test::writeMaster(folder / "middle.fits", shortExposure.image, {{"EXPTIME", "30"}});
         },
         {folder / "middle.fits"},
         "middle.fits necesita un EXPTIME entre la corta y la larga."},
        {"mosaic",
         [&] {
             // Both masters have one channel, so the channel check has nothing to object to and
             // the Bayer card is what gets refused.
             write(test::longExposure(sky, 1), monoShort, {}, {{"BAYERPAT", "'RGGB'"}});
         },
         {},
         "Hay un máster Bayer sin revelar. Exporta los másteres RGB de Brenvale."},
        {"another field",
         [&] { write(longExposure, test::shortExposure(elsewhere)); },
         {},
         "No pude verificar una alineación fiable. Comprueba que ambas imágenes muestran el mismo campo a una escala "
         "similar."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(test::errorMessage([&] { HDRSession::load(longPath, shortPath, c.intermediates); }), c.message);
    }
    // The same file is reached through a dot in the path and through a symbolic link; comparing
    // the paths as text would miss both.
    std::filesystem::create_symlink(longPath, folder / "link.fits");
    for (const auto& twin : {folder / "." / "long.fits", folder / "link.fits"})
        EXPECT_EQ(test::errorMessage([&] { HDRSession::load(longPath, twin); }),
                  "Selecciona un archivo distinto por exposición.");
}

TEST_F(SimulatedFusion, MastersGivenTheWrongWayRoundArePutRight) {
    const auto longExposure = test::longExposure(sky, 1);
    // The shift makes alignment do real work, so equal alignedPixels mean the swapped call was
    // aligned in the same direction as the straight one.
    const auto shortExposure = test::shortExposure(sky, {.dx = 3.4, .dy = -2.1}, 1);
    write(longExposure, shortExposure);
    const auto straight = HDRSession::load(longPath, shortPath);
    const auto swapped = HDRSession::load(shortPath, longPath);
    EXPECT_EQ(swapped.longMaster.exposure(), 300);
    EXPECT_EQ(swapped.gains, straight.gains);
    EXPECT_EQ(swapped.exposureAssessment, straight.exposureAssessment);
    EXPECT_EQ(swapped.sharedPlateauChannels, straight.sharedPlateauChannels);
    EXPECT_EQ(swapped.alignedPixels, straight.alignedPixels);
    ASSERT_FALSE(swapped.warnings.empty());
    EXPECT_EQ(swapped.warnings.front(),
              "EXPTIME indica que las exposiciones estaban al revés: se usa como larga la de mayor EXPTIME.");

    // Where the exposure times cannot tell, or tell the other way from the
    // light, nothing is fused.
    struct Case {
        const char* longExposure;
        const char* shortExposure;
        std::string message;
    };
    const Case cases[] = {
        {"30", "30", "La larga es más tenue que la corta y EXPTIME no dice cuál es cuál. Intercambia los másteres."},
        {"3000", "300",
         "EXPTIME y el brillo de los másteres no coinciden en cuál es la larga. Comprueba los archivos."}};
    for (const auto& [longCard, shortCard, message] : cases) {
        SCOPED_TRACE(longCard);
        // The images are swapped on purpose: the fainter one is written as the long master. Equal
        // times cannot settle the order, and 3000 on the fainter against 300 on the brighter
        // contradicts the light, so both must be refused.
        write(shortExposure, longExposure, {{"EXPTIME", longCard}}, {{"EXPTIME", shortCard}});
        EXPECT_EQ(test::errorMessage([&] { HDRSession::load(longPath, shortPath); }), message);
    }
}

TEST_F(SimulatedFusion, FiltersOfOneNameAndMissingFilters) {
    const auto longExposure = test::longExposure(sky);
    const auto shortExposure = test::shortExposure(sky);
    // Two spellings of one filter count as equal, and with the filter known in both headers no
    // warning is left.
    write(longExposure, shortExposure, {{"FILTER", "'H-alpha'"}}, {{"FILTER", "'Hydrogen Alpha'"}});
    EXPECT_TRUE(HDRSession::load(longPath, shortPath).warnings.empty());
    // The short master is given no filter here, which leads to the warning about a missing one and
    // not to a refusal.
    write(longExposure, shortExposure, {{"FILTER", "'Hα'"}});
    EXPECT_EQ(HDRSession::load(longPath, shortPath).warnings,
              std::vector<std::string>{
                  "Falta el filtro en alguna cabecera. Comprueba que todos los másteres usen el mismo filtro."});
}

// The linear and the compressed export, checked by fitsverify; the TIFF by tiffinfo.
TEST_F(SimulatedFusion, ExportsPassTheirFormatCheckers) {
    write(test::longExposure(sky), test::shortExposure(sky));
    const auto session = HDRSession::load(longPath, shortPath);
    const auto output = session.compose(*session.suggestedOptions(FusionOptions{}));

    const auto linear = folder / "long_HDR.fits";
    output.image.save(linear, {.history = "Threshold 88%.", .referenceWhite = session.referenceWhite});
    const auto compressed = folder / "long_HDR_compresion_local.fits";
    // 62.7 appears as 62 in the history card: the percentage is cut, not rounded.
    saveCompressedFITS(compressed, session, output.image, 62.7);
    const auto read = FITS::read(compressed);
    EXPECT_EQ(test::valueOf(read, "QZHDRCMP"), "T");
    // The text has 72 characters; 8 spaces fill the card to the 80 that FITS prescribes, and read
    // keeps them.
    const auto history = std::ranges::count(
        read.cards,
        std::string("HISTORY Local HDR highlight compression 62%. Sky retains linear scaling.").append(8, ' '));
    EXPECT_EQ(history, 1);

    if (test::haveTool("fitsverify")) {
        for (const auto& file : {linear, compressed}) {
            const auto result = test::runCommand("fitsverify -q " + test::shellQuoted(file) + " 2>&1");
            EXPECT_EQ(result.status, 0) << result.output;
        }
    }

    const auto tiff = folder / "long_HDR_vista.tiff";
    saveDisplayTIFF(tiff, session, output.image, 2.2, {.coreBrightness = 65, .transitionSoftness = 50});
    // The tool is required only at this point, so the FITS checks above have already run on a
    // machine without it.
    TARVO_REQUIRE_TOOL("tiffinfo");
    const auto info = test::runCommand("tiffinfo " + test::shellQuoted(tiff) + " 2>&1").output;
    EXPECT_NE(info.find("Image Width: 1024 Image Length: 768"), std::string::npos) << info;
    EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;
    EXPECT_NE(info.find("Compression Scheme: LZW"), std::string::npos) << info;
    EXPECT_NE(info.find("Photometric Interpretation: RGB color"), std::string::npos) << info;
    EXPECT_NE(info.find("ICC Profile: <present>"), std::string::npos) << info;
}

TEST(DisplayTIFF, WritesTheTopOfThePictureFirstAndRoundsHalvesUp) {
    TemporaryFolder folder;
    // Two stored rows: the first (bottom) mapped to 0, the second (top) to 0.5 and 1.
    const FITS image = test::planarImage(2, 2, 1, {0, 0, 0.5f, 1});
    const auto path = folder / "view.tiff";
    // The mapping is a plain function from three levels to a colour, so the writer is tested
    // without a session; here it repeats the level in the three channels.
    saveDisplayTIFF(path, image, [](float r, float, float) { return RGB{r, r, r}; });
    TARVO_REQUIRE_TOOL("tiffinfo");
    const auto dump = test::runCommand("tiffinfo -d " + test::shellQuoted(path) + " 2>&1").output;
    // The top row first, 32768 (0x8000) then 65535, the bottom row zeros.
    // Stored most significant byte first; tiffinfo shows the samples in the machine's order.
    const auto bytes = test::readFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "MM");
    // Each row is 2 pixels × 3 channels × 2 bytes = 12 bytes. 0.5 × 65535 = 32767.5, which rounds
    // up to 32768.
    const std::string expected = std::endian::native == std::endian::little
                                     ? " 00 80 00 80 00 80 ff ff ff ff ff ff\n 00 00 00 00 00 00 00 00 00 00 00 00"
                                     : " 80 00 80 00 80 00 ff ff ff ff ff ff\n 00 00 00 00 00 00 00 00 00 00 00 00";
    EXPECT_NE(dump.find(expected), std::string::npos) << dump;
}

TEST(DisplayTIFF, AFailedExportLeavesTheOldFile) {
    TemporaryFolder folder;
    const auto path = folder / "view.tiff";
    test::writeFile(path, std::string("earlier export"));
    const FITS image = test::planarImage(64, 64, 1, std::vector<float>(64 * 64, 0.5f));
    std::stop_source stop;
    stop.request_stop();
    {
        // The scope ends with its braces. Were the stop still in force, the next attempt could be
        // cancelled before it met the read-only folder.
        const CancellationScope scope(stop.get_token());
        EXPECT_THROW(saveDisplayTIFF(path, image, [](float r, float, float) { return RGB{r, r, r}; }), Cancelled);
    }
    // Without write permission no new file can be made in the folder, so the export has to fail.
    std::filesystem::permissions(folder.path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Root is not held back by permission bits, so the failure cannot be provoked there.
    if (::geteuid() != 0) {
        EXPECT_THROW(saveDisplayTIFF(path, image,
                                     [](float r, float, float) {
                                         return RGB{r, r, r};
                                     }),
                     std::system_error);
    }
    // Write permission comes back before the end so that the folder and its contents can be
    // removed.
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
    const auto bytes = test::readFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "earlier export");
    // The old file must be alone: a partial or temporary file left by either failed export would
    // show up here.
    EXPECT_EQ(test::folderEntries(folder.path()), std::vector<std::string>{"view.tiff"});
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

// Lights straight from a colour camera are mosaics: they must be developed first.
TEST(RealMasters, UndevelopedMosaicsAreRefused) {
    TARVO_REQUIRE_SAMPLES(samples);
    EXPECT_EQ(test::errorMessage(
                  [&] { HDRSession::load(samples / "m27" / "Light_1069.fits", samples / "m27" / "Light_1114.fits"); }),
              "Hay un máster Bayer sin revelar. Exporta los másteres RGB de Brenvale.");
}

}  // namespace
}  // namespace tarvo
