#pragma once

#include <stop_token>

namespace tarvo {

// Thrown when the running task has been asked to stop. It derives from no
// other error type, so that no handler for failures can swallow it.
struct Cancelled {};

// Installs a stop token for the current thread while it lives. Engines never
// take a token as an argument: they call checkCancellation().
class CancellationScope {
public:
    explicit CancellationScope(std::stop_token token);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    std::stop_token previous_;
};

std::stop_token currentStopToken();
bool cancellationRequested();
// Throws Cancelled when the current task has been asked to stop.
void checkCancellation();

}  // namespace tarvo
