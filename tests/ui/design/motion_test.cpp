/*
 * Pins the numbers behind the design's motion: how long a note is given to be read, how a passage
 * scrolls over time, and how text, artwork and chapter pictures follow the scroll. A passage
 * timeline takes a reading time and turns seconds into a progress from 0 to 1; the scroll scene
 * and the passage artwork are then asked what they show at such a progress. Times are passed in as
 * plain numbers, so no clock runs and the tests need no order among themselves.
 */
#include "ui/design/motion.h"
#include "ui/design/chapter.h"
#include "ui/design/deck.h"
#include "ui/design/passage.h"

#include "qt_environment.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// The expected values fit 0.375 s plus a sixth of a second for each word, with a floor of 2 s.
// Twelve words give 2.375; nine would give 1.875 and are raised to 2. Runs of spaces, line breaks,
// tabs and the no-break space each count as one gap, so spacing alone does not lengthen a note's
// stay.
TEST(ReadingTime, GrowsWithTheWordsOfTheNoteFromTwoSeconds) {
    const struct {
        const char* note;
        double seconds;
    } cases[] = {
        {"", 2.0},
        {"     ", 2.0},
        {"uno dos tres cuatro cinco seis siete ocho nueve", 2.0},
        {"uno dos tres cuatro cinco seis siete ocho nueve diez once doce", 2.375},
        {"uno   dos\n\ntres\tcuatro cinco seis siete ocho nueve diez once doce", 2.375},
        {"uno\u00a0dos tres cuatro cinco seis siete ocho nueve diez once doce", 2.375},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(SorvelMotion::readingTime(QString::fromUtf8(c.note)), c.seconds) << c.note;
    EXPECT_NEAR(SorvelMotion::readingTime(*note(SorvelInterlude::stack)), 2.5417, 1e-4);
    EXPECT_NEAR(SorvelMotion::readingTime(*note(SorvelInterlude::calibration)), 2.2083, 1e-4);
}

TEST(Interlude, RawValuesNameTheChaptersExactly) {
    EXPECT_EQ(interludeNamed(QStringLiteral("cover")), SorvelInterlude::cover);
    EXPECT_EQ(interludeNamed(QStringLiteral("Cover")), std::nullopt);
    // The enumerator carries an underscore because export is a C++ keyword; the raw value does
    // not, so the two spellings must not be derived from each other.
    EXPECT_EQ(interludeNamed(QStringLiteral("export")), SorvelInterlude::export_);
    for (const auto interlude : allInterludes) EXPECT_EQ(interludeNamed(rawValue(interlude)), interlude);
}

TEST(Interlude, EveryChapterButTheCoverHasANoteInSpanish) {
    EXPECT_EQ(note(SorvelInterlude::cover), std::nullopt);
    for (const auto interlude : allInterludes) {
        if (interlude == SorvelInterlude::cover) continue;
        EXPECT_TRUE(note(interlude).has_value()) << rawValue(interlude).toStdString();
    }
    EXPECT_EQ(title(SorvelInterlude::lights), QStringLiteral("Cargar tomas"));
    EXPECT_EQ(*note(SorvelInterlude::result), QStringLiteral("Amplía las estrellas para comprobar el registro."));
}

// The stretches follow one another: the entry ends at 0.704 with progress 0.45, reading lasts from
// 0.72 to 2.72 while progress creeps from 0.45 to 0.55, and the exit reaches 1 at 3.36. The
// passage is finished only 0.016 s later, at 3.376. Instants are taken just beside the boundaries,
// so rounding cannot decide a flag.
TEST(PassageTimeline, WithANoteScrollsInHoldsTheNoteForItsReadingTimeAndScrollsOut) {
    const double reading = 2.0;
    const PassageTimeline timeline(true, reading);
    EXPECT_DOUBLE_EQ(timeline.at(0.01).progress, 0);
    EXPECT_NEAR(timeline.at(0.704).progress, 0.45, 1e-9);  // the entry is done
    EXPECT_FALSE(timeline.at(0.71).reading);
    EXPECT_TRUE(timeline.at(0.721).reading);
    EXPECT_NEAR(timeline.at(0.72 + reading / 2).progress, 0.5, 1e-9);
    EXPECT_FALSE(timeline.at(0.72 + reading + 0.001).reading);
    EXPECT_NEAR(timeline.at(0.72 + reading + 0.64).progress, 1.0, 1e-6);
    EXPECT_FALSE(timeline.at(0.72 + reading + 0.65).finished);
    EXPECT_NEAR(timeline.duration(), 1.376 + reading, 1e-9);
    EXPECT_TRUE(timeline.at(1.376 + reading + 1e-9).finished);
}

TEST(PassageTimeline, WithoutANoteScrollsThroughInOneRamp) {
    const PassageTimeline timeline(false, 0);
    EXPECT_NEAR(timeline.duration(), 1.42, 1e-9);
    double previous = 0;
    for (double t = 0; t < 1.4; t += 0.05) {
        const auto state = timeline.at(t);
        EXPECT_FALSE(state.reading);
        EXPECT_GE(state.progress, previous);
        previous = state.progress;
    }
    // The ramp starts at 0.024 and takes 1.38 s, so the pages are in place at 1.404, slightly
    // before the passage counts as finished at 1.42.
    EXPECT_NEAR(timeline.at(0.024 + 1.38).progress, 1.0, 1e-6);
    EXPECT_FALSE(timeline.at(1.419).finished);
    EXPECT_TRUE(timeline.at(1.42 + 1e-9).finished);
}

TEST(PassageTimeline, ContinuingCutsTheReadingShortFromWhereThePagesStand) {
    PassageTimeline timeline(true, 2.0);
    timeline.continueAt(0.3);  // not reading yet: ignored
    EXPECT_NEAR(timeline.duration(), 3.376, 1e-9);

    timeline.continueAt(1.22);
    // Reading began at 0.72, so at 1.22 a quarter of its two seconds has passed and progress
    // stands at 0.475. The exit has to start from there: starting from 0.55 would make the pages
    // jump. It then ends half a second after the call, at 1.72 instead of 3.376.
    const double from = 0.45 + 0.1 * 0.25;
    EXPECT_NEAR(timeline.at(1.22).progress, from, 1e-9);
    EXPECT_FALSE(timeline.at(1.22).reading);
    EXPECT_GT(timeline.at(1.5).progress, from);
    EXPECT_FALSE(timeline.at(1.71).finished);
    EXPECT_TRUE(timeline.at(1.72 + 1e-9).finished);
}

TEST(ScrollScene, ArtworkPlaysSlowlyIntoTheReadingPauseAndQuicklyThroughIt) {
    EXPECT_DOUBLE_EQ(SorvelScrollScene::artworkProgress(0.3, false), 0.3);
    // With a note, the first 0.45 of the scroll plays only 0.17 of the artwork and the narrow band
    // up to 0.55 plays the next 0.66. That band lasts as long as the reading, so the artwork keeps
    // moving while the pages almost stand still.
    EXPECT_NEAR(SorvelScrollScene::artworkProgress(0.45, true), 0.17, 1e-12);
    EXPECT_NEAR(SorvelScrollScene::artworkProgress(0.5, true), 0.5, 1e-12);
    EXPECT_NEAR(SorvelScrollScene::artworkProgress(0.55, true), 0.83, 1e-12);
    EXPECT_NEAR(SorvelScrollScene::artworkProgress(1.0, true), 1.0, 1e-12);
}

TEST(ScrollScene, TextRisesStandsStillWhileReadAndFadesAtTheEnds) {
    EXPECT_DOUBLE_EQ(SorvelScrollScene::textOpacity(0), 0);
    EXPECT_DOUBLE_EQ(SorvelScrollScene::textOpacity(1), 0);
    EXPECT_DOUBLE_EQ(SorvelScrollScene::textOpacity(0.5), 1);
    for (const double p : {0.45, 0.5, 0.55}) EXPECT_DOUBLE_EQ(SorvelScrollScene::textOffset(p, 1), -15);
    // Outside the reading band the text moves 115 per unit of progress around its resting place of
    // -15. At the start it is 0.45 away from the band: 36.75 in one direction, -66.75 in the
    // other.
    EXPECT_NEAR(SorvelScrollScene::textOffset(0, 1), 0.45 * 115 - 15, 1e-12);
    EXPECT_NEAR(SorvelScrollScene::textOffset(0, -1), -0.45 * 115 - 15, 1e-12);
}

TEST(PassageArtwork, FramesPlayInNameOrderAndAPosterOnlyWithoutThem) {
    using SorvelPassageArtwork::playable;
    const auto q = [](std::initializer_list<const char*> names) {
        std::vector<QString> list;
        for (const auto* name : names) list.push_back(QString::fromLatin1(name));
        return list;
    };
    EXPECT_EQ(playable(q({"poster.jpg"})), q({"poster.jpg"}));
    EXPECT_EQ(playable(q({"poster.jpg", "frame-2.jpg", "frame-1.jpg"})), q({"frame-1.jpg", "frame-2.jpg"}));
    // Names are compared as text, not as numbers, so frame-10 comes before frame-2. Frames play in
    // the right order only when their numbers are padded to the same length, as in the next case.
    EXPECT_EQ(playable(q({"frame-2.jpg", "frame-10.jpg", "frame-1.jpg"})),
              q({"frame-1.jpg", "frame-10.jpg", "frame-2.jpg"}));
    EXPECT_EQ(playable(q({"frame-02.jpg", "frame-10.jpg", "frame-01.jpg"})),
              q({"frame-01.jpg", "frame-02.jpg", "frame-10.jpg"}));
    EXPECT_TRUE(playable(q({"Poster.jpg", "other.jpg"})).empty());

    EXPECT_EQ(SorvelPassageArtwork::frameIndex(10, 0), 0);
    // The index is the progress times the count, rounded down: 5.5 gives 5. At progress 1 that
    // would be 10, one past the end, so it is held at the last frame; with no frames the answer is
    // -1.
    EXPECT_EQ(SorvelPassageArtwork::frameIndex(10, 0.55), 5);
    EXPECT_EQ(SorvelPassageArtwork::frameIndex(10, 1), 9);
    EXPECT_EQ(SorvelPassageArtwork::frameIndex(1, 0.7), 0);
    EXPECT_EQ(SorvelPassageArtwork::frameIndex(0, 0.5), -1);
}

TEST(PassageArtwork, EveryChapterHasItsPosterAmongTheResources) {
    for (const auto interlude : allInterludes) {
        const auto& frames = SorvelPassageArtwork::frames(interlude);
        ASSERT_EQ(frames.size(), 1u) << rawValue(interlude).toStdString();
        EXPECT_TRUE(frames.front().endsWith(QStringLiteral("/poster.jpg")));
        const auto frame = SorvelPassageArtwork::currentFrame(interlude, 0.5);
        ASSERT_TRUE(frame.has_value());
        EXPECT_GE(frame->width(), 1200);
    }
}

TEST(ChapterArtwork, DriftsWithTheStepAndTheScrollOnlyWhileMotionIsOn) {
    const auto first = SorvelChapter::drift(0, 5, 0, true);
    EXPECT_DOUBLE_EQ(first.scale, 1.08);
    EXPECT_DOUBLE_EQ(first.x, 32);
    EXPECT_DOUBLE_EQ(first.y, -57);
    const auto last = SorvelChapter::drift(4, 5, 500, true);
    // From the first step to the last, the scale goes from 1.08 to 1.28, x from 32 to -43 and y
    // from -57 to -27. Scrolling lifts the picture by 0.19 per unit up to 57, so 500 counts the
    // same as 300 while 100 gives 19.
    EXPECT_DOUBLE_EQ(last.scale, 1.28);
    EXPECT_DOUBLE_EQ(last.x, -43);
    EXPECT_DOUBLE_EQ(last.y, -27 - 57);
    EXPECT_DOUBLE_EQ(SorvelChapter::drift(4, 5, 100, true).y, -27 - 19);
    // The middle step rests at -42, halfway between -57 and -27. A negative scroll adds nothing to
    // it.
    EXPECT_DOUBLE_EQ(SorvelChapter::drift(2, 5, -40, true).y, 15 - 57);
    const auto still = SorvelChapter::drift(4, 5, 300, false);
    EXPECT_DOUBLE_EQ(still.scale, 1.14);
    EXPECT_DOUBLE_EQ(still.x, 0);
    EXPECT_DOUBLE_EQ(still.y, -27);
    EXPECT_DOUBLE_EQ(SorvelChapter::drift(0, 1, 0, true).x, 32);  // a single step is the first
    EXPECT_EQ(SorvelChapter::counter(2, 12), QStringLiteral("03 / 12"));
    EXPECT_EQ(SorvelChapter::counter(0, 1), QStringLiteral("01 / 01"));
}

}  // namespace
}  // namespace tarvo
