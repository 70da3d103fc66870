#pragma once

#include "platform/bytes.h"

#include <filesystem>

namespace tarvo::XISFImage {

// A monolithic XISF 1.0 file as plain FITS bytes.
Bytes fits(const Bytes& bytes, const std::filesystem::path& path, bool headerOnly);

}  // namespace tarvo::XISFImage
