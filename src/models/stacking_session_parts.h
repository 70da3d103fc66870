#pragma once

// What the parts of the stacking session share: how background work's
// outcomes and failures are told. Each activity of the session lives in a
// file of its own: stacking_session.cpp holds its state, the others its intake
// of lights, its calibration, its analysis and its run.

#include "calibration/stack_input.h"
#include "models/task_outcome.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "platform/localized_text.h"

#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::session_parts {

inline std::string localizedVerbatim(std::string_view text) { return LocalizedText::verbatim(text).localized(); }

// What background work failed with, in the user's language.
inline std::string describe(const std::exception_ptr& failure) { return failureDescription(failure); }

template <class T>
using Outcome = TaskOutcome<T>;

// Reads each file of `files` not yet in `known` with `read` into `into`. A
// file is known before it is read, so that one named twice is read once even
// when it fails; a failure is told in `errors` and the others are still
// read; a cancellation goes on up.
template <class Item, class Read>
void readEach(const std::vector<std::filesystem::path>& files, std::set<std::filesystem::path>& known,
              std::vector<Item>& into, std::vector<std::string>& errors, Read read) {
    for (const auto& file : files) {
        if (!known.insert(fileLocation(file)).second) continue;
        try {
            into.push_back(read(file));
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            errors.push_back(describe(std::current_exception()));
        }
    }
}

}  // namespace tarvo::session_parts
