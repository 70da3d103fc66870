/*
 * Keeps a stop token per thread, which nested scopes swap in and put back, innermost first.
 */
#include "platform/cancellation.h"

namespace tarvo {

namespace {
// Outside any scope this token has no stop state, so a check passes.
thread_local std::stop_token currentToken;
}

CancellationScope::CancellationScope(std::stop_token token) : previous_(std::move(currentToken)) {
    currentToken = std::move(token);
}

CancellationScope::~CancellationScope() { currentToken = std::move(previous_); }

std::stop_token currentStopToken() { return currentToken; }

bool cancellationRequested() { return currentToken.stop_requested(); }

void checkCancellation() {
    if (currentToken.stop_requested()) throw Cancelled{};
}

}  // namespace tarvo
