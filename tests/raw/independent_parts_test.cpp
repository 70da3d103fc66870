// Parts of an image decoded on the worker pool fail as they would one after
// another.

#include "raw/independent_parts.h"

#include "platform/errors.h"
#include "support/chunkings.h"
#include "support/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tarvo {
namespace {

TEST(IndependentParts, EveryPartIsDecodedOnce) {
    std::vector<std::atomic<int>> visits(500);
    decodeIndependentParts(500, [&](int64_t i) { visits[static_cast<size_t>(i)].fetch_add(1); });
    for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
}

TEST(IndependentParts, TheEarliestFailingPartIsReportedForAnyWorkersAndChunks) {
    for (int run = 0; run < 4; ++run)
        for (const auto& chunking : test::chunkings)
            test::underChunking(chunking, [&] {
                std::vector<std::atomic<bool>> done(200);
                const auto message = test::failureMessage([&] {
                    decodeIndependentParts(200, [&](int64_t i) {
                        if (i == 150) throw HDRError::verbatim("later");
                        if (i == 60) throw HDRError::verbatim("earlier");
                        done[static_cast<size_t>(i)] = true;
                    });
                });
                EXPECT_EQ(message, "earlier") << chunking.name();
                // Every part before it ran, whatever the order of the workers.
                for (size_t i = 0; i < 60; ++i) EXPECT_TRUE(done[i].load()) << i << ", " << chunking.name();
            });
}

}  // namespace
}  // namespace tarvo
