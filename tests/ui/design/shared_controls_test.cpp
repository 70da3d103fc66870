// The small controls that both workflows' screens are made of.

#include "ui/design/binding.h"
#include "ui/design/controls.h"
#include "ui/design/disclosure.h"
#include "ui/design/elided_text.h"
#include "ui/design/layout.h"
#include "ui/design/picture.h"
#include "ui/design/segmented_picker.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include "qt_environment.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

#include <memory>
#include <set>
#include <vector>

namespace tarvo {
namespace {

QPoint centre(const QRect& box) { return box.center(); }

// Tags are the caller's own numbers and need not be consecutive; a tag that was not offered has an
// empty rectangle. Only a change made by the user is reported: neither setSelected(4) nor the
// second click on 7 reaches the callback.
TEST(SegmentedPicker, AClickOnAnotherSegmentChoosesItAndReportsItOnce) {
    std::vector<int> chosen;
    SegmentedPicker picker("Vista", [&](int tag) { chosen.push_back(tag); });
    picker.setChoices({{4, "HDR"}, {7, "Máscara"}, {9, "Aportes"}});
    picker.setSelected(4);
    picker.resize(picker.sizeHint());
    picker.show();
    EXPECT_TRUE(picker.segment(5).isEmpty());
    QTest::mouseClick(&picker, Qt::LeftButton, {}, centre(picker.segment(7)));
    QTest::mouseClick(&picker, Qt::LeftButton, {}, centre(picker.segment(7)));  // already chosen
    EXPECT_EQ(chosen, std::vector<int>{7});
    EXPECT_EQ(picker.selected(), 7);
    // The segments share the whole width, side by side.
    EXPECT_EQ(picker.segment(4).left(), 0);
    // QRect::right() is the last column inside the rectangle, so neighbours that touch without
    // overlapping differ by one, and the last segment ends at width - 1.
    EXPECT_EQ(picker.segment(7).left(), picker.segment(4).right() + 1);
    EXPECT_EQ(picker.segment(9).right(), picker.width() - 1);
}

TEST(SegmentedPicker, ABooleanPickerWritesItsLinkAndFollowsItOnRefresh) {
    bool detail = false;
    Ui ui;
    // The two titles become tags 0 and 1, for false and true. The picker reads the link again only
    // through ui.refresh(), so a value changed elsewhere needs a refresh before the picker shows
    // it.
    auto* picker = segmentedPicker(ui, "Encuadre", "Campo", "Detalle nativo",
                                   link([&] { return detail; }, [&](bool on) { detail = on; }), 235);
    std::unique_ptr<QWidget> owner(picker);
    ui.refresh();
    picker->show();
    EXPECT_EQ(picker->width(), 235);
    EXPECT_EQ(picker->selected(), 0);
    QTest::mouseClick(picker, Qt::LeftButton, {}, centre(picker->segment(1)));
    EXPECT_TRUE(detail);
    detail = false;  // changed elsewhere
    ui.refresh();
    EXPECT_EQ(picker->selected(), 0);
}

TEST(Disclosure, ItsHeaderFoldsAndUnfoldsTheContent) {
    auto* content = new QWidget;
    Disclosure disclosure("Ver tomas descartadas", content);
    // isVisible() is also false while an ancestor is hidden, so the disclosure must be on screen
    // before the checks below can tell folded from unfolded.
    disclosure.show();
    EXPECT_FALSE(content->isVisible());
    QTest::mouseClick(disclosure.header(), Qt::LeftButton);
    EXPECT_TRUE(disclosure.expanded());
    EXPECT_TRUE(content->isVisible());
    disclosure.setExpanded(false);
    EXPECT_FALSE(disclosure.header()->isChecked());
    EXPECT_FALSE(content->isVisible());
}

TEST(ElidedText, CutsTheMiddleAndKeepsBothEnds) {
    ElidedText text({.font = QFont(), .colour = Qt::white});
    text.setText("M42_muy_largo_nombre_de_archivo_300s.fits");
    EXPECT_EQ(text.accessibleName(), text.text());
    EXPECT_LT(text.minimumSizeHint().width(), text.sizeHint().width());
    // Half the natural width forces a cut. The accessible name still holds the whole text, so a
    // screen reader is not given the shortened one.
    text.resize(text.sizeHint().width() / 2, text.sizeHint().height());
    QImage shown(text.size(), QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::black);
    text.render(&shown);
    // Ink at both ends of the line: the beginning and the extension stay.
    const auto inkIn = [&](int from, int to) {
        // White text on black: one pixel brighter than the middle grey is enough to prove that a
        // glyph reaches this strip.
        for (int x = from; x < to; ++x)
            for (int y = 0; y < shown.height(); ++y)
                if (qGray(shown.pixel(x, y)) > 128) return true;
        return false;
    };
    EXPECT_TRUE(inkIn(0, 8));
    EXPECT_TRUE(inkIn(shown.width() - 30, shown.width()));
}

TEST(WordElidedLabel, CutsOnlyTheWordsTooWideForIt) {
    WordElidedLabel message({.font = QFont(), .colour = Qt::white, .wraps = true, .selectable = true});
    const QString whole = QStringLiteral("Guardado en M42_muy_largo_nombre_de_archivo_300s.tiff.");
    message.setWholeText(whole);
    // Qt holds back the resize event of a hidden widget until it is shown. With the label already
    // visible, each resize below acts at once.
    message.show();
    const QFontMetrics metrics(message.font());
    const int nameWidth = metrics.horizontalAdvance(QStringLiteral("M42_muy_largo_nombre_de_archivo_300s.tiff."));

    // With room for its longest word the text is whole, and the room it asks for is that of the whole line.
    message.resize(nameWidth + 10, 100);
    EXPECT_EQ(message.text(), whole);
    EXPECT_TRUE(message.toolTip().isEmpty());
    // The hint is one pixel more than the whole line, up to 560. It must come from the whole text
    // even when the label shows a cut one, as is checked again below: a hint taken from the cut
    // text would let the label shrink and never grow back.
    EXPECT_EQ(message.sizeHint().width(), std::min(metrics.horizontalAdvance(whole) + 1, 560));

    // Narrower, the name is cut in its middle and every word fits; the tooltip keeps the whole text.
    message.resize(nameWidth / 2, 100);
    const QString shown = message.text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Guardado en M42_")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("tiff.")));
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    for (const auto& word : shown.split(QLatin1Char(' '))) EXPECT_LE(metrics.horizontalAdvance(word), nameWidth / 2);
    // The tooltip is rich text, so its markup has to be taken off before it can be compared with
    // the message.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(message.toolTip()).toPlainText(), whole);
    EXPECT_EQ(message.accessibleName(), whole);
    EXPECT_EQ(message.sizeHint().width(), std::min(metrics.horizontalAdvance(whole) + 1, 560));
    // Two lines at this width: the cut name takes up a line of its own, below the words before it.
    EXPECT_EQ(message.heightForWidth(nameWidth / 2), 2 * metrics.lineSpacing());

    // Given room again, it is whole again.
    message.resize(nameWidth + 10, 100);
    EXPECT_EQ(message.text(), whole);
}

// Tab reaches every control of the design, and each shows that it has the focus.
TEST(Focus, EveryControlShowsWhereTheFocusIs) {
    // The style sheet belongs to the whole application, which the tests of this program share, so
    // it is cleared at the end of the test.
    SorvelTheme::apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    Ui ui;
    double level = 0.5;
    auto* picker = new SegmentedPicker(QStringLiteral("Encuadre"), [](int) {});
    picker->setChoices({{0, QStringLiteral("Campo")}, {1, QStringLiteral("Detalle")}});
    picker->setSelected(0);
    const std::vector<QWidget*> controls{
        borderedButton("Inicio", [] {}),
        menuButton("Proyecto"),
        new SorvelPrimaryButton("Exportar"),
        new SorvelToggle("Efectos visuales"),
        new SorvelLaunchButton("Apilado normal", "Calibra y apila tus lights.", QStringLiteral("square.stack"),
                               SorvelTheme::gold(), [] {}),
        picker,
        new DisclosureHeader("Registro"),
        ui.slider(Link<double>([&] { return level; }, [&](double v) { level = v; }), 0, 1),
    };
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Adding a control to the layout makes the window its parent, so the window deletes it. The
    // window is declared after ui and level and is destroyed first, while what the slider's link
    // refers to still exists.
    for (auto* control : controls) layout->addWidget(control);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    for (auto* control : controls) {
        SCOPED_TRACE(control->metaObject()->className());
        EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus);
        // Focus is first moved to the window, so the resting picture is taken without it. The
        // second picture has to differ: a control that takes the focus without drawing it fails
        // here.
        window.setFocus();
        QApplication::processEvents();
        const QImage resting = control->grab().toImage();
        control->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        EXPECT_TRUE(control->hasFocus());
        EXPECT_NE(control->grab().toImage(), resting);
    }
    // The arrow keys move the focused picker.
    picker->setFocus(Qt::TabFocusReason);
    QTest::keyClick(picker, Qt::Key_Right);
    EXPECT_EQ(picker->selected(), 1);
    // The selection stops at the last segment instead of wrapping round to the first.
    QTest::keyClick(picker, Qt::Key_Right);
    EXPECT_EQ(picker->selected(), 1);
    QTest::keyClick(picker, Qt::Key_Left);
    EXPECT_EQ(picker->selected(), 0);
    qobject_cast<QApplication*>(QCoreApplication::instance())->setStyleSheet(QString());
}

// A focused launch card opens with Return, before the window's default action.
TEST(LaunchButton, ReturnOpensTheFocusedCard) {
    QWidget window;
    int opened = 0;
    int defaults = 0;
    auto* card = new SorvelLaunchButton("Apilado normal", "Calibra y apila tus lights.", QStringLiteral("square.stack"),
                                        SorvelTheme::gold(), [&] { ++opened; });
    auto* next = new SorvelNextButton("Siguiente", [&] { ++defaults; });
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(card);
    layout->addWidget(next);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    card->setFocus(Qt::TabFocusReason);
    // Both buttons could answer Return. The focused card must take the key itself, so the default
    // action stays at zero; once the window has the focus, the same key reaches the default action
    // instead.
    QTest::keyClick(card, Qt::Key_Return);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(defaults, 0);
    QTest::keyClick(card, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(opened, 2);
    window.setFocus();
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(defaults, 1);
}

// A counter asks for the room of its widest figures: what stands after it
// keeps its place while the digits change.
TEST(Figures, WhatFollowsACounterKeepsItsPlaceAsItsDigitsChange) {
    auto* counter = label(QString(), {.font = SorvelType::callout(), .colour = SorvelTheme::muted(), .figures = true});
    auto* after = borderedButton("Campo", [] {});
    std::unique_ptr<QWidget> line(row(12, {counter, after, spacer()}));
    line->resize(600, 40);
    line->show();
    // A set keeps each position once, so a single entry at the end means that the button never
    // moved. The times mix narrow digits such as 1:11 with wide ones such as 4:48.
    std::set<int> places;
    for (const char* time : {"0:00", "0:01", "1:11", "4:48", "9:59", "7:07"}) {
        counter->setText(QStringLiteral("Tiempo transcurrido · ") + QLatin1String(time));
        // Changing the text only posts a request to lay the row out again. Unless it is delivered
        // here, x() would still be the old position and the test could not notice a shift.
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        places.insert(after->x());
    }
    EXPECT_EQ(places.size(), 1U);
    EXPECT_GE(counter->width(), figuresWidth(counter->text(), counter->font()));
}

TEST(MenuButton, DrawsTheThemedChevronInPlaceOfTheStylesIndicator) {
    std::unique_ptr<QPushButton> button(menuButton("Proyecto"));
    EXPECT_TRUE(button->styleSheet().contains("menu-indicator"));
    EXPECT_TRUE(button->styleSheet().contains("chevron"));
    EXPECT_EQ(button->text(), "Proyecto");
}

// Each pixel takes four bytes, so these eight make a red and a blue one. Once the local pointer is
// reset, only the picture holds the bytes; replacing the picture must release them, which the weak
// pointer reveals.
TEST(Picture, WrapsRowsOfPixelsWithoutCopyingAndKeepsTheirOwnerAlive) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 255});
    std::weak_ptr<std::vector<uint8_t>> watched = bytes;
    QImage picture = rgbxPicture(bytes, *bytes, 2, 1);
    bytes.reset();
    ASSERT_FALSE(watched.expired());
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(255, 0, 0));
    EXPECT_EQ(picture.pixelColor(1, 0), QColor(0, 0, 255));
    picture = QImage();
    EXPECT_TRUE(watched.expired());

    // Bytes that do not make the picture they claim make none.
    const auto few = std::make_shared<std::vector<uint8_t>>(7);
    // Two pixels need eight bytes and there are seven.
    EXPECT_TRUE(rgbxPicture(few, *few, 2, 1).isNull());
    EXPECT_TRUE(rgbxPicture(few, *few, 0, 1).isNull());
    // A huge width times no height needs zero bytes, so a check of the byte count alone would let
    // it through. The width does not fit in an int either, which is what QImage takes.
    EXPECT_TRUE(rgbxPicture(few, *few, int64_t{1} << 40, 0).isNull());
}

TEST(Picture, FitsWholeCentredAndKeepingItsShape) {
    // The smaller of the two scales is used and the rest is split evenly. Here it is 0.5, giving
    // 100 by 50 with 25 above. In the next case the scales are 20 and 5, so the picture becomes 50
    // by 100 and starts at 10 + 150 / 2 = 85.
    EXPECT_EQ(fittedRect({200, 100}, {0, 0, 100, 100}), QRectF(0, 25, 100, 50));
    EXPECT_EQ(fittedRect({10, 20}, {10, 0, 200, 100}), QRectF(85, 0, 50, 100));  // enlarged
    EXPECT_TRUE(fittedRect({0, 20}, {0, 0, 100, 100}).isEmpty());
    EXPECT_TRUE(fittedRect({10, 20}, {}).isEmpty());
}

}  // namespace
}  // namespace tarvo
