#pragma once

#include "image/fits.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::ExtensionImage {

// The first usable image among the extensions, from offset `from`, as plain
// FITS bytes: an IMAGE extension, or a tile-compressed table.
Bytes fits(const Bytes& bytes, const Keywords& primary, int64_t from, const std::filesystem::path& path,
           bool headerOnly);

// The primary cards the extension does not redefine, then all extension cards.
std::vector<std::string> merge(const std::vector<std::string>& primary, const std::vector<std::string>& extension);

}  // namespace tarvo::ExtensionImage
