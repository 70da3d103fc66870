#include "image/extension_image.h"

#include "platform/errors.h"

namespace tarvo::ExtensionImage {

Bytes fits(const Bytes& /*bytes*/, const Keywords& /*primary*/, int64_t /*from*/, const std::filesystem::path& path,
           bool /*headerOnly*/) {
    throw HDRError("%@ no contiene ninguna imagen.", displayName(path));
}

std::vector<std::string> merge(const std::vector<std::string>& primary, const std::vector<std::string>& extension) {
    KeywordSet redefined;
    for (const auto& card : extension) {
        const auto keyword = FITS::cardKeyword(card);
        if (keyword.empty() || keyword == "COMMENT" || keyword == "HISTORY" || keyword == "CONTINUE") continue;
        redefined.emplace(keyword);
    }
    std::vector<std::string> merged;
    for (const auto& card : primary)
        if (!redefined.contains(FITS::cardKeyword(card))) merged.push_back(card);
    merged.insert(merged.end(), extension.begin(), extension.end());
    return merged;
}

}  // namespace tarvo::ExtensionImage
