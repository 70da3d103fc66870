#include "ui/design/deck.h"
#include "ui/design/controls.h"
#include "ui/design/motion_scope.h"

#include "qt_environment.h"

#include <gtest/gtest.h>
#include <QPointer>
#include <QTest>

#include <cstring>
#include <map>
#include <memory>

namespace tarvo {
namespace {

// Three pages: A the launch page (cover), B a chapter with a note (lights,
// two seconds of reading), C another (review), and D sharing B's order.
struct Fixture {
    double now = 100;  // the deck's clock, stepped by hand
    int reads = 0;     // how often the deck has read it
    std::map<char, int> built;
    std::map<char, QPointer<QWidget>> pages;
    MotionSettings motion;
    QWidget window;
    QPointer<SorvelVerticalDeck<char>> deck;  // null once a test has deleted it

    explicit Fixture(bool moves = true) {
        motion.setSystemReducesMotion(!moves);
        new SorvelMotionScope(&window, motion);
        deck = new SorvelVerticalDeck<char>(
            'A',
            {.order = [](const char& page) { return page == 'A'   ? 0
                                                    : page == 'C' ? 2
                                                                  : 1; },
             .interlude =
                 [](const char& page) {
                     switch (page) {
                         case 'A':
                             return SorvelInterlude::cover;
                         case 'C':
                             return SorvelInterlude::review;
                         default:
                             return SorvelInterlude::lights;
                     }
                 },
             .content =
                 [this](const char& page) {
                     ++built[page];
                     auto* widget = new QWidget;
                     pages[page] = widget;
                     return widget;
                 }},
            &window);
        deck->setClock([this] {
            ++reads;
            return now;
        });
        window.resize(800, 600);
        deck->resize(800, 600);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    ~Fixture() { motion.setSystemReducesMotion(false); }

    // Lets `seconds` pass and the deck's next frame run. A running passage
    // reads the clock on each frame of its own timer, and a frame runs whole
    // before control comes back here; without a passage nothing reads it.
    void pass(double seconds) {
        now += seconds;
        const int before = reads;
        // The bound only keeps a broken deck from hanging the test; a frame comes within milliseconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !deck || !deck->passing() || reads > before; }, 60'000));
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QWidget* continueButton() const {
        for (auto* button : deck->findChildren<SorvelPrimaryButton*>())
            if (button->text() == QStringLiteral("Continuar")) return button;
        return nullptr;
    }
};

TEST(VerticalDeck, AskingForTheSettledPageDoesNothing) {
    Fixture f;
    f.deck->setPage('A');
    f.pass(0.1);
    EXPECT_FALSE(f.deck->passing());
    EXPECT_EQ(f.built['A'], 1);
    EXPECT_EQ(f.deck->builtPages(), 1);
}

TEST(VerticalDeck, WithMotionOffPagesChangeAtOnce) {
    Fixture f(false);
    f.deck->setPage('B');
    EXPECT_FALSE(f.deck->passing());
    EXPECT_EQ(f.deck->settledPage(), 'B');
    EXPECT_DOUBLE_EQ(f.deck->progress(), 0);
    EXPECT_FALSE(f.continueButton()->isVisible());
    QTest::qWait(1);  // the page that left goes once control is back in the event loop
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(f.pages['A'].isNull());
    EXPECT_EQ(f.deck->settledContent(), f.pages['B'].data());
}

TEST(VerticalDeck, AForwardPassageHoldsTheNoteUntilReadAndThenLands) {
    Fixture f;
    f.deck->setPage('B');
    ASSERT_TRUE(f.deck->passing());
    EXPECT_EQ(f.built['B'], 1);  // the destination exists from the start
    EXPECT_EQ(f.deck->builtPages(), 2);
    EXPECT_EQ(f.deck->passageDirection(), 1);
    EXPECT_EQ(f.deck->passageNote(), note(SorvelInterlude::lights));

    f.pass(0.5);
    EXPECT_FALSE(f.deck->readingNote());
    EXPECT_GT(f.deck->progress(), 0.2);
    f.pass(0.4);
    EXPECT_TRUE(f.deck->readingNote());
    EXPECT_TRUE(f.continueButton()->isVisible());
    f.pass(1.7);
    EXPECT_TRUE(f.deck->readingNote());
    f.pass(0.2);
    EXPECT_FALSE(f.deck->readingNote());
    EXPECT_FALSE(f.continueButton()->isVisible());
    EXPECT_TRUE(f.deck->passing());
    f.pass(0.7);
    EXPECT_FALSE(f.deck->passing());
    EXPECT_EQ(f.deck->settledPage(), 'B');
    EXPECT_DOUBLE_EQ(f.deck->progress(), 0);
    EXPECT_TRUE(f.pages['B']->isVisible());
}

TEST(VerticalDeck, ABackwardPassageShowsNoNoteAndNoButton) {
    Fixture f(false);
    f.deck->setPage('C');
    f.motion.setSystemReducesMotion(false);
    f.deck->setPage('A');
    ASSERT_TRUE(f.deck->passing());
    EXPECT_EQ(f.deck->passageDirection(), -1);
    EXPECT_EQ(f.deck->passageNote(), std::nullopt);
    for (int i = 0; i < 14; ++i) {
        f.pass(0.1);
        EXPECT_FALSE(f.deck->readingNote());
    }
    f.pass(0.1);
    EXPECT_EQ(f.deck->settledPage(), 'A');
    EXPECT_FALSE(f.deck->passing());
}

TEST(VerticalDeck, EqualOrdersPassForwardWithTheDestinationsNote) {
    Fixture f(false);
    f.deck->setPage('B');
    f.motion.setSystemReducesMotion(false);
    f.deck->setPage('D');
    ASSERT_TRUE(f.deck->passing());
    EXPECT_EQ(f.deck->passageDirection(), 1);
    EXPECT_EQ(f.deck->passageNote(), note(SorvelInterlude::lights));
}

TEST(VerticalDeck, PagesAskedForDuringAPassageAreServedOneAfterAnother) {
    const struct {
        const char* requests;  // after the first, asked for during the first passage
        const char* route;     // the pages the deck passes through
    } cases[] = {{"BC", "BC"}, {"BA", "BA"}, {"BCB", "B"}, {"BCA", "BA"}};
    for (const auto& c : cases) {
        Fixture f;
        std::string route;
        QObject::connect(f.deck, &VerticalDeckBase::settled, [&] { route += f.deck->settledPage(); });
        f.deck->setPage(c.requests[0]);
        f.pass(0.2);
        for (const char* page = c.requests + 1; *page; ++page) f.deck->setPage(*page);
        for (int i = 0; i < 100 && f.deck->passing(); ++i) {
            EXPECT_LE(f.deck->builtPages(), 2);
            f.deck->continuePassage();
            f.pass(0.1);
        }
        EXPECT_EQ(route, c.route) << c.requests;
        EXPECT_EQ(f.deck->settledPage(), c.requests[std::strlen(c.requests) - 1]);
    }
}

TEST(VerticalDeck, ReturnDuringTheReadingPauseLandsHalfASecondLater) {
    Fixture f;
    f.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QTest::keyClick(&f.window, Qt::Key_Return);  // nothing to continue yet
    f.deck->setPage('B');
    f.pass(0.3);
    QTest::keyClick(&f.window, Qt::Key_Return);
    EXPECT_TRUE(f.deck->passing());
    EXPECT_FALSE(f.deck->readingNote());
    f.pass(0.6);
    ASSERT_TRUE(f.deck->readingNote());
    QTest::keyClick(&f.window, Qt::Key_Return);
    EXPECT_FALSE(f.deck->readingNote());
    f.pass(0.45);
    EXPECT_TRUE(f.deck->passing());
    f.pass(0.1);
    EXPECT_FALSE(f.deck->passing());
    EXPECT_EQ(f.deck->settledPage(), 'B');
}

// The pages pass as pictures, and the pictures follow what the pages show:
// a run's progress goes on while its page moves.
TEST(VerticalDeck, PassingPagesShowTheirLiveState) {
    Fixture f;
    const auto paint = [&](char page, QColor colour) {
        QPalette palette;
        palette.setColor(QPalette::Window, colour);
        f.pages[page]->setPalette(palette);
        f.pages[page]->setAutoFillBackground(true);
    };
    // The two pages, as drawn in the reading pause: the origin's foot at the
    // top of the deck, the destination's head at its bottom.
    const auto shown = [&] {
        const QImage drawn = f.deck->grab().toImage();
        return std::pair(drawn.pixelColor(400, 5), drawn.pixelColor(400, 595));
    };
    paint('A', Qt::red);
    f.deck->setPage('B');
    paint('B', Qt::blue);
    f.pass(0.9);
    f.pass(1.2);  // late in the pause, the destination's head has come in
    ASSERT_TRUE(f.deck->readingNote());
    EXPECT_EQ(shown(), std::pair(QColor(Qt::red), QColor(Qt::blue)));

    paint('A', Qt::green);
    paint('B', Qt::yellow);
    f.pass(0.1);
    ASSERT_TRUE(f.deck->readingNote());
    EXPECT_EQ(shown(), std::pair(QColor(Qt::green), QColor(Qt::yellow)));
    EXPECT_FALSE(f.pages['B']->isVisible());  // nothing in a passing page takes input
}

TEST(VerticalDeck, TheContinueButtonStandsNinetyFivePixelsFromTheLeftOfAWideDeck) {
    for (const auto& [width, centre] : {std::pair{800, 95}, std::pair{150, 75}}) {
        Fixture f;
        f.deck->resize(width, 600);
        f.deck->setPage('B');
        f.pass(0.8);
        ASSERT_TRUE(f.deck->readingNote());
        const auto* button = f.continueButton();
        EXPECT_NEAR(button->geometry().center().x() + 0.5, centre, 1) << width;
        EXPECT_NEAR(button->geometry().center().y() + 0.5, 300 + 117, 1);
    }
}

TEST(VerticalDeck, SwitchingMotionOffMidPassageSettlesOnTheLatestPage) {
    for (const double phase : {0.3, 1.0, 2.9, 3.2}) {
        Fixture f;
        f.deck->setPage('B');
        f.pass(phase);
        f.deck->setPage('C');
        ASSERT_TRUE(f.deck->passing());
        f.motion.setSystemReducesMotion(true);
        EXPECT_FALSE(f.deck->passing()) << phase;
        EXPECT_FALSE(f.deck->readingNote());
        EXPECT_EQ(f.deck->settledPage(), 'C');
        EXPECT_FALSE(f.continueButton()->isVisible());
        f.pass(5);
        EXPECT_EQ(f.deck->settledPage(), 'C');
        EXPECT_EQ(f.deck->builtPages(), 1);
    }
}

TEST(VerticalDeck, AHiddenDeckGoesOnWhileADestroyedOneStops) {
    {
        Fixture f;
        f.deck->setPage('B');
        f.pass(0.2);
        f.window.hide();  // a minimised window must not freeze its passage
        f.pass(4);
        EXPECT_FALSE(f.deck->passing());
        EXPECT_EQ(f.deck->settledPage(), 'B');
    }
    {
        Fixture f;
        f.deck->setPage('B');
        f.pass(0.2);
        delete f.deck;
        f.pass(4);  // no pending step may reach the deck that is gone
        EXPECT_TRUE(f.pages['A'].isNull());
        EXPECT_TRUE(f.pages['B'].isNull());
    }
}

}  // namespace
}  // namespace tarvo
