#include "platform/errors.h"

#include <fmt/format.h>

namespace tarvo {

HDRError::HDRError(LocalizedText text) : text_(std::move(text)), message_(text_.spanish()) {}

std::system_error fileError(int error, const std::filesystem::path& path, std::string_view operation) {
    return std::system_error(error, std::generic_category(), fmt::format("{} {}", operation, path.string()));
}

void throwFileError(int error, const std::filesystem::path& path, std::string_view operation) {
    throw fileError(error, path, operation);
}

}  // namespace tarvo
