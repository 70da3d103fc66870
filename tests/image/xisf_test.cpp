/*
 * Exercises the XISF reader from outside: builds XISF files in memory, reads them back as FITS
 * images, and compares pixels, cards or the exact refusal message. Most tests go through the
 * fixture, which writes the bytes to a temporary file and calls FITS::read, while converted()
 * calls XISFImage::fits directly to look at the intermediate FITS unit. The small builders
 * (header, attached, edited) produce both good and broken input, so a test can vary one attribute
 * and leave the rest alone. The last part damages whole files at positions worked out by
 * boundsOf() and accepts only an HDRError or an image as the outcome.
 */
#include "image/xisf.h"
#include "image/fits.h"
#include "platform/errors.h"
#include "support/files.h"
#include "support/tile_fixtures.h"
#include "support/xisf_writer.h"

#include <gtest/gtest.h>

#include <chrono>

#include <bit>
#include <cctype>
#include <random>
#include <regex>

namespace tarvo {
namespace {

using test::XISFLayout;
using File = std::vector<uint8_t>;

// The byte where a block attached by attached() starts.
constexpr int64_t attachmentPosition = 4096;

// Gives each test its own temporary folder. The file name is fixed because the expected messages
// quote it, so changing "image.xisf" here means changing those strings too.
class XISF : public ::testing::Test {
protected:
    // The file read as "image.xisf".
    FITS read(const File& file) const {
        // The same path is overwritten on each call, so a test that reads several files keeps only
        // the last one on disk.
        test::writeFile(path(), file);
        return FITS::read(path());
    }
    // The message a file is refused with, or nothing when it reads.
    std::string refusal(const File& file) const {
        // Only HDRError counts as a refusal. Any other exception passes through and fails the
        // test, which keeps a stray library error from looking like a proper message.
        try {
            read(file);
            return "";
        } catch (const HDRError& error) {
            return error.message();
        }
    }
    std::filesystem::path path() const { return folder_ / "image.xisf"; }

private:
    test::TemporaryFolder folder_;
};

// Narrows the expected values to float, the type the reader's pixels have. Large UInt32 and
// Float64 samples round here, for example 16777217 becomes 16777216, so a match means the reader
// rounded the same way.
std::vector<float> floats(std::span<const double> samples) { return {samples.begin(), samples.end()}; }

// The first sample that differs, so that a failure shows one value, not thousands.
::testing::AssertionResult samePixels(const FITS& image, const std::vector<float>& expected) {
    const auto pixels = image.pixels.span();
    // Checked first because the loop below indexes expected by the positions of pixels.
    if (pixels.size() != expected.size())
        return ::testing::AssertionFailure() << pixels.size() << " samples, " << expected.size() << " expected";
    // Compares bit patterns, not values: -0.0 and 0.0 count as different, and a NaN matches an
    // identical NaN, which == would never accept.
    for (size_t i = 0; i < pixels.size(); ++i)
        if (std::bit_cast<uint32_t>(pixels[i]) != std::bit_cast<uint32_t>(expected[i]))
            return ::testing::AssertionFailure() << "sample " << i << " is " << pixels[i] << ", not " << expected[i];
    return ::testing::AssertionSuccess();
}

// Both arguments go into the XML as they are, so callers must supply quotes and escape special
// characters themselves. The body lands inside the Image element.
std::string header(std::string_view imageAttributes, std::string_view body = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\"><Image " + std::string(imageAttributes) +
           ">" + std::string(body) + "</Image></xisf>";
}

// An image whose block lies at attachmentPosition, declared size bytes long.
File attached(std::string_view imageAttributes, std::span<const uint8_t> block, std::string size = "") {
    // An empty size means the block's real length. Passing another text lets a case declare more
    // bytes than the file holds.
    if (size.empty()) size = std::to_string(block.size());
    // The position is a constant, not computed from the header's length, so writing it into the
    // XML cannot change where the block has to go.
    const std::string xml = header(std::string(imageAttributes) +
                                   " location=\"attachment:" + std::to_string(attachmentPosition) + ":" + size + "\"");
    // Zero bytes fill the gap between header and block. With 200 bytes of XML, 16 for the prefix
    // plus 200 plus 3880 zeros gives 4096. The XML must stay within 4080 bytes, or this unsigned
    // subtraction wraps round.
    File data(static_cast<size_t>(attachmentPosition) - 16 - xml.size(), 0);
    data.insert(data.end(), block.begin(), block.end());
    return test::xisfFile(xml, data);
}

// The plain FITS unit the reader makes of a file: its cards after the
// structural ones, and its payload.
struct Converted {
    std::vector<std::string> cards;
    // Still holds the zero padding at its end, so tests compare only the leading bytes they care
    // about.
    File payload;
};
// With headerOnly the reader is asked for the cards alone, and the tests that use it give blocks
// that do not exist.
Converted converted(const File& file, bool headerOnly = false) {
    const Bytes plain = XISFImage::fits(Bytes::owned(file), "image.xisf", headerOnly);
    // Parses the unit at offset 0; its next field is the offset just past the header, which is
    // where the payload is taken from below.
    const auto unit = FITS::readCards(plain.span(), 0);
    if (!unit) throw std::runtime_error("no FITS header");
    Converted result;
    // Cards that describe the layout are dropped so that tests list only what came from the file.
    // BZERO is kept although it may be structural, because the unsigned formats are checked
    // through it.
    for (const auto& card : unit->cards)
        if (!FITS::structuralKeywords().contains(FITS::cardKeyword(card)) || FITS::cardKeyword(card) == "BZERO")
            result.cards.push_back(card);
    const auto bytes = plain.span().subspan(static_cast<size_t>(unit->next));
    result.payload.assign(bytes.begin(), bytes.end());
    return result;
}

// The file with a piece of its XML header replaced: for files without attachments.
File edited(const File& file, std::string_view from, std::string_view to) {
    // The XML's length is a little-endian 32-bit number in bytes 8 to 11. The top byte is widened
    // to size_t first, since shifting it by 24 as an int could reach the sign bit.
    const size_t length = file[8] | file[9] << 8 | file[10] << 16 | size_t{file[11]} << 24;
    std::string xml(file.begin() + 16, file.begin() + 16 + static_cast<ptrdiff_t>(length));
    // Only the first occurrence is replaced. A missing text throws, so a case whose fixture has
    // changed cannot pass by leaving the file as it was.
    const auto at = xml.find(from);
    if (at == std::string::npos) throw std::runtime_error("nothing to replace");
    xml.replace(at, from.size(), to);
    // The prefix is rebuilt for the new XML length and the remaining bytes follow it. A longer or
    // shorter header moves those bytes, while an attachment's position is absolute, hence the
    // limit to files without attachments.
    return test::xisfFile(xml, std::span(file).subspan(16 + length));
}

// A FITS card is exactly 80 characters, padded with spaces. Text longer than that would be cut
// here without notice.
std::string card(std::string text) {
    text.resize(80, ' ');
    return text;
}

// Pins the result for real files: the size and a hash of the pixels for those that read, the whole
// message for those that do not.
TEST_F(XISF, SamplesReadOrAreRefusedAsExpected) {
    TARVO_REQUIRE_SAMPLES(samples);
    // A width of 0 marks a file that must be refused, and the last column then holds the message
    // in place of a hash.
    const struct {
        std::string file;
        int64_t width, height, channels;
        std::string sha256OrMessage;
    } rows[] = {
        {"400x300-u16-lz4.xisf", 400, 300, 1, "3b4ba739ce20eb0fe342fdab9e87f30682eeeaaef9428b78cb46cab54b2db785"},
        {"400x300-u16-lz4hc-shuffle.xisf", 400, 300, 1,
         "3b4ba739ce20eb0fe342fdab9e87f30682eeeaaef9428b78cb46cab54b2db785"},
        {"400x300-u16-zstd.xisf", 0, 0, 0,
         "400x300-u16-zstd.xisf está comprimido con zstd. Guárdalo en PixInsight sin compresión o con zlib o LZ4."},
        {"camera-lz4hc-shuffle.xisf", 1280, 1024, 1,
         "eac30a2f149f70f97bdd3432cada29a023e9fcc8f427df72b4a78a93089af3de"},
        {"xisf-image-gray-256x256-16bits-zlib.xisf", 256, 256, 1,
         "de7ebd37c2ce85f841b947da8d575afd4cb6f4459fa07bacb7cf4901e6bb6e61"},
        {"xisf-image-gray-256x256-16bits-zlib_sh.xisf", 256, 256, 1,
         "64d1b1773039943ba89fbbb248d98d825ad38a38dad5f8bd272c4ee6d8dd88b7"},
        {"xisf-image-rgb-256x256-16bits.xisf", 256, 256, 3,
         "605b2e162c722c01ef4e43a17ab0aef15db1083ba8b1132fba5432384f5be817"},
        {"xisf-image-rgb-256x256-8bits-compressed.xisf", 256, 256, 1,
         "84720bcd4112ddcc3f7d98658ba06e93e1c4c3064844191ae6ac9d0a73ce46d5"},
    };
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.file);
    // The comparison includes order, so rows must stand in the order folderEntries() lists the
    // files.
    EXPECT_EQ(names, test::folderEntries(samples / "xisf"));  // every sample has its row
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto path = samples / "xisf" / row.file;
        if (row.width == 0) {
            try {
                FITS::read(path);
                // Reached only when nothing was thrown. It records a failure and lets the
                // remaining rows run.
                ADD_FAILURE() << "read";
            } catch (const HDRError& error) {
                EXPECT_EQ(error.message(), row.sha256OrMessage);
            }
            continue;
        }
        const FITS image = FITS::read(path);
        EXPECT_EQ(image.width, row.width);
        EXPECT_EQ(image.height, row.height);
        EXPECT_EQ(image.channels, row.channels);
        const auto pixels = image.pixels.span();
        // The hash covers the floats as they lie in memory, so it also depends on the host's byte
        // order.
        EXPECT_EQ(test::sha256({reinterpret_cast<const uint8_t*>(pixels.data()), pixels.size_bytes()}),
                  row.sha256OrMessage);
        // Reading the header alone must give the same cards as the full read, so the two paths
        // cannot drift apart.
        const FITS header = FITS::readHeader(path);
        EXPECT_EQ(header.cards, image.cards);
    }
}

// Crosses each property of the layout with all the others, because unshuffling, byte swapping,
// separating the channels and decoding text all act on the same block, and a wrong order shows
// only in combination.
TEST_F(XISF, EverySampleFormatOrderStorageCodecAndPlaceReadsExactly) {
    using Place = XISFLayout::Place;
    // The second value is the text encoding, which a block attached as raw bytes does not have.
    const std::pair<Place, std::string> places[] = {
        {Place::attachment, ""},     {Place::inlined, "base64"}, {Place::inlined, "hex"},
        {Place::embedded, "base64"}, {Place::embedded, "hex"},
    };
    // Shuffling is paired only with a codec; there is no entry for a shuffled but uncompressed
    // block.
    const std::pair<std::string, bool> codecs[] = {
        {"", false}, {"zlib", false}, {"zlib", true}, {"lz4", false}, {"lz4", true}, {"lz4hc", false}, {"lz4hc", true},
    };
    int files = 0;
    for (const std::string format : {"UInt8", "UInt16", "UInt32", "Float32", "Float64"}) {
        for (const int64_t channels : {1, 3}) {
            for (const bool interleaved : {false, true}) {
                for (const bool bigEndian : {false, true}) {
                    for (const auto& [codec, shuffled] : codecs) {
                        for (const auto& [place, encoding] : places) {
                            // Width and height differ by one, so an exchange of the two sides is
                            // caught by the checks below.
                            const XISFLayout layout{.width = 33,
                                                    .height = 32,
                                                    .channels = channels,
                                                    .sampleFormat = format,
                                                    .bigEndian = bigEndian,
                                                    .interleaved = interleaved,
                                                    .codec = codec,
                                                    .shuffled = shuffled,
                                                    .place = place,
                                                    .encoding = encoding};
                            SCOPED_TRACE(format + " " + std::to_string(channels) + (interleaved ? " normal" : "") +
                                         (bigEndian ? " big" : "") + " " + codec + (shuffled ? "+sh " : " ") +
                                         std::to_string(static_cast<int>(place)) + " " + encoding);
                            const auto samples = test::patternedSamples(layout);
                            const FITS image = read(test::xisfFile(layout, samples));
                            // ASSERT leaves the test at the first bad combination, and the trace
                            // above names it. With EXPECT a single mistake could report hundreds
                            // of failures.
                            ASSERT_EQ(image.width, 33);
                            ASSERT_EQ(image.height, 32);
                            ASSERT_EQ(image.channels, channels);
                            ASSERT_TRUE(samePixels(image, floats(samples)));
                            ++files;
                        }
                    }
                }
            }
        }
    }
    // Formats, channels, storage, byte order, codecs and places: 1400 files. If an entry is added
    // to or removed from a list, this product has to follow.
    EXPECT_EQ(files, 5 * 2 * 2 * 2 * 7 * 5);
}

TEST_F(XISF, SamplesBecomeBigEndianPlanesWithUnsignedOffsets) {
    // UInt16 0x1234, 0 and 65535, little-endian: the top bit inverted for BZERO = 32768.
    const File u16{0x34, 0x12, 0x00, 0x00, 0xFF, 0xFF};
    // FITS has no unsigned 16-bit samples, so the value less 32768 is stored and BZERO adds it
    // back. 0x1234 is 4660; 4660 - 32768 = -28108, which is 0x9234 in two's complement, the same
    // as inverting the top bit.
    const auto plain16 = converted(attached("geometry=\"3:1:1\" sampleFormat=\"UInt16\"", u16));
    EXPECT_EQ(File(plain16.payload.begin(), plain16.payload.begin() + 6), File({0x92, 0x34, 0x80, 0x00, 0x7F, 0xFF}));
    EXPECT_EQ(plain16.cards[0], card("QZORIGIN=               'XISF'"));
    EXPECT_EQ(plain16.cards[1], card("BZERO   =                32768"));

    const File u32{0x78, 0x56, 0x34, 0x12};
    // The same step at 32 bits: 0x12345678 is stored as 0x92345678, high byte first, with BZERO =
    // 2147483648.
    const auto plain32 = converted(attached("geometry=\"1:1:1\" sampleFormat=\"UInt32\"", u32));
    EXPECT_EQ(File(plain32.payload.begin(), plain32.payload.begin() + 4), File({0x92, 0x34, 0x56, 0x78}));
    EXPECT_EQ(plain32.cards[1], card("BZERO   =           2147483648"));

    // Interleaved UInt8 RGB, R0 G0 B0 R1 G1 B1: planes, bytes unchanged, no BZERO.
    const File rgb{1, 2, 3, 4, 5, 6};
    const auto plain8 = converted(
        attached("geometry=\"2:1:3\" sampleFormat=\"UInt8\" pixelStorage=\"Normal\" colorSpace=\"RGB\"", rgb));
    // Two pixels of three channels come out as the red plane 1 4, then green 2 5, then blue 3 6.
    EXPECT_EQ(File(plain8.payload.begin(), plain8.payload.begin() + 6), File({1, 4, 2, 5, 3, 6}));
    // The one card left is QZORIGIN, so no BZERO was written.
    EXPECT_EQ(plain8.cards.size(), 1u);

    // Float32 little-endian: each sample's bytes reversed and nothing else.
    const File f32{0x00, 0x00, 0x80, 0x3F, 0x01, 0x02, 0x03, 0x04};
    // The first sample is 1.0, 0x3F800000. The second has four distinct bytes, so any swap other
    // than a full reversal would show.
    const auto plainF = converted(attached("geometry=\"2:1:1\" sampleFormat=\"Float32\"", f32));
    EXPECT_EQ(File(plainF.payload.begin(), plainF.payload.begin() + 8),
              File({0x3F, 0x80, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(plainF.payload.size(), 2880u);  // padded with zeros to the block
}

TEST_F(XISF, KeywordsAndPropertiesBecomeCards) {
    // Mixes good keywords, ones that must be dropped and properties that compete with keywords, so
    // the order and the absence of cards are tested along with their text.
    const std::string children =
        "<FITSKeyword name=\"object\" value=\"'M 27'\" comment=\"Dumbbell\"/>"
        "<FITSKeyword name=\"EXPTIME\" value=\"300.\" comment=\"\"/>"
        "<FITSKeyword name=\" ccd-temp \" value=\"-10.5\"/>"
        "<FITSKeyword name=\"COMMENT\" value=\"\" comment=\"Generated by the camera\"/>"
        "<FITSKeyword name=\"HISTORY\" value=\"Calibrated\"/>"
        "<FITSKeyword name=\"LONG\" value=\"'" +
        std::string(90, 'x') +
        "'\"/>"
        // Layout keywords are the reader's own, whatever their case or padding.
        "<FITSKeyword name=\"naxis1\" value=\"4000\"/><FITSKeyword name=\"BZERO \" value=\"0\"/>"
        "<FITSKeyword name=\" END\" value=\"\"/><FITSKeyword name=\"LONGKEYWORD\" value=\"1\"/>"
        "<FITSKeyword name=\"\" value=\"1\"/><FITSKeyword value=\"1\"/>"
        "<Property id=\"Instrument:ExposureTime\" type=\"Float32\" value=\"120\"/>"
        "<Property id=\"Instrument:Sensor:Temperature\" type=\"Float32\" value=\"-5\"/>"
        "<Property id=\"Instrument:Filter:Name\" type=\"String\">\n  O'III &amp; H&#945;\n</Property>"
        "<Property id=\"Instrument:Camera:XBinning\" type=\"Int32\" value=\"1\"/>"
        "<Property id=\"Instrument:Camera:XBinning\" type=\"Int32\" value=\"2\"/>"
        "<Property id=\"Instrument:Camera:YBinning\" type=\"Int32\" value=\"\"/>"
        "<Property id=\"Instrument:Camera:Gain\" type=\"Float32\" value=\"139\"/>"
        "<ColorFilterArray pattern=\"RGGB\" width=\"2\" height=\"2\"/>";
    // The declared block is empty, which a header-only conversion does not mind.
    const auto plain = converted(
        test::xisfFile(header("geometry=\"40:33:1\" sampleFormat=\"UInt8\" location=\"attachment:0:0\"", children)),
        true);
    // Names are trimmed and put in capitals. The keywords EXPTIME and CCD-TEMP win over the
    // properties for exposure and temperature, so 120 and -5 do not appear. LONG is cut at 80
    // characters: 11 up to its opening quote and 69 of the 90 x's, losing the closing quote. In
    // FILTER the quote is doubled, the outer white space goes and the Greek letter turns into a
    // question mark. The second XBinning replaces the first, and the empty YBinning gives no card.
    const std::vector<std::string> expected{
        card("QZORIGIN=               'XISF'"),
        card("OBJECT  = 'M 27' / Dumbbell"),
        card("EXPTIME =                 300."),
        card("CCD-TEMP=                -10.5"),
        card("COMMENT Generated by the camera"),
        card("HISTORY Calibrated"),
        card("LONG    = '" + std::string(69, 'x')),
        card("FILTER  = 'O''III & H?'"),
        card("XBINNING=                    2"),
        card("GAIN    =                  139"),
        card("BAYERPAT= 'RGGB'"),
    };
    EXPECT_EQ(plain.cards, expected);
    EXPECT_TRUE(plain.payload.empty());
}

TEST_F(XISF, ExposureAndBayerPatternCardsNeedTheirSource) {
    // Returns the cards of an image with these children, less the first, which is QZORIGIN
    // whatever the children are. No location is given, as only the header is converted.
    const auto cards = [](const std::string& children) {
        auto all =
            converted(test::xisfFile(header("geometry=\"40:33:1\" sampleFormat=\"UInt8\"", children)), true).cards;
        all.erase(all.begin());  // QZORIGIN
        return all;
    };
    const std::string exposure = "<Property id=\"Instrument:ExposureTime\" value=\"60\"/>";
    EXPECT_EQ(cards(exposure), std::vector{card("EXPTIME =                   60")});
    // Either keyword, EXPOSURE or EXPTIME, keeps the property from adding a second and different
    // exposure.
    EXPECT_EQ(cards("<FITSKeyword name=\"EXPOSURE\" value=\"30\"/>" + exposure),
              std::vector{card("EXPOSURE=                   30")});
    EXPECT_EQ(cards("<FITSKeyword name=\"EXPTIME\" value=\"30\"/>" + exposure),
              std::vector{card("EXPTIME =                   30")});
    // BAYERPAT is written only for a pattern of four letters over a 2 by 2 cell. Five letters, or
    // eight over 4 by 2, give no card.
    EXPECT_TRUE(cards("<ColorFilterArray pattern=\"RGGBX\" width=\"2\" height=\"2\"/>").empty());
    EXPECT_TRUE(cards("<ColorFilterArray pattern=\"RGGBRGGB\" width=\"4\" height=\"2\"/>").empty());
    // An empty text property still yields a card, unlike the empty numeric one in the test above.
    EXPECT_EQ(cards("<Property id=\"Instrument:Filter:Name\" value=\"\"/>"), std::vector{card("FILTER  = ''")});
}

// Messages are compared whole, so these cases also fix which check comes first when a file has
// more than one thing wrong: most blocks here are far too short, yet a bad geometry or codec must
// be what is reported.
TEST_F(XISF, RefusesWhatItCannotReadWithTheFileName) {
    const File eight(8, 0x10);
    const std::string u16 = "sampleFormat=\"UInt16\" geometry=\"40:33:1\"";
    // 40 x 33 samples of 2 bytes, 2640: the size a correct block or compression attribute would
    // declare. The case with 2641 misses it by one.
    const std::string n = std::to_string(40 * 33 * 2);
    const std::string incomplete = "El XISF image.xisf está incompleto.";
    const std::string notMonoOrRGB = "image.xisf no es una imagen mono o RGB de dos dimensiones.";
    const std::string outside = "image.xisf guarda los píxeles fuera del archivo; no se admite.";
    const std::string unreadable = "El XISF image.xisf tiene datos en línea que no se pueden leer.";
    const std::string invalid = "Compresión XISF inválida en image.xisf.";
    const auto embedded = [&](std::string data, std::string attributes = "") {
        return test::xisfFile(header(u16 + " location=\"embedded\"", "<Data " + attributes + ">" + data + "</Data>"));
    };
    // One byte is removed from the end of the XML, so the length in the prefix reaches one byte
    // beyond the file.
    File shortHeader = test::xisfFile(header(u16));
    shortHeader.resize(shortHeader.size() - 1);
    File noHeader = test::xisfFile("");

    // In the LZ4 case the token 0x20 announces two literals, the bytes 1 and 2, and the input ends
    // there with 2 of 2640 bytes produced. The attachment at 9223372036854775807 with size 1 has
    // an end that does not fit in a signed 64-bit number.
    const struct {
        const char* what;
        File file;
        std::string message;
    } cases[] = {
        {"shorter than its prefix", File{'X', 'I', 'S', 'F', '0', '1', '0', '0', 1, 0}, incomplete},
        {"header length 0", noHeader, incomplete},
        {"header beyond the end", shortHeader, incomplete},
        {"no image", test::xisfFile("<xisf><Images/><Metadata/></xisf>"), "image.xisf no contiene ninguna imagen."},
        {"two sides", attached("sampleFormat=\"UInt16\" geometry=\"4000:3000\"", eight), notMonoOrRGB},
        {"four numbers", attached("sampleFormat=\"UInt16\" geometry=\"40:33:1:1\"", eight), notMonoOrRGB},
        {"no geometry", attached("sampleFormat=\"UInt16\"", eight), notMonoOrRGB},
        {"zero width", attached("sampleFormat=\"UInt16\" geometry=\"0:33:1\"", eight), notMonoOrRGB},
        {"negative side", attached("sampleFormat=\"UInt16\" geometry=\"40:-33:1\"", eight), notMonoOrRGB},
        {"side past 64 bits", attached("sampleFormat=\"UInt16\" geometry=\"99999999999999999999:33:1\"", eight),
         notMonoOrRGB},
        {"side above the maximum", attached("sampleFormat=\"UInt16\" geometry=\"16385:33:1\"", eight), notMonoOrRGB},
        {"two channels", attached("sampleFormat=\"UInt16\" geometry=\"40:33:2\"", eight), notMonoOrRGB},
        {"signed samples", attached("sampleFormat=\"Int16\" geometry=\"40:33:1\"", eight),
         "image.xisf usa muestras Int16, no admitidas."},
        {"no sample format", attached("geometry=\"40:33:1\"", eight), "image.xisf usa muestras , no admitidas."},
        {"another colour space", attached(u16 + " colorSpace=\"CIELab\"", eight),
         "image.xisf está en el espacio de color CIELab; guárdalo en RGB o escala de grises."},
        {"no location", test::xisfFile(header(u16)), outside},
        {"a URL", test::xisfFile(header(u16 + " location=\"url(file:///pixels.bin)\"")), outside},
        {"attachment without a size", test::xisfFile(header(u16 + " location=\"attachment:16\"")), incomplete},
        {"attachment at a negative position", test::xisfFile(header(u16 + " location=\"attachment:-16:8\"")),
         incomplete},
        {"attachment whose end overflows",
         test::xisfFile(header(u16 + " location=\"attachment:9223372036854775807:1\"")), incomplete},
        {"attachment past the end", attached(u16, eight, n), incomplete},
        {"block shorter than the image", attached(u16, eight), incomplete},
        {"embedded block shorter than the image", embedded("AAAA"), incomplete},
        {"Base64 outside the alphabet", embedded("AA*A"), unreadable},
        {"odd hex", embedded("ABC", "encoding=\"hex\""), unreadable},
        {"hex outside the alphabet", embedded("ABCG", "encoding=\"hex\""), unreadable},
        {"unknown encoding", embedded("AAAA", "encoding=\"base32\""), unreadable},
        {"inline Base64 broken", test::xisfFile(header(u16 + " location=\"inline:base64\"", "QUJD=QUJD")), unreadable},
        {"compression without a size", attached(u16 + " compression=\"zlib\"", eight), invalid},
        {"compression without a codec", attached(u16 + " compression=\":" + n + "\"", eight), invalid},
        {"compression size not a number", attached(u16 + " compression=\"zlib:big\"", eight), invalid},
        {"compression size not the image's", attached(u16 + " compression=\"lz4:2641\"", eight), invalid},
        {"another codec", attached(u16 + " compression=\"zstd:" + n + "\"", eight),
         "image.xisf está comprimido con zstd. Guárdalo en PixInsight sin compresión o con zlib o LZ4."},
        {"another shuffled codec", attached(u16 + " compression=\"ZSTD+sh:" + n + ":2\"", eight),
         "image.xisf está comprimido con ZSTD+sh. Guárdalo en PixInsight sin compresión o con zlib o LZ4."},
        {"embedded compression on its Data", embedded("AAAA", "compression=\"bzip2:" + n + "\""),
         "image.xisf está comprimido con bzip2. Guárdalo en PixInsight sin compresión o con zlib o LZ4."},
        {"zlib stream without its header", attached(u16 + " compression=\"zlib:" + n + "\"", eight),
         "image.xisf: Datos zlib inválidos."},
        {"LZ4 block that ends early", attached(u16 + " compression=\"lz4:" + n + "\"", File{0x20, 1, 2}),
         "image.xisf: Datos LZ4 incompletos."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.file), c.message) << c.what;
}

TEST_F(XISF, SizesFromTheFileFailAtOnce) {
    // Each would ask for gigabytes, or loop for ever, if it were believed.
    const std::string huge = "geometry=\"16384:16384:3\" sampleFormat=\"Float64\"";
    // 6442450944 bytes, 6 GiB. The first factor is int64_t because the product does not fit in an
    // int.
    const std::string n = std::to_string(int64_t{16384} * 16384 * 3 * 8);
    const File tiny(64, 0x78);
    File zlibTiny = tiny;
    zlibTiny[1] = 0x9C;  // a valid zlib header, so that only the declared size is wrong
    // Embedded, so that edited() may change the header's length without moving a block.
    const XISFLayout shuffled{.codec = "lz4", .shuffled = true, .place = XISFLayout::Place::embedded};
    const File file = test::xisfFile(shuffled, test::patternedSamples(shuffled));
    // The untouched file must read; otherwise the item size cases below could be refused for some
    // other reason.
    ASSERT_EQ(refusal(file), "");

    const struct {
        const char* what;
        File file;
        std::string message;
    } cases[] = {
        {"zlib", attached(huge + " compression=\"zlib:" + n + "\"", zlibTiny),
         "image.xisf: Datos comprimidos incompletos o dañados."},
        {"lz4", attached(huge + " compression=\"lz4:" + n + "\"", tiny), "image.xisf: Datos LZ4 incompletos."},
        {"lz4hc+sh", attached(huge + " compression=\"lz4hc+sh:" + n + ":8\"", tiny),
         "image.xisf: Datos LZ4 incompletos."},
        {"uncompressed", attached(huge, tiny, n), "El XISF image.xisf está incompleto."},
        {"item size 9e18", edited(file, "lz4+sh:2640:2", "lz4+sh:2640:9000000000000000000"),
         "Compresión XISF inválida en image.xisf."},
        {"item size 0", edited(file, "lz4+sh:2640:2", "lz4+sh:2640:0"), "Compresión XISF inválida en image.xisf."},
        {"item size -2", edited(file, "lz4+sh:2640:2", "lz4+sh:2640:-2"), "Compresión XISF inválida en image.xisf."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.file), c.message) << c.what;
}

// A block is inflated only as far as the size it declares: a small stream
// that goes on for a gigabyte is refused at its first byte too many.
TEST_F(XISF, AZlibBlockThatInflatesPastItsSizeIsRefusedAtOnce) {
    // 64 x 32 samples of 2 bytes are 4096, so the compression attribute agrees with the image and
    // only the stream's real length varies.
    const std::string image = "geometry=\"64:32:1\" sampleFormat=\"UInt16\" compression=\"zlib:4096\"";
    const struct {
        const char* what;
        int64_t inflated;
        std::string message;
    } cases[] = {
        {"exactly its size", 4096, ""},
        {"one byte more", 4097, "image.xisf: Datos comprimidos incompletos o dañados."},
        {"one byte less", 4095, "image.xisf: Datos comprimidos incompletos o dañados."},
        {"a gigabyte of zeros", int64_t{1} << 30, "image.xisf: Datos comprimidos incompletos o dañados."},
    };
    for (const auto& c : cases) {
        const auto stream = test::deflatedZeros(c.inflated, false);
        // Taken after the stream is built, so that deflating a gigabyte is not counted. Processor
        // time is used so that waiting on a busy machine matters less than with a wall clock.
        const auto started = test::processorTime();
        EXPECT_EQ(refusal(attached(image, stream)), c.message) << c.what;
        EXPECT_LT(test::processorTime() - started, std::chrono::seconds(1)) << c.what;
    }
}

TEST_F(XISF, HeaderAloneNeedsNoDataBlock) {
    // The block would lie past the end, and its compression names no codec we have.
    const File file = test::xisfFile(header(
        "geometry=\"40:x:33:1\" sampleFormat=\"Float32\" location=\"attachment:4096:5280\" compression=\"zstd:1\"",
        "<FITSKeyword name=\"EXPTIME\" value=\"30.\"/>"));
    // Written by hand because the fixture's read() always asks for the pixels too.
    test::writeFile(path(), file);
    const FITS image = FITS::readHeader(path());
    EXPECT_EQ(image.width, 40);
    EXPECT_EQ(image.height, 33);
    EXPECT_EQ(image.channels, 1);
    EXPECT_EQ(image.exposure(), 30.0);
    EXPECT_FALSE(image.hasPixels());
    // The full read of the same file is refused for the block's place, not for its codec, so the
    // bounds are checked before the compression.
    EXPECT_EQ(refusal(file), "El XISF image.xisf está incompleto.");
}

// Where a file's bounds lie: lengths to cut it to and bytes to change. The
// cuts fall on the signature, the header's length, inside and at the end of
// the header, and at the start, inside and at the end of each attached
// block; the changes fall on the header's length, on the first, middle and
// last characters of every attribute the reader parses and of every block
// kept in the header as text, and on the first, middle and last bytes of
// each attached block, where a compressed stream keeps its header and its
// last codes.
struct Bounds {
    // Lengths to keep, counted from the start of the file.
    std::vector<size_t> cuts;
    // Offsets of single bytes to change. Duplicates may occur and only repeat a trial.
    std::vector<size_t> bytes;
};

// Needs a file with a complete 16-byte prefix, since it reads the length and takes the XML from
// byte 16 without checking. It is meant for whole files, not for damaged ones.
Bounds boundsOf(const File& file) {
    const size_t length = file[8] | file[9] << 8 | file[10] << 16 | size_t{file[11]} << 24;
    const size_t headerEnd = std::min(file.size(), 16 + length);
    const std::string header(file.begin() + 16, file.begin() + static_cast<ptrdiff_t>(headerEnd));
    Bounds b{.cuts = {0, 7, 8, 12, 16, 16 + length / 2, headerEnd - 1, headerEnd, file.size() - 1},
             .bytes = {8, 9, 10, 11}};
    // The delimiter re is needed because the pattern itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string. Static, so the pattern is compiled
    // once and not for each file.
    static const std::regex attribute(
        R"re((?:geometry|sampleFormat|colorSpace|location|compression|pixelStorage|byteOrder)="([^"]+)")re");
    for (std::sregex_iterator m(header.begin(), header.end(), attribute), end; m != end; ++m) {
        // Match positions count from the start of the XML, and 16 turns them into file offsets.
        // The pattern requires at least one character, so the last offset stays inside the value:
        // 40:33:1 gives its characters 0, 3 and 6.
        const size_t at = 16 + static_cast<size_t>(m->position(1));
        const size_t n = static_cast<size_t>(m->length(1));
        b.bytes.insert(b.bytes.end(), {at, at + n / 2, at + n - 1});
    }
    static const std::regex attached(R"(attachment:(\d+):(\d+))");
    for (std::sregex_iterator m(header.begin(), header.end(), attached), end; m != end; ++m) {
        const size_t at = std::stoul((*m)[1]);
        const size_t n = std::stoul((*m)[2]);
        // For attachment:4096:2640 the cuts are 4095, 4096, 4097, 4756, 5416, 6735 and 6736.
        // Positions in the header are already file offsets, so nothing is added.
        b.cuts.insert(b.cuts.end(), {at - 1, at, at + 1, at + n / 4, at + n / 2, at + n - 1, at + n});
        b.bytes.insert(b.bytes.end(), {at, at + 1, at + 2, at + n / 2, at + n - 2, at + n - 1});
    }
    // Blocks kept in the header as Base64 or hex text, which no name or
    // attribute of the markup is as long as.
    // Found by a plain scan: a pattern matcher recurses once a character
    // and overflows the stack on a long block.
    const auto encodedCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    };
    for (size_t start = 0; start < header.size();) {
        size_t stop = start;
        while (stop < header.size() && encodedCharacter(header[stop])) ++stop;
        // Runs shorter than 64 characters are taken for markup and skipped.
        if (const size_t n = stop - start; n >= 64) {
            const size_t at = 16 + start;
            b.bytes.insert(b.bytes.end(), {at, at + n / 2, at + n - 1});
        }
        // Steps over the character that ended the run, which also guarantees that the loop moves
        // on when the run was empty.
        start = stop + 1;
    }
    // Small files and short blocks give positions beyond the end, and a subtraction from zero
    // wraps to a huge one; both go here. A cut equal to the file's size goes too, so each
    // remaining cut really removes something.
    std::erase_if(b.cuts, [&](size_t cut) { return cut >= file.size(); });
    std::erase_if(b.bytes, [&](size_t at) { return at >= file.size(); });
    return b;
}

// A cut or altered file must read as an HDRError or as pixels; a cut one
// that reads must give the whole image, since nothing of it is missing.
void expectRefusedOrRead(const std::filesystem::path& path, const File& file, const std::optional<FITS>& whole,
                         unsigned seed) {
    SCOPED_TRACE(path.filename().string());
    // Turns an HDRError into an empty result and lets any other exception escape, which fails the
    // calling test.
    const auto readsOrRefuses = [&](const File& damaged) -> std::optional<FITS> {
        test::writeFile(path, damaged);
        try {
            return FITS::read(path);
        } catch (const HDRError&) {
            return std::nullopt;
        }
    };
    const Bounds bounds = boundsOf(file);
    for (const size_t length : bounds.cuts) {
        const auto image = readsOrRefuses(File(file.begin(), file.begin() + static_cast<ptrdiff_t>(length)));
        if (image) {
            // If the whole file was refused, no shortened form of it may read either. ASSERT also
            // protects the access to whole on the next line.
            ASSERT_TRUE(whole) << "cut at " << length;
            EXPECT_EQ(image->pixels, whole->pixels) << "cut at " << length;
        }
    }
    // Each bound once off by one and once by a random byte, then a few
    // changes anywhere, half of them in the header, for what no bound names.
    std::mt19937 random(seed);
    std::vector<std::pair<size_t, uint8_t>> changes;
    for (const size_t at : bounds.bytes) {
        // Flipping the lowest bit always changes the byte, and turns a digit into its neighbour: 4
        // becomes 5 and 5 becomes 4. The random byte added next may happen to equal the old one.
        changes.emplace_back(at, static_cast<uint8_t>(file[at] ^ 1));
        changes.emplace_back(at, static_cast<uint8_t>(random()));
    }
    const size_t headerEnd = std::min<size_t>(file.size(), 16 + (file[8] | file[9] << 8 | file[10] << 16));
    // Odd trials fall in the header and even ones anywhere in the file. The caller's seed fixes
    // the generator, so a failing run can be repeated.
    for (int trial = 0; trial < 16; ++trial)
        changes.emplace_back(trial % 2 ? random() % headerEnd : random() % file.size(), static_cast<uint8_t>(random()));
    for (const auto& [at, value] : changes) {
        // Starts from the undamaged file each time, so changes do not add up.
        File damaged = file;
        damaged[at] = value;
        // The result is ignored on purpose: a changed sample byte can give a valid image with
        // other pixels, so there is nothing to compare it with.
        readsOrRefuses(damaged);
    }
}

TEST_F(XISF, CutOrAlteredFilesAreRefusedOrRead) {
    using Place = XISFLayout::Place;
    // Four layouts chosen so that together they use an attached, an embedded and an inline block,
    // raw, zlib, lz4 and lz4hc data, and both Base64 and hex text.
    const XISFLayout layouts[] = {
        {.channels = 3, .sampleFormat = "Float32", .interleaved = true},
        {.sampleFormat = "UInt16", .codec = "zlib", .shuffled = true},
        {.channels = 3, .sampleFormat = "UInt32", .codec = "lz4", .place = Place::embedded},
        {.sampleFormat = "Float64", .codec = "lz4hc", .shuffled = true, .place = Place::inlined, .encoding = "hex"},
    };
    unsigned seed = 1;
    for (const auto& layout : layouts) {
        const File file = test::xisfFile(layout, test::patternedSamples(layout));
        expectRefusedOrRead(path(), file, read(file), seed++);
    }
}

TEST_F(XISF, CutOrAlteredSamplesAreRefusedOrRead) {
    TARVO_REQUIRE_SAMPLES(samples);
    unsigned seed = 100;
    for (const auto& entry : std::filesystem::directory_iterator(samples / "xisf")) {
        const File file = test::readFile(entry.path());
        // Some samples are meant to be refused even when whole. They are passed as an empty
        // optional, which makes any cut of them that reads a failure.
        const bool refused = !refusal(file).empty();
        // Each file gets its own seed. The directory's order is unspecified, so a sample may get
        // another seed on another system.
        expectRefusedOrRead(path(), file, refused ? std::nullopt : std::optional(read(file)), seed++);
    }
}

}  // namespace
}  // namespace tarvo
