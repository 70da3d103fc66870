// FITS files whose primary unit is empty and whose image lies in an
// extension: an IMAGE extension, or a table of compressed tiles.

#include "image/extension_image.h"

#include "image/tile_compressed.h"
#include "platform/cancellation.h"
#include "platform/checked.h"
#include "platform/errors.h"
#include "platform/numbers.h"

#include <cstdlib>

namespace tarvo::ExtensionImage {

namespace {

// Headers and data units are padded to whole blocks of this size.
constexpr int64_t blockBytes = 2880;
// The FITS standard numbers axes up to NAXIS999.
constexpr int64_t mostAxes = 999;

HDRError invalidSize() { return HDRError::verbatim("Extensión FITS sin tamaño válido."); }

// The bytes of an extension's data unit as the FITS standard defines them:
// |BITPIX| / 8 × GCOUNT × (PCOUNT + NAXIS1 × ... × NAXISn).
int64_t dataBytes(const Keywords& keys) {
    const auto bits = keywordInteger(keys, "BITPIX");
    const auto naxis = keywordInteger(keys, "NAXIS");
    // The smallest 64-bit integer is refused because std::abs, used on BITPIX below and in
    // imageExtension(), cannot represent its magnitude.
    if (!bits || !naxis || *naxis < 0 || *naxis > mostAxes || *bits == std::numeric_limits<int64_t>::min())
        throw invalidSize();
    // With no axes there are no elements; starting from 1 would count one that does not exist.
    std::optional<int64_t> elements = *naxis == 0 ? 0 : 1;
    for (int64_t i = 1; i <= *naxis && elements; ++i) {
        // A missing axis counts as 0 and makes the product 0. A negative axis or an overflow
        // empties the optional, which ends the loop and is refused below.
        const auto side = keywordInteger(keys, "NAXIS" + std::to_string(i)).value_or(0);
        elements = side >= 0 ? checkedMultiply(*elements, side) : std::nullopt;
    }
    const auto parameters = keywordInteger(keys, "PCOUNT").value_or(0);
    const auto groups = keywordInteger(keys, "GCOUNT").value_or(1);
    const auto padded = elements && parameters >= 0 ? checkedAdd(parameters, *elements) : std::nullopt;
    // For BITPIX 16, axes 100 and 50, PCOUNT 0 and GCOUNT 1 this gives 2 * 1 * 5000 = 10000 bytes.
    const auto bytes = padded ? checkedSize(std::abs(*bits) / 8, groups, *padded) : std::nullopt;
    if (!bytes) throw invalidSize();
    return *bytes;
}

// The image of an IMAGE extension: its first NAXIS1 × NAXIS2 × planes samples.
Bytes imageExtension(const Bytes& bytes, const FITS::Header& extension, const std::vector<std::string>& primaryCards,
                     const std::string& name, bool headerOnly) {
    const auto& keys = extension.keywords;
    const auto bits = keywordInteger(keys, "BITPIX");
    const auto width = keywordInteger(keys, "NAXIS1");
    const auto height = keywordInteger(keys, "NAXIS2");
    if (!bits || !width || !height) throw HDRError("%@ no contiene ninguna imagen.", name);
    // Axes past the third are ignored, so an image with four axes yields its first NAXIS3 planes.
    const int64_t planes = keywordInteger(keys, "NAXIS") == 2 ? 1 : keywordInteger(keys, "NAXIS3").value_or(0);

    // The axes were checked non-negative and their product finite with the data size.
    const auto imageBytes = checkedSize(*width, *height, planes, std::abs(*bits) / 8);
    // The length is checked even when only the header is wanted, so a truncated image is refused
    // either way. Only the samples must be present, not the padding after them.
    const auto end = imageBytes ? checkedAdd(extension.next, *imageBytes) : std::nullopt;
    if (!end || *end > bytes.size()) throw HDRError("El FITS %@ está incompleto.", name);

    // The three scaling cards are kept whatever the structural set says: the samples are copied as
    // stored and cannot be read as values without them. Other structural cards are dropped because
    // plainFITS is given the new shape directly.
    const auto cards = FITS::keepingCards(extension.cards, [](std::string_view keyword) {
        return keyword == "BZERO" || keyword == "BSCALE" || keyword == "BLANK" ||
               !FITS::structuralKeywords().contains(keyword);
    });
    const auto merged = merge(primaryCards, cards);
    const std::vector<std::pair<std::string, std::string>> extra{{"QZORIGIN", "'EXTENSION'"}};
    std::optional<std::span<const uint8_t>> payload;
    // A view into the file's bytes; the end check above keeps it in range.
    if (!headerOnly)
        payload = bytes.span().subspan(static_cast<size_t>(extension.next), static_cast<size_t>(*imageBytes));
    return FITS::plainFITS(*bits, *width, *height, planes, merged, extra, payload);
}

}  // namespace

Bytes fits(const Bytes& bytes, const Keywords& /*primary*/, int64_t from, const std::filesystem::path& path,
           bool headerOnly) {
    const std::string name = displayName(path);
    // The primary header is read again for its cards. If it cannot be read, the image simply gets
    // none from it.
    const auto primary = FITS::readCards(bytes.span(), 0);
    const auto primaryCards =
        primary
            ? FITS::keepingCards(primary->cards,
                                 [](std::string_view keyword) { return !FITS::structuralKeywords().contains(keyword); })
            : std::vector<std::string>();

    // Every header takes at least one block, so the walk always moves on.
    for (int64_t offset = from; offset >= 0 && bytes.size() - offset >= blockBytes;) {
        checkCancellation();
        // Anything other than an extension header ends the walk and leads to the error after the
        // loop.
        if (bytes.text(offset, 8) != "XTENSION") break;
        auto extension = FITS::readCards(bytes.span(), offset);
        if (!extension) break;
        // Computed before the kind of extension is known: imageExtension() relies on this check of
        // the axes, and the step to the next header needs the size.
        const int64_t size = dataBytes(extension->keywords);
        const auto& keys = extension->keywords;

        // Tested before the extension type, because compressed tiles are stored in a table, not in
        // an IMAGE extension.
        if (const auto* zimage = keywordText(keys, "ZIMAGE"); zimage && *zimage == "T") {
            // The moves empty the cards and keywords that keys refers to, so this branch must
            // return without using them again.
            const TileCompressedImage image{.cards = std::move(extension->cards),
                                            .keys = std::move(extension->keywords),
                                            .data = bytes,
                                            .start = extension->next,
                                            .url = path,
                                            .primaryCards = primaryCards};
            return image.fits(headerOnly);
        }
        // An IMAGE extension with fewer than two axes is passed over and the walk goes on.
        const auto* type = keywordText(keys, "XTENSION");
        if (type && *type == "IMAGE" && keywordInteger(keys, "NAXIS").value_or(0) >= 2)
            return imageExtension(bytes, *extension, primaryCards, name, headerOnly);

        // The next header starts on a block boundary: 10000 bytes of data take up 11520, four
        // blocks.
        const auto padded = roundedUp(size, blockBytes);
        const auto next = padded ? checkedAdd(extension->next, *padded) : std::nullopt;
        if (!next) throw invalidSize();
        offset = *next;
    }
    throw HDRError("%@ no contiene ninguna imagen.", name);
}

std::vector<std::string> merge(const std::vector<std::string>& primary, const std::vector<std::string>& extension) {
    KeywordSet redefined;
    for (const auto& card : extension) {
        const auto keyword = FITS::cardKeyword(card);
        // These keywords may appear many times and do not replace one another, so the primary's
        // own lines survive beside the extension's.
        if (keyword.empty() || keyword == "COMMENT" || keyword == "HISTORY" || keyword == "CONTINUE") continue;
        redefined.emplace(keyword);
    }
    std::vector<std::string> merged;
    // If both headers define EXPTIME and only the primary has OBJECT, the result holds the
    // primary's OBJECT followed by the extension's EXPTIME.
    for (const auto& card : primary)
        if (!redefined.contains(FITS::cardKeyword(card))) merged.push_back(card);
    // The extension's cards go in whole and in order, which keeps each CONTINUE behind the card it
    // extends.
    merged.insert(merged.end(), extension.begin(), extension.end());
    return merged;
}

}  // namespace tarvo::ExtensionImage
