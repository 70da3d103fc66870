#include "image/codecs/xml_scan.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using Attributes = std::map<std::string, std::string, std::less<>>;

TEST(XMLScan, FindsElementsWithTheirAttributesAndBodies) {
    const std::string text =
        "<xisf><Image geometry=\"8:4:1\" sampleFormat='UInt16'>"
        "<FITSKeyword name=\"EXPTIME\" value=\"300.\" comment=\"Exposure\"/>"
        "<FITSKeyword name='OBJECT' value=\"'M 27'\" comment='say \"hi\"'></FITSKeyword>"
        "<FITSKeywords/><FITSKeyword\n\tname=\"GAIN\">inner &amp; text</FITSKeyword>"
        "<Property id=\"Instrument:Filter:Name\">Ha</Property></Image><Imagery/></xisf>";

    const auto images = XMLScan::elements("Image", text);
    ASSERT_EQ(images.size(), 1u);  // Imagery is a longer name, not an Image
    EXPECT_EQ(images[0].attributes, (Attributes{{"geometry", "8:4:1"}, {"sampleFormat", "UInt16"}}));
    EXPECT_TRUE(images[0].body.starts_with("<FITSKeyword name=\"EXPTIME\""));
    EXPECT_TRUE(images[0].body.ends_with("<Property id=\"Instrument:Filter:Name\">Ha</Property>"));

    const auto keywords = XMLScan::elements("FITSKeyword", images[0].body);
    ASSERT_EQ(keywords.size(), 3u);
    EXPECT_EQ(keywords[0].attributes, (Attributes{{"name", "EXPTIME"}, {"value", "300."}, {"comment", "Exposure"}}));
    EXPECT_EQ(keywords[0].body, "");
    EXPECT_EQ(keywords[1].attributes, (Attributes{{"name", "OBJECT"}, {"value", "'M 27'"}, {"comment", "say \"hi\""}}));
    EXPECT_EQ(keywords[1].body, "");
    EXPECT_EQ(keywords[2].attribute("name"), "GAIN");
    EXPECT_EQ(keywords[2].body, "inner &amp; text");  // bodies stay as written
    EXPECT_EQ(keywords[2].attribute("value"), std::nullopt);
}

TEST(XMLScan, MalformedMarkupEndsTheScanQuietly) {
    // No end tag: an empty body, and the scan goes on after the start tag.
    const auto open = XMLScan::elements("Data", "<Data a=\"1\">text<Data a=\"2\"/>");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].body, "");
    EXPECT_EQ(open[1].attribute("a"), "2");

    // A start tag that never closes ends the scan with what was found before it.
    EXPECT_EQ(XMLScan::elements("Data", "<Data a=\"1\"/><Data a=\"2\"").size(), 1u);
    EXPECT_TRUE(XMLScan::elements("Data", "<Data").empty());

    // An unquoted value ends the attribute list; so does a missing closing quote.
    EXPECT_EQ(XMLScan::elements("E", "<E a=\"1\" b=2 c=\"3\"/>")[0].attributes, (Attributes{{"a", "1"}}));
    EXPECT_EQ(XMLScan::elements("E", "<E a=\"1\" b=\"2/>")[0].attributes, (Attributes{{"a", "1"}}));
    // A repeated name keeps its last value; names are trimmed.
    EXPECT_EQ(XMLScan::elements("E", "<E\r\n a = \"1\"\n a='2'/>")[0].attributes, (Attributes{{"a", "2"}}));
}

TEST(XMLScan, ResolvesEntitiesAndCharacterReferencesOnce) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"a &lt; b &gt; c &amp; &quot;d&quot; &apos;e&apos;", "a < b > c & \"d\" 'e'"},
        {"&#65;&#x41;&#x4a;&#x4A;", "AAJJ"},
        {"&#233; &#x2609; &#x1F52D;", "\u00e9 \u2609 \U0001F52D"},
        {"&amp;lt;", "&lt;"},  // a replacement is not scanned again
        {"&#X41; &#xD800; &#x110000; &#4294967296; &#; &#x; &#-1;",
         "&#X41; &#xD800; &#x110000; &#4294967296; &#; &#x; &#-1;"},
        {"&nbsp; R & D; x", "&nbsp; R & D; x"},
        {"lone & at the end &", "lone & at the end &"},
        {"no semicolon &amp", "no semicolon &amp"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(XMLScan::unescape(c.text), c.expected) << c.text;
    EXPECT_EQ(XMLScan::elements("E", "<E v=\"&lt;&#65;&#x41;\"/>")[0].attribute("v"), "<AA");
}

}  // namespace
}  // namespace tarvo
