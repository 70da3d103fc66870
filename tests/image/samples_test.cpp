// Every FITS sample reads as the independent readers read it, or is refused.

#include "image/fits.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/fits_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace tarvo {
namespace {

struct Expectation {
    std::string file;
    bool refused = false;
    int64_t width = 0, height = 0, channels = 0;
    double mean = 0;
    std::string sha256;  // "-" for dithered floats: only the mean is compared
};

// Reads the tab-separated table and keeps the rows under fits/. The second column is either the
// word refused or the width, so it is read as text before the rest of the row is interpreted.
std::vector<Expectation> fitsExpectations(const std::filesystem::path& samples) {
    std::ifstream in(samples / "expected.tsv");
    std::vector<Expectation> rows;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Expectation row;
        std::string second;
        std::getline(fields, row.file, '\t');
        std::getline(fields, second, '\t');
        if (!row.file.starts_with("fits/")) continue;
        if (second == "refused") {
            row.refused = true;
        } else {
            row.width = std::stoll(second);
            // The width is already taken from the stream, so extraction goes on with the height;
            // tabs count as white space here.
            fields >> row.height >> row.channels >> row.mean >> row.sha256;
        }
        rows.push_back(row);
    }
    return rows;
}

// Leaves out NaN and infinite samples, since a single one would spoil the sum. An image without
// finite samples gives 0, not a division by zero.
double finiteMean(const FITS& image) {
    double sum = 0;
    int64_t count = 0;
    for (const float v : image.pixels)
        if (std::isfinite(v)) {
            sum += v;
            ++count;
        }
    return count ? sum / static_cast<double>(count) : 0;
}

TEST(Samples, EveryFITSSampleReadsOrIsRefusedAsExpected) {
    TARVO_REQUIRE_SAMPLES(samples);
    const auto rows = fitsExpectations(samples);
    // With no rows the loop would check nothing and the test would pass.
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto path = samples / row.file;
        if (row.refused) {
            EXPECT_THROW(FITS::read(path), HDRError);
            // The header alone must be refused too, not just the pixels.
            EXPECT_THROW(FITS::readHeader(path), HDRError);
            continue;
        }
        const FITS image = FITS::read(path);
        EXPECT_EQ(image.width, row.width);
        EXPECT_EQ(image.height, row.height);
        EXPECT_EQ(image.channels, row.channels);
        if (row.sha256 == "-") {
            EXPECT_NEAR(finiteMean(image), row.mean, 1e-4);
        } else {
            // The hash covers the bytes of all samples in a fixed order, so one differing bit
            // fails.
            EXPECT_EQ(test::sha256(test::littleEndianSamples(image)), row.sha256);
        }
        const FITS header = FITS::readHeader(path);
        EXPECT_EQ(header.width, row.width);
        EXPECT_EQ(header.height, row.height);
        EXPECT_EQ(header.cards, image.cards);
        EXPECT_FALSE(header.hasPixels());
    }
}

}  // namespace
}  // namespace tarvo
