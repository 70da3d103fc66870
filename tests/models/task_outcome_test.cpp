#include "models/task_outcome.h"

#include "platform/localized_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvo {
namespace {

// Whatever the work throws ends as an outcome: a cancellation, or a failure
// the model can show, also for what is no std::exception.
TEST(TaskOutcome, EveryEndOfTheWorkBecomesAnOutcome) {
    const auto done = attempt<int>([] { return 7; });
    EXPECT_EQ(done.value, 7);
    EXPECT_FALSE(done.cancelled);
    EXPECT_FALSE(done.failure);

    const auto cancelled = attempt<int>([]() -> int { throw Cancelled(); });
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.value);
    EXPECT_FALSE(cancelled.failure);

    const auto refused = attempt<int>([]() -> int { throw HDRError("El FITS %@ está incompleto.", "m27.fits"); });
    EXPECT_EQ(refused.failure, LocalizedText("El FITS %@ está incompleto.", "m27.fits").localized());

    const auto standard = attempt<int>([]() -> int { throw std::runtime_error("roto"); });
    EXPECT_EQ(standard.failure, "roto");

    // NOLINTNEXTLINE(hicpp-exception-baseclass): what a foreign library may throw
    const auto foreign = attempt<int>([]() -> int { throw 42; });
    EXPECT_FALSE(foreign.value);
    EXPECT_FALSE(foreign.cancelled);
    EXPECT_EQ(foreign.failure, localizedKey("Error desconocido."));
}

}  // namespace
}  // namespace tarvo
