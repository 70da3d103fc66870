#pragma once

#include "platform/errors.h"

#include <functional>
#include <string>

namespace tarvo::test {

// The Spanish message of the HDRError an action throws, or "(no error)".
inline std::string failureMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const HDRError& error) {
        return error.message();
    }
    return "(no error)";
}

}  // namespace tarvo::test
