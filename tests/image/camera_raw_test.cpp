// Camera files end to end: through FITS::read like any light, against the
// mosaic their encoder made and against an independent reader run as a
// black box.

#include "image/camera_raw.h"
#include "image/fits.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/raw_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarvo {
namespace {

using test::RawFile;

std::filesystem::path write(const test::TemporaryFolder& folder, const std::string& name, const RawFile& file) {
    const auto path = folder / name;
    test::writeFile(path, file.bytes);
    return path;
}

// ---- Real files ---------------------------------------------------------------

struct Expected {
    std::string file;
    int64_t width = 0;
    int64_t height = 0;
    std::string sha256;  // "refused" for a file that must be refused
};

std::vector<Expected> expectedRawSamples(const std::filesystem::path& samples) {
    std::ifstream in(samples / "expected.tsv");
    std::vector<Expected> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("raw/")) continue;
        std::istringstream fields(line);
        Expected e;
        std::string channels, mean;
        std::getline(fields, e.file, '\t');
        std::string second;
        std::getline(fields, second, '\t');
        if (second == "refused") {
            e.sha256 = "refused";
        } else {
            e.width = std::stoll(second);
            fields >> e.height >> channels >> mean >> e.sha256;
        }
        out.push_back(e);
    }
    return out;
}

TEST(CameraRaw, EverySampleReadsBitExactlyOrIsRefused) {
    TARVO_REQUIRE_SAMPLES(samples);
    const auto expected = expectedRawSamples(samples);
    ASSERT_GE(expected.size(), 7u);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        const auto path = samples / e.file;
        if (e.sha256 == "refused") {
            EXPECT_THROW(FITS::read(path), HDRError);
            EXPECT_THROW(FITS::readHeader(path), HDRError);
            continue;
        }
        const FITS image = FITS::read(path);
        EXPECT_EQ(image.width, e.width);
        EXPECT_EQ(image.height, e.height);
        const auto* bytes = reinterpret_cast<const uint8_t*>(image.pixels.data());
        EXPECT_EQ(test::sha256({bytes, image.pixels.size() * sizeof(float)}), e.sha256);
    }
}

// ---- Synthetic files against the black box -----------------------------------

// Our reading of the whole file equals the mosaic its encoder made (cropped
// as the file says), and the black box, where it reads the file, writes the
// same uncropped mosaic, with `extraBits` more low bits for the formats where
// it keeps bits that our reader drops.
void expectAgreement(const RawFile& file, const std::string& name, int extraBits = 0) {
    const test::TemporaryFolder folder;
    const auto path = write(folder, name, file);
    const FITS image = FITS::read(path);
    RawRect crop{0, 0, file.width, file.height};
    for (const auto& card : image.cards) {
        int64_t w, h, x, y;
        if (std::sscanf(card.c_str(), "HISTORY %*s mosaic, active area %ld x %ld at %ld,%ld.", &w, &h, &x, &y) == 4)
            crop = {x, y, w, h};
    }
    ASSERT_EQ(image.width, crop.width);
    ASSERT_EQ(image.height, crop.height);
    int64_t differences = 0;
    for (int64_t y = 0; y < crop.height; ++y)
        for (int64_t x = 0; x < crop.width; ++x)
            differences += image.pixels[static_cast<size_t>(y * crop.width + x)] !=
                           file.mosaic[static_cast<size_t>((y + crop.y) * file.width + x + crop.x)];
    EXPECT_EQ(differences, 0) << "samples that differ from the encoder's mosaic";

    if (!test::haveTool("unprocessed_raw")) return;
    const auto blackBox = test::unprocessedRaw(path);
    ASSERT_TRUE(blackBox.has_value()) << "the black box refused " << name;
    ASSERT_EQ(blackBox->size(), file.mosaic.size());
    int64_t disagreements = 0;
    for (size_t i = 0; i < file.mosaic.size(); ++i) disagreements += ((*blackBox)[i] >> extraBits) != file.mosaic[i];
    EXPECT_EQ(disagreements, 0) << "samples where the black box disagrees";
}

TEST(CameraRawBlackBox, SlicedCR2) {
    expectAgreement(test::buildCR2({.slices = {2, 32, 32}, .sensor = std::vector<uint32_t>{20, 2, 91, 61}}), "a.cr2");
}

TEST(CameraRawBlackBox, NEFTables) {
    test::NEFFileOptions o;
    o.coding.width = 64;
    o.coding.height = 40;
    expectAgreement(test::buildNEF(o), "a.nef");
}

TEST(CameraRawBlackBox, ARW) { expectAgreement(test::buildARW({.knots = {8000, 10000, 12000, 14000}}), "a.arw", 2); }

TEST(CameraRawBlackBox, CR3) {
    test::CR3FileOptions o;
    o.coding = {.width = 128, .height = 96, .tileWidth = 128, .tileHeight = 96};
    expectAgreement(test::buildCR3File(o), "a.cr3");
}

}  // namespace
}  // namespace tarvo
