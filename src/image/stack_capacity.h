#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvo {

// How a byte count is written for the user: files in multiples of 1000,
// memory in multiples of 1024.
enum class ByteCountStyle { file, memory };
std::string byteCountText(int64_t bytes, ByteCountStyle style);

// Throws HDRError when the volume holding the folder reports less free room
// than `needed` bytes. A volume that reports nothing passes.
void checkStackCapacity(const std::filesystem::path& folder, int64_t needed);

}  // namespace tarvo
