#pragma once

#include "platform/cancellation.h"
#include "platform/errors.h"

#include <exception>
#include <optional>
#include <string>

namespace tarvo {

// What a model's background work ended with: its value, a cancellation, or
// the failure in the user's language.
template <class T>
struct TaskOutcome {
    std::optional<T> value;
    bool cancelled = false;
    std::optional<std::string> failure;
};

// Runs work and catches whatever it throws, std::exception or not, so that
// nothing leaves a worker thread and every failure reaches the model as text.
template <class T, class Work>
TaskOutcome<T> attempt(Work&& work) {
    TaskOutcome<T> outcome;
    try {
        outcome.value = work();
    } catch (const Cancelled&) {
        outcome.cancelled = true;
    } catch (...) {
        outcome.failure = failureDescription(std::current_exception());
    }
    return outcome;
}

}  // namespace tarvo
