#pragma once

// What the parts of the stacking session share: how background work's
// outcomes and failures are told. Each activity of the session lives in a
// file of its own: stacking_session.cpp holds its state, the others its intake
// of lights, its calibration, its analysis and its run.

#include "models/task_outcome.h"
#include "platform/errors.h"
#include "platform/localized_text.h"

#include <exception>
#include <string>
#include <string_view>

namespace tarvo::session_parts {

inline std::string localizedVerbatim(std::string_view text) { return LocalizedText::verbatim(text).localized(); }

// What background work failed with, in the user's language.
inline std::string describe(const std::exception_ptr& failure) { return failureDescription(failure); }

template <class T>
using Outcome = TaskOutcome<T>;

}  // namespace tarvo::session_parts
