/*
 * Checks the small values a stack reports with: phase names and their lookup, the time booked per
 * phase and its printed form, and a group's label. No image is involved; times come from backdated
 * start points or a short sleep.
 */
#include "stacking/stack_results.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tarvo {
namespace {

TEST(StackResults, PhasesByTheirExactNames) {
    EXPECT_EQ(stackPhase("Registro"), StackPhase::registration);
    EXPECT_EQ(stackPhase("Escritura FITS"), StackPhase::exportFITS);
    // The lookup neither folds case, trims spaces nor fills in accents, and an empty name finds
    // nothing.
    for (const auto* name : {"registro", "Registro ", "Normalizacion", ""}) EXPECT_FALSE(stackPhase(name)) << name;
    for (const auto phase : allStackPhases) EXPECT_EQ(stackPhase(rawValue(phase)), phase);
    EXPECT_EQ(rawValue(StackPhase::setup), "Preparación de calibración");
}

TEST(StackResults, PhaseTimesInTheirOwnOrder) {
    EXPECT_EQ(phaseTimeText({}), "Tiempos de fase · ");
    EXPECT_EQ(phaseTimeText({{StackPhase::exportFITS, 0.25}, {StackPhase::read, 1.5}}),
              "Tiempos de fase · Lectura de lights 1,500 s · Escritura FITS 0,250 s");

    StackTiming timing;
    // Starts set 400 ms and 600 ms back make record book known spans without waiting. The second
    // adds to the first, giving 1.0 s and not 0.6; the tolerance covers the moments between the
    // calls.
    timing.record(StackPhase::read, StackTiming::Clock::now() - std::chrono::milliseconds(400));
    timing.record(StackPhase::read, StackTiming::Clock::now() - std::chrono::milliseconds(600));
    EXPECT_NEAR(timing.times().at(StackPhase::read), 1.0, 0.05);
    // A step that fails still has its time booked.
    EXPECT_THROW(timing.measure(StackPhase::calibration,
                                [] {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                    throw std::runtime_error("no");
                                }),
                 std::runtime_error);
    EXPECT_GE(timing.times().at(StackPhase::calibration), 0.05);
    EXPECT_EQ(timing.measure(StackPhase::detection, [] { return 7; }), 7);
    EXPECT_FALSE(timing.times().contains(StackPhase::exportFITS));
}

TEST(StackResults, LabelsWithAndWithoutFilter) {
    StackGroupResult result{.seconds = 300};
    EXPECT_EQ(result.label(), "300 s");
    result.filter = "Ha";
    EXPECT_EQ(result.label(), "300 s · Ha");
}

}  // namespace
}  // namespace tarvo
