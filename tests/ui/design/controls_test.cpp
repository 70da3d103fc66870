/*
 * Exercises the design controls through what they paint, how large they ask to be and which
 * callbacks they run. Pixel checks draw a widget into an image and sample points away from its
 * text and corners, while input checks show a window first and then send Qt events to it. Tests
 * that depend on motion place the widget under a Window, whose settings belong to that window
 * alone and can be switched while the widget is alive. Each test builds the widgets it needs, so
 * none relies on another having run.
 */
#include "ui/design/controls.h"
#include "ui/design/chapter.h"
#include "ui/design/layout.h"
#include "ui/design/motion_scope.h"
#include "ui/design/panel.h"
#include "ui/design/scroll.h"
#include "ui/design/type.h"

#include "qt_environment.h"

#include <gtest/gtest.h>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

namespace tarvo {
namespace {

// A window inside a motion scope of its own.
struct Window {
    // Declared before root because members are destroyed in reverse order: the settings must
    // outlive root and the widgets under it that follow them.
    MotionSettings motion;
    QWidget root;
    explicit Window(bool moves) {
        // The setting says "reduces", hence the negation. Movement also needs the visual-effects
        // preference, which is on unless a stored value says otherwise and is left alone here.
        motion.setSystemReducesMotion(!moves);
        new SorvelMotionScope(&root, motion);
    }
};

TEST(Type, TheEmbeddedFacesAreRegisteredAndUsed) {
    const auto& faces = SorvelType::registered();
    ASSERT_TRUE(faces.contains(QStringLiteral("Inter")));
    ASSERT_TRUE(faces.contains(QStringLiteral("Inter-ExtraBold")));
    // QFontInfo describes the font that Qt really matched, not the one requested, so a silent
    // substitution shows up as a different family. The table maps a face's name to the family name
    // Qt gave it.
    EXPECT_EQ(QFontInfo(SorvelType::inter(13)).family(), faces.at(QStringLiteral("Inter")));
    const QFontInfo heavy(SorvelType::inter(40, true));
    EXPECT_EQ(heavy.family(), faces.at(QStringLiteral("Inter-ExtraBold")));
    EXPECT_GE(heavy.weight(), QFont::ExtraBold);
    EXPECT_EQ(QFontInfo(SorvelType::inter(13)).pixelSize(), 13);
    // This face may be absent from the table. In that case the request must still give a slanted
    // font, whatever its family.
    if (faces.contains(QStringLiteral("PlayfairDisplay-Italic"))) {
        const QFontInfo italic(SorvelType::italic(30));
        EXPECT_EQ(italic.family(), faces.at(QStringLiteral("PlayfairDisplay-Italic")));
        EXPECT_TRUE(italic.italic());
    } else {
        EXPECT_TRUE(QFontInfo(SorvelType::italic(30)).italic());  // the serif fallback
    }
    // Compares addresses: repeated calls return the same table, so a reference to it can be kept.
    EXPECT_EQ(&SorvelType::registered(), &faces);
}

TEST(PlainText, NamesFromOutsideAreNeverReadAsMarkupOrMnemonics) {
    const QString name = QStringLiteral("<b>M31</b> & <i>M42</i>.fits");
    auto* text = label(name, {.font = SorvelType::body(), .colour = SorvelTheme::text()});
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text(), name);
    delete text;

    // Qt reads a single ampersand in a button's text as a mnemonic marker, and a doubled one as a
    // literal character. The accessible name is not parsed that way, so it keeps the single one.
    std::unique_ptr<QPushButton> button(borderedButton(QStringLiteral("Save & Quit"), [] {}));
    EXPECT_EQ(button->text(), QStringLiteral("Save && Quit"));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Save & Quit"));

    QWidget holder;
    // A tooltip has no text format to set, and Qt guesses whether its text is rich. The name is
    // therefore escaped, so its tags appear as typed.
    setPlainToolTip(&holder, name);
    EXPECT_FALSE(holder.toolTip().contains(QStringLiteral("<b>")));
    EXPECT_TRUE(holder.toolTip().contains(QStringLiteral("&lt;b&gt;M31&lt;/b&gt; &amp;")));

    // A literal string is a key of the localisation table; a QString is shown as it is.
    EXPECT_EQ(DisplayText("Mostrar en Finder").text(), QStringLiteral("Mostrar en la carpeta"));
    // The same words as above, but passed as a QString: they skip the table, so a file name that
    // happens to equal a key is not translated.
    EXPECT_EQ(DisplayText(QStringLiteral("Mostrar en Finder")).text(), QStringLiteral("Mostrar en Finder"));
}

TEST(LineLimitedText, CutsALongTextToItsLinesWithAnEllipsis) {
    const QString text = QStringLiteral(
        "Carga los lights de una exposición y revisa que todos compartan campo, filtro y binning antes de "
        "seguir con la calibración de la noche entera.");
    LineLimitedText limited(text, {.font = SorvelType::callout(), .colour = SorvelTheme::parchment()}, 2);
    const int line = QFontMetrics(SorvelType::callout()).lineSpacing();
    // At 200 pixels the text needs more than two lines and is held to the limit; at 4000 it fits
    // on one, and no space is kept for the unused second line.
    EXPECT_EQ(limited.heightForWidth(200), 2 * line);
    EXPECT_EQ(limited.heightForWidth(4000), line);
}

TEST(PrimaryButton, ItsPlateFollowsTheEnabledAndPressedStates) {
    SorvelPrimaryButton button("Siguiente");
    button.resize(button.sizeHint());
    // Renders without DrawWindowBackground onto a transparent image, so the sampled pixel holds
    // the button's own paint, including its alpha. The point lies three pixels in from the left at
    // half height, clear of the title.
    const auto plate = [&] {
        QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        button.render(&image, {}, {}, QWidget::DrawChildren);
        return image.pixelColor(3, button.height() / 2);
    };
    EXPECT_EQ(plate(), SorvelTheme::text());
    button.setDown(true);
    // Pressing changes the opacity and keeps the colour. Eight-bit alpha stores 0.76 as 194/255,
    // about 0.761, and undoing the premultiplication can shift red slightly, hence both
    // tolerances.
    EXPECT_NEAR(plate().alphaF(), 0.76, 0.01);
    EXPECT_NEAR(plate().red(), SorvelTheme::text().red(), 2);
    button.setDown(false);
    button.setEnabled(false);
    EXPECT_EQ(plate(), SorvelTheme::panel());
    // Disabled wins over pressed: a button that is both keeps the disabled plate.
    button.setDown(true);
    EXPECT_EQ(plate(), SorvelTheme::panel());
}

TEST(NextButton, ReturnPressesItOnlyWhileItIsEnabled) {
    QWidget window;
    int pressed = 0;
    auto* next = new SorvelNextButton(
        "Siguiente · Calibración", [&] { ++pressed; }, &window);
    window.show();
    window.activateWindow();
    // Qt matches window shortcuts only in the active window, so a key sent earlier could be lost.
    // The key goes to the window, not to the button.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(pressed, 1);
    next->setEnabled(false);
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(pressed, 1);
}

TEST(Panel, ItsBorderLiesInsideTheContentsBoundsAndClicksPassThroughFrames) {
    auto* content = new QWidget;
    content->setFixedSize(100, 40);
    std::unique_ptr<SorvelPanel> panel(sorvelPanel(content));
    panel->adjustSize();
    // The default padding is 12 on each side: 100 + 2 × 12 = 124 and 40 + 2 × 12 = 64. The border
    // adds nothing to the size.
    EXPECT_EQ(panel->size(), QSize(124, 64));
    const auto image = panel->grab().toImage();
    const QColor edge = image.pixelColor(0, 32);
    EXPECT_GT(edge.lightness(), SorvelTheme::panel().lightness());  // the keyline over the fill
    // Six pixels in is past the border but still within the 12 pixels of padding, so only the fill
    // shows.
    EXPECT_EQ(image.pixelColor(6, 32), SorvelTheme::panel());

    std::unique_ptr<SorvelPanel> tight(sorvelPanel(new QWidget, {.padding = 0}));
    tight->layout()->itemAt(0)->widget()->setFixedSize(50, 20);
    tight->adjustSize();
    // With no padding the panel is exactly as large as its content, so the border has to share the
    // content's area.
    EXPECT_EQ(tight->size(), QSize(50, 20));

    struct Clicks : QWidget {
        int count = 0;
        void mousePressEvent(QMouseEvent*) override { ++count; }
    };
    auto* image_ = new Clicks;
    std::unique_ptr<QWidget> frame(sorvelImageFrame(image_, SorvelTheme::gold()));
    frame->resize(80, 60);
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    // Through the window, so that the click finds its widget as a user's would.
    QTest::mouseClick(frame->windowHandle(), Qt::LeftButton, {}, QPoint(40, 0));  // on the outline
    // The middle of the left side of the 80 by 60 frame; the click before it hit the middle of the
    // top.
    QTest::mouseClick(frame->windowHandle(), Qt::LeftButton, {}, QPoint(0, 30));
    EXPECT_EQ(image_->count, 2);
}

TEST(ImagePlaceholder, ShowsThePhotoSymbolUnlessToldOtherwise) {
    SorvelImagePlaceholder placeholder("Vista previa");
    placeholder.resize(300, 200);
    const auto image = placeholder.grab().toImage();
    // The gold symbol stands above the centre.
    bool gold = false;
    // The centre of the 300 by 200 widget is (150, 100), so this scans the 40 by 40 square just
    // above it. One pixel whose red exceeds its blue by more than 40 counts as gold.
    for (int y = 60; y < 100 && !gold; ++y)
        for (int x = 130; x < 170 && !gold; ++x)
            gold = image.pixelColor(x, y).red() > image.pixelColor(x, y).blue() + 40;
    EXPECT_TRUE(gold);
}

TEST(LaunchButton, HoverColoursAlwaysButMovesOnlyWithMotion) {
    for (const bool moves : {false, true}) {
        Window window(moves);
        auto* card = new SorvelLaunchButton(
            "Apilado normal", "Calibra y apila tus lights.", QStringLiteral("square.stack"), SorvelTheme::parchment(),
            [] {}, &window.root);
        window.root.show();
        // The enter event is made by hand, so the result does not depend on where the real pointer
        // is.
        QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(20, 20));
        QCoreApplication::sendEvent(card, &enter);
        EXPECT_TRUE(card->hovering());
        QTest::qWait(400);
        // After 400 ms the lift has reached its end with motion on, and has never left zero with
        // it off.
        EXPECT_DOUBLE_EQ(card->lift(), moves ? 1.0 : 0.0) << moves;
        if (moves) {
            window.motion.setSystemReducesMotion(true);
            // Checked without returning to the event loop: switching motion off drops the lift at
            // once instead of animating it down.
            EXPECT_DOUBLE_EQ(card->lift(), 0.0);
        }
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(card, &leave);
        EXPECT_FALSE(card->hovering());
    }
}

TEST(LaunchButton, ALongDescriptionWrapsAndTheCardGrows) {
    SorvelLaunchButton short_("Noctilume", "Combina.", QStringLiteral("circle.lefthalf.filled"), SorvelTheme::gold(),
                              [] {});
    SorvelLaunchButton long_("Noctilume",
                             "Combina exposiciones del mismo campo, tomadas la misma noche con el mismo filtro, "
                             "para recuperar las altas luces sin perder la señal débil.",
                             QStringLiteral("circle.lefthalf.filled"), SorvelTheme::gold(), [] {});
    // The reported height includes hoverRoom above and below the card, so 79 is the height of the
    // card itself with a short description.
    const int room = 2 * SorvelLaunchButton::hoverRoom;
    EXPECT_EQ(short_.heightForWidth(350), 79 + room);
    EXPECT_GT(long_.heightForWidth(350), 79 + room);
    EXPECT_GT(long_.heightForWidth(350), long_.heightForWidth(700));
}

TEST(Chapter, ShowsItsCounterAndOffersAdviceOnlyWithANote) {
    SorvelChapter chapter(
        QStringLiteral("Apilado"),
        {QStringLiteral("Cargar tomas"), QStringLiteral("Calibración"), QStringLiteral("Revisar tomas")}, 2,
        QStringLiteral("Revisa cada toma."));
    chapter.resize(920, chapter.sizeHint().height());
    // isVisible() is true only when the ancestors are shown too, so the visibility checks below
    // need the chapter on screen.
    chapter.show();
    QLabel* counter = nullptr;
    for (auto* label : chapter.findChildren<QLabel*>())
        if (label->text() == QStringLiteral("03 / 03")) counter = label;
    ASSERT_NE(counter, nullptr);
    // The chapter takes a step index counted from zero: index 2 of three titles reads "03 / 03",
    // and is spoken as a sentence.
    EXPECT_EQ(counter->accessibleName(), QStringLiteral("Paso 3 de 3"));
    auto* advice = chapter.findChild<QPushButton*>();
    ASSERT_NE(advice, nullptr);
    EXPECT_FALSE(advice->isVisible());

    chapter.setNote(QStringLiteral("Busca estrellas alargadas."));
    EXPECT_TRUE(advice->isVisible());
    QTest::mouseClick(advice, Qt::LeftButton);
    EXPECT_TRUE(chapter.showingNote());
    QTest::mouseClick(advice, Qt::LeftButton);
    EXPECT_FALSE(chapter.showingNote());
    chapter.setNote(std::nullopt);
    EXPECT_FALSE(advice->isVisible());
}

TEST(Scroll, ReportsItsOffsetOnlyWhileMotionIsOnAndZeroOnceHidden) {
    for (const bool moves : {true, false}) {
        Window window(moves);
        // A value the scroll does not report by itself, so "nothing reported" can be told from a
        // reported zero.
        double offset = -1;
        auto* content = new QWidget;
        content->setMinimumHeight(2000);
        auto* scroll = new SorvelScroll(link([&] { return offset; }, [&](double v) { offset = v; }), content);
        auto* layout = new QVBoxLayout(&window.root);
        layout->addWidget(scroll);
        window.root.resize(400, 300);
        window.root.show();
        QTest::qWait(20);
        EXPECT_DOUBLE_EQ(offset, moves ? 0.0 : -1.0);  // the first report needs no scroll
        scroll->verticalScrollBar()->setValue(120);
        EXPECT_DOUBLE_EQ(offset, moves ? 120.0 : -1.0);
        window.root.hide();
        // Hiding reports zero even with motion off, where the offset still held -1 until now.
        EXPECT_DOUBLE_EQ(offset, 0.0);
    }
}

}  // namespace
}  // namespace tarvo
