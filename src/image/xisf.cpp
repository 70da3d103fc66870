#include "image/xisf.h"

#include "platform/errors.h"

namespace tarvo::XISFImage {

Bytes fits(const Bytes& /*bytes*/, const std::filesystem::path& path, bool /*headerOnly*/) {
    throw HDRError("%@ no contiene ninguna imagen.", displayName(path));
}

}  // namespace tarvo::XISFImage
