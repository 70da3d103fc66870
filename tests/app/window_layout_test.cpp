// Every page of both workflows laid out at the window's two design sizes,
// 1120 × 865 and the smallest, 920 × 680: nothing is cut by its parent, no two
// widgets of one layout overlap, and the stated minimum sizes hold. With
// TARVO_LAYOUT_PICTURES naming a folder, each state is also saved there as a
// picture (tools/screenshots does so).

#include "app/application.h"
#include "app/workflow_picker.h"
#include "app/workflow_window.h"
#include "ui/design/chapter.h"
#include "ui/design/motion_scope.h"
#include "ui/design/scroll.h"
#include "ui/hdr/hdr_view.h"
#include "ui/hdr/hdr_widgets.h"
#include "ui/hdr/suggested_preview_sheet.h"
#include "ui/stacking/light_review.h"
#include "ui/stacking/run_log_view.h"
#include "ui/stacking/stack_image_view.h"
#include "ui/stacking/stacking_view.h"

#include "../hdr/hdr_fixtures.h"
#include "../ui/stacking/review_fixture.h"
#include "support/files.h"
#include "support/model_doubles.h"
#include "ui/design/qt_environment.h"

#include "program_window.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// `walk` takes the sizes in this order, so it leaves the window at 920 × 680 and every state after
// the first is reached from that size.
constexpr QSize designSizes[] = {QSize(1120, 865), QSize(920, 680)};

// Handling a layout request can post another, for instance to a parent whose size hint changed, so
// one pass may not be enough. Six rounds bound the wait while letting nested layouts come to rest;
// deletions go last in each round, so that the next one lays out without the removed widgets.
void settle() {
    for (int round = 0; round < 6; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Whether `layout`, or a layout nested in it, places `widget`; and whether
// that layout stacks its widgets over one another.
const QLayout* placing(const QLayout* layout, const QWidget* widget) {
    // The layout returned is the innermost one that holds the widget directly: for a button in a
    // row nested in a column it is the row. Spacers have neither widget nor layout and are passed
    // over.
    for (int i = 0; i < layout->count(); ++i) {
        auto* item = layout->itemAt(i);
        if (item->widget() == widget) return layout;
        if (auto* inner = item->layout())
            if (const auto* found = placing(inner, widget)) return found;
    }
    // Null also means that the widget is a child placed by hand, which `collectFaults` then
    // exempts from the size hints and the overlap check.
    return nullptr;
}

// Builds a name to find the widget by in a failure message, such as QLabel#message "Text". The
// class name comes from the meta-object, so a class without Q_OBJECT shows as its nearest base
// that has it.
QString nameOf(const QWidget* widget) {
    QString name = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty()) name += QLatin1Char('#') + widget->objectName();
    if (const auto* pressable = qobject_cast<const QAbstractButton*>(widget); pressable && !pressable->text().isEmpty())
        name += QStringLiteral(" \"%1\"").arg(pressable->text());
    // Labels can hold whole paragraphs; 40 characters are enough to recognise one.
    if (const auto* text = qobject_cast<const QLabel*>(widget); text && !text->text().isEmpty())
        name += QStringLiteral(" \"%1\"").arg(text->text().left(40));
    return name;
}

// Stops the descent in both `visibleLeaves` and `collectFaults`. The content of a QScrollArea is
// still checked, because `collectFaults` enters it separately through widget().
bool isCompound(const QWidget* widget) {
    // Their insides are Qt's own, and a scroll area's content may be larger than its view.
    return qobject_cast<const QAbstractScrollArea*>(widget) || qobject_cast<const QComboBox*>(widget);
}

// Reads like "170,10 40×20 of 200×100": the area reaches x = 210 in a parent 200 wide, so it is
// cut by 10 on the right.
QString placeOf(const QRect& area, const QSize& within) {
    return QStringLiteral("%1,%2 %3×%4 of %5×%6")
        .arg(area.x())
        .arg(area.y())
        .arg(area.width())
        .arg(area.height())
        .arg(within.width())
        .arg(within.height());
}

// The widgets inside `content` that a user reads or uses: those with no
// visible widget of their own inside, and compound ones taken whole.
void visibleLeaves(const QWidget* content, std::vector<const QWidget*>& leaves) {
    // Stays false when all children are hidden, empty or windows of their own; `content` then
    // counts as a leaf itself.
    bool inner = false;
    if (!isCompound(content))
        for (auto* child : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // isVisibleTo() asks whether the child would show if `content` did, so the answer does
            // not depend on the state of the widgets further up.
            if (child->isWindow() || !child->isVisibleTo(content) || child->size().isEmpty()) continue;
            inner = true;
            visibleLeaves(child, leaves);
        }
    if (!inner) leaves.push_back(content);
}

// Whether the content of `scroll` is larger than its view.
bool scrolls(const QScrollArea* scroll) {
    // One pixel too many in either direction counts: content 681 high in a viewport of 680
    // scrolls. An area without content does not.
    const auto* content = scroll->widget();
    return content && content->isVisibleTo(scroll) &&
           (content->height() > scroll->viewport()->height() || content->width() > scroll->viewport()->width());
}

// A page framed to the room it has shows all it holds: nothing of it may lie
// beyond the visible part of its view. (Lists and notes that scroll by design
// are other kinds of scroll area.)
void collectHidden(const QScrollArea* scroll, std::vector<std::string>& faults) {
    // Applies to FittingScroll alone; any other scroll area may hold content out of sight and
    // returns here without a fault.
    const auto* content = scroll->widget();
    if (!content || !content->isVisibleTo(scroll) || !dynamic_cast<const FittingScroll*>(scroll)) return;
    const QWidget* view = scroll->viewport();
    std::vector<const QWidget*> leaves;
    // Starts from the children, not from `content`, so a page with nothing visible in it is not
    // taken for a leaf. Leaves are measured rather than containers, since a container's empty
    // margin may pass the edge without hiding anything.
    for (auto* child : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!child->isWindow() && child->isVisibleTo(content) && !child->size().isEmpty()) visibleLeaves(child, leaves);
    for (const auto* leaf : leaves) {
        // The content is a child of the viewport and is moved when it scrolls, so the mapped
        // position already includes the current scroll offset.
        const QRect shown(leaf->mapTo(view, QPoint(0, 0)), leaf->size());
        if (!view->rect().contains(shown))
            faults.push_back("out of sight in its scroll area: " +
                             (nameOf(leaf) + QStringLiteral(" in ") + nameOf(scroll)).toStdString() + " at " +
                             placeOf(shown, view->size()).toStdString());
    }
}

// What is wrong with the layout of `parent`'s visible children, recursively.
// `scrolled`: whether `parent` lies in a scroll area whose content scrolls.
void collectFaults(const QWidget* parent, std::vector<std::string>& faults, bool scrolled = false) {
    // Children of `parent` that a layout places side by side, gathered in the loop and compared
    // pair by pair after it. Nested layouts of the same parent share this list, so a widget in one
    // row is also compared with those in the next.
    std::vector<const QWidget*> laidOut;
    for (auto* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Sheets and popovers are children in the object tree but have a geometry of their own on
        // the screen; `walk` checks them as separate roots.
        if (child->isWindow() || !child->isVisibleTo(parent)) continue;
        // A lambda, so that the text is put together for faults and not for every widget.
        const auto where = [&] { return (nameOf(child) + QStringLiteral(" in ") + nameOf(parent)).toStdString(); };
        if (!child->size().isEmpty() && !parent->rect().contains(child->geometry()))
            faults.push_back("cut by its parent: " + where() + " at " +
                             placeOf(child->geometry(), parent->size()).toStdString());
        // A container of other widgets takes no focus it could not show.
        if (qobject_cast<const QScrollArea*>(child) && (child->focusPolicy() & Qt::TabFocus))
            faults.push_back("takes the focus without showing it: " + where());
        // What a layout never gives less of: the explicit minimum, else the
        // minimum the widget asks for unless its policy lets it be ignored.
        const QLayout* layout = parent->layout() ? placing(parent->layout(), child) : nullptr;
        // Each axis is settled on its own, with 0 read as "no explicit minimum". An explicit 0×210
        // with a hint of 300×100 gives 300×210. Outside a layout the explicit minimum alone
        // counts.
        QSize least = child->minimumSize();
        if (layout) {
            const QSize asked = child->minimumSizeHint();
            const auto policy = child->sizePolicy();
            // A widget without a minimum hint reports -1, which no width falls below, so it sets
            // no bound.
            if (least.width() == 0 && policy.horizontalPolicy() != QSizePolicy::Ignored) least.setWidth(asked.width());
            if (least.height() == 0 && policy.verticalPolicy() != QSizePolicy::Ignored) {
                // What wraps needs the height of its lines at the width it has.
                const int wrapped = child->hasHeightForWidth() ? child->heightForWidth(child->width()) : -1;
                // The smaller of the two is asked for. A label whose hint is 64 high but which
                // needs 32 at its present width passes at 32; where the lines need 80 and the hint
                // says 48, 48 is enough. A negative heightForWidth() leaves the hint alone to
                // decide.
                least.setHeight(wrapped >= 0 ? std::min(wrapped, asked.height()) : asked.height());
            }
        }
        if (child->width() < least.width() || child->height() < least.height())
            faults.push_back("below its minimum size: " + where() +
                             QStringLiteral(" is %1×%2, at least %3×%4")
                                 .arg(child->width())
                                 .arg(child->height())
                                 .arg(least.width())
                                 .arg(least.height())
                                 .toStdString());
        // The pages of a QStackedLayout share one rectangle on purpose and would be reported as
        // overlapping.
        if (layout && !qobject_cast<const QStackedLayout*>(layout)) laidOut.push_back(child);
        if (const auto* scroll = qobject_cast<const QScrollArea*>(child)) {
            collectHidden(scroll, faults);
            // One scroll bar beside another is one too many.
            if (scrolled && scrolls(scroll)) faults.push_back("scrolls inside a page that scrolls: " + where());
            // The content is checked as a parent in its own right. `scrolled` stays true for
            // everything below once one area around it scrolls, however many widgets lie between.
            if (scroll->widget()) collectFaults(scroll->widget(), faults, scrolled || scrolls(scroll));
        }
        // A scroll area is compound and so is not entered a second time here, which would report
        // its faults twice.
        if (!isCompound(child)) collectFaults(child, faults, scrolled);
    }
    // Each pair is compared once: three widgets give 0-1, 0-2 and 1-2. Rectangles that merely
    // touch share no pixel and do not intersect, so a layout with zero spacing passes.
    for (size_t a = 0; a < laidOut.size(); ++a)
        for (size_t b = a + 1; b < laidOut.size(); ++b)
            if (laidOut[a]->geometry().intersects(laidOut[b]->geometry()))
                faults.push_back("overlapping: " + nameOf(laidOut[a]).toStdString() + " and " +
                                 nameOf(laidOut[b]).toStdString() + " in " + nameOf(parent).toStdString());
}

// The root is judged through its children: its own size and place are not checked here, which is
// why `walk` tests separately that a sheet or popover lies inside the window.
std::vector<std::string> layoutFaults(const QWidget* root) {
    std::vector<std::string> faults;
    collectFaults(root, faults);
    return faults;
}

// One state of the window, reached from the one before it, and what it must
// hold beyond the general rules.
using Window = test::ProgramWindow;

// Filled in by position, so a state that names other windows but has no extra rule passes an empty
// function for `holds`. `name` also goes into the file name of the picture and must differ between
// states, or one picture would replace another.
struct State {
    const char* name;
    // Runs once per state, not once per size, and may rely on all that earlier states did: pages
    // opened, files chosen, groups unfolded. Moving or removing a state changes where the
    // following ones start.
    std::function<void(Window&)> reach;
    std::function<void(Window&)> holds = [](Window&) {};
    // The windows of the state other than the main one (a sheet, a popover).
    std::function<std::vector<QWidget*>(Window&)> others = [](Window&) { return std::vector<QWidget*>{}; };
};

// Lays each state out at both sizes and checks it; saves its pictures when asked.
void walk(Window& w, const std::vector<State>& states) {
    const char* pictures = std::getenv("TARVO_LAYOUT_PICTURES");
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        state.reach(w);
        // An ASSERT inside `reach` leaves that function but not this one. Without this check the
        // following states would run from a page that was never reached. Fatal failures from an
        // earlier `holds` also end the walk here.
        if (::testing::Test::HasFatalFailure()) return;
        for (const auto size : designSizes) {
            SCOPED_TRACE(QStringLiteral("%1×%2").arg(size.width()).arg(size.height()).toStdString());
            // The same state is laid out again for each size, so whatever `reach` set up has to
            // survive a resize.
            w.window->resizeContent(size);
            settle();
            // ADD_FAILURE does not end the test, so one run lists the faults of both sizes and of
            // the later states too.
            for (const auto& fault : layoutFaults(w.window)) ADD_FAILURE() << fault;
            // Asked again after every resize, because a sheet or popover may have moved with the
            // window.
            const auto others = state.others(w);
            for (auto* other : others) {
                for (const auto& fault : layoutFaults(other)) ADD_FAILURE() << fault;
                // A sheet or a popover lies inside the window it belongs to.
                const QRect inWindow(w.window->mapFromGlobal(other->mapToGlobal(QPoint(0, 0))), other->size());
                EXPECT_TRUE(w.window->rect().contains(inWindow))
                    << nameOf(other).toStdString() << " at " << placeOf(inWindow, w.window->size()).toStdString();
            }
            // Comes after the general checks and at both sizes, so a minimum stated in `holds` has
            // to be met at 920 × 680 as well.
            state.holds(w);
            if (pictures && *pictures) {
                const auto file = QStringLiteral("%1/%2-%3x%4.png")
                                      .arg(QString::fromLocal8Bit(pictures), QLatin1String(state.name))
                                      .arg(size.width())
                                      .arg(size.height());
                // grab() renders the window and its child widgets but no separate windows; those
                // are painted on top at the place they have over it. The file is named like
                // hdr-adjust-1120x865.png.
                QPixmap picture = w.window->grab();
                for (auto* other : others) {
                    QPainter painter(&picture);
                    painter.drawPixmap(w.window->mapFromGlobal(other->mapToGlobal(QPoint(0, 0))), other->grab());
                }
                picture.save(file);
            }
        }
    }
}

// For states in which the stacking page is shown: the pointer is dereferenced without a check.
StackingView& stackingView(Window& w) { return *w.shown<StackingView>(); }

// Follows a user through the stacking pages in one window, from choosing lights to the result. The
// folders are declared before the window and so outlive it.
TEST(WindowLayout, EveryStackingPageIsWholeAtBothSizes) {
    const test::LightFolder lights(6);
    const test::TemporaryFolder output;
    Window opened;
    // Shared by the review state with and without the log, so unfolding the log may not take the
    // table below 210 or change the image from 345 × 170.
    const auto review = [](Window& w) {
        auto* table = w.shown<LightTableView>();
        ASSERT_NE(table, nullptr);
        EXPECT_GE(table->height(), 210);
        auto* image = w.shown<StackImageView>();
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->size(), QSize(345, 170));
    };
    // The last run's log, unfolded, keeps its height of 115 at the least.
    const auto logShown = [](Window& w) {
        auto* log = w.shown<RunLogView>();
        ASSERT_NE(log, nullptr);
        EXPECT_GE(log->height(), 115);
    };
    walk(opened, {
                     {"stacking-lights",
                      [&](Window& w) {
                          w.click("Apilado normal");
                          // The answer is queued before the click, since the click is what opens
                          // the dialog that uses it up.
                          w.dialogs->openAnswers.push_back({lights.folder.path()});
                          w.click("Añadir carpetas…");
                          ASSERT_TRUE(w.waitUntil([&] { return !stackingView(w).session().readingHeaders(); }));
                      }},
                     {"stacking-calibration", [](Window& w) { w.click("Siguiente · Calibración"); }},
                     {"stacking-review",
                      [](Window& w) {
                          w.click("Siguiente · Analizar lights");
                          auto& session = stackingView(w).session();
                          // Both parts are needed: measurements may be present while the analysis
                          // is still at work.
                          ASSERT_TRUE(w.waitUntil([&] { return session.measurements() && !session.analysing(); }));
                      },
                      review},
                     {"stacking-review-log",
                      [&](Window& w) {
                          auto& session = stackingView(w).session();
                          w.dialogs->openAnswers.push_back({output.path()});
                          w.click("Siguiente · Elegir salida y apilar…");
                          // Starting a run and leaving it gives the review page a previous log to
                          // show. The next line requires the session to be back at review,
                          // whichever way the run ended.
                          w.cancelRunOrGoBack();
                          ASSERT_EQ(session.stage(), StackStage::review);
                          // Pressed when the log is still folded; the assertion after it holds
                          // both for a log that was already open and for one just unfolded.
                          if (!session.showPreviousLog()) w.click("Registro del último apilado");
                          ASSERT_TRUE(session.showPreviousLog());
                      },
                      [&](Window& w) {
                          review(w);
                          logShown(w);
                      }},
                     {"stacking-result-log",
                      [](Window& w) {
                          auto& session = stackingView(w).session();
                          w.click("Siguiente · Apilar");
                          // A run that fails also stops running, so the wait ends either way and
                          // the next line reports the error text.
                          ASSERT_TRUE(w.waitUntil([&] { return !session.running(); }));
                          ASSERT_TRUE(session.batch()) << session.error().value_or("");
                          settle();
                          if (!session.showPreviousLog()) w.click("Registro del último apilado");
                          ASSERT_TRUE(session.showPreviousLog());
                      },
                      [&](Window& w) {
                          auto* master = w.shown<StackImageView>();
                          ASSERT_NE(master, nullptr);
                          EXPECT_GE(master->height(), 280);
                          logShown(w);
                      }},
                 });
}

// Whether `widget` lies whole within the visible part of the scroll area around it.
bool inSight(const QWidget* widget) {
    // Looks for the nearest scroll area that is not a FittingScroll, whose own content
    // `collectHidden` covers, and does not look further up. A button at y = 280 and 30 high in a
    // viewport of 300 reaches 310 and is not in sight.
    for (const auto* up = widget->parentWidget(); up; up = up->parentWidget())
        if (const auto* scroll = qobject_cast<const QScrollArea*>(up);
            scroll && !dynamic_cast<const FittingScroll*>(up)) {
            const QRect shown(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
            return scroll->viewport()->rect().contains(shown);
        }
    // No such scroll area around the widget counts as not in sight, so the check fails if the page
    // stops using one.
    return false;
}

// After an import that leaves many notices, with the last run's log unfolded,
// the calibration page still shows a group's dark and the shared bias and flat.
TEST(WindowLayout, TheCalibrationPageKeepsItsSettingsInSightBesideNoticesAndLog) {
    const test::LightFolder lights(3);
    const test::TemporaryFolder calibration;
    const auto& o = lights.sky.options();
    // Writes a one-channel frame filled with a single level, at the same width and height as the
    // simulated lights.
    const auto write = [&](const std::string& name, float level,
                           const std::vector<std::pair<std::string, std::string>>& cards) {
        test::writeFloatFITS(
            calibration / name,
            test::planarImage(o.width, o.height, 1, std::vector<float>(size_t(o.width * o.height), level), cards));
    };
    // The inner quotes are part of the value: a FITS header writes strings between single quotes.
    write("bias-1.fits", 100, {{"IMAGETYP", "'Bias'"}});
    write("bias-2.fits", 101, {{"IMAGETYP", "'Bias'"}});
    // Without an IMAGETYP card these frames cannot be sorted by kind. The count of 20 returns in
    // the notice expected below, so the two have to change together.
    for (int k = 1; k <= 20; ++k) write("frame-" + std::to_string(k) + ".fits", 1, {});  // told in one notice
    Window opened;
    walk(opened, {{"stacking-calibration-notices-log",
                   [&](Window& w) {
                       w.click("Apilado normal");
                       w.dialogs->openAnswers.push_back({lights.folder.path()});
                       w.click("Añadir carpetas…");
                       auto& session = stackingView(w).session();
                       ASSERT_TRUE(w.waitUntil([&] { return !session.readingHeaders(); }));
                       w.click("Siguiente · Calibración");
                       w.dialogs->openAnswers.push_back({calibration.path()});
                       w.click("Importar calibración…");
                       ASSERT_TRUE(w.waitUntil([&] { return !session.readingHeaders(); }));
                       // The notices of the import arrive through error(), so a value here is the
                       // expected outcome and not a failed import.
                       ASSERT_TRUE(session.error());
                       EXPECT_NE(session.error()->find("20 archivos no declaran IMAGETYP"), std::string::npos)
                           << *session.error();
                       if (!session.showPreviousLog()) w.click("Registro del último apilado");
                       ASSERT_TRUE(session.showPreviousLog());
                   },
                   [](Window& w) {
                       EXPECT_NE(w.shown<RunLogView>(), nullptr);
                       // Gives the visible button at `index`, in findChildren() order, among those
                       // with this text, or null if there are fewer. '&' marks a keyboard shortcut
                       // in the text and is taken out before comparing; text() returns a copy, so
                       // the button keeps its own.
                       const auto slotButton = [&](int index) -> QWidget* {
                           std::vector<QWidget*> found;
                           for (auto* button : w.window->findChildren<QAbstractButton*>())
                               if (button->isVisibleTo(w.window) && button->text().remove('&') == test::tr("Máster…"))
                                   found.push_back(button);
                           return index < int(found.size()) ? found[size_t(index)] : nullptr;
                       };
                       QLabel* shared = nullptr;
                       for (auto* label : w.window->findChildren<QLabel*>())
                           if (label->isVisibleTo(w.window) && label->text() == test::tr("Bias y flat compartidos"))
                               shared = label;
                       ASSERT_NE(shared, nullptr);
                       EXPECT_TRUE(inSight(shared));
                       for (int index : {0, 1, 2}) {  // the shared bias and flat, the group's dark
                           auto* button = slotButton(index);
                           ASSERT_NE(button, nullptr) << index;
                           EXPECT_TRUE(inSight(button)) << index;
                       }
                   }}});
}

// As `stackingView`, for states in which the HDR page is shown.
HDRView& hdrView(Window& w) { return *w.shown<HDRView>(); }

// Goes from two simulated masters to the export page in one window. Groups opened along the way
// are not folded again, so the adjust states grow fuller one by one.
TEST(WindowLayout, EveryHDRPageIsWholeAtBothSizes) {
    const test::TemporaryFolder masters;
    const test::SimulatedSky sky(test::hdrSky(768, 512));
    test::writeMaster(masters / "M42_300s.fits", test::longExposure(sky).image);
    test::writeMaster(masters / "M42_30s.fits", test::shortExposure(sky).image);
    Window opened;
    // Waits until the model is idle and its picture is precise, then lets the layout rest. Each
    // step that changes the picture calls it, so that sizes are not taken in the middle of an
    // update.
    const auto adjusted = [](Window& w) {
        auto& model = hdrView(w).model();
        ASSERT_TRUE(w.waitUntil([&] { return !model.busy() && model.displayed() && model.displayed()->precise; }));
        settle();
    };
    // The two previews share what the controls leave, and that is room to see by.
    const auto previewsSeen = [](Window& w) {
        for (const auto* name : {"leftPreview", "rightPreview"}) {
            auto* preview = hdrView(w).findChild<PreviewCanvas*>(QLatin1String(name));
            ASSERT_NE(preview, nullptr) << name;
            EXPECT_TRUE(preview->isVisible()) << name;
            EXPECT_GE(preview->height(), 150) << name;
        }
    };
    // Where the fusion group's heading and the two previews stand in the window.
    const auto fusionPlaces = [](Window& w) {
        // Gives the rectangles in window coordinates, in the order heading, left, right, so two
        // calls can be compared as a whole although the widgets have different parents.
        std::vector<QRect> places;
        const auto* heading = w.button(test::tr("Fusión lineal · FITS y TIFF"));
        const auto* left = hdrView(w).findChild<PreviewCanvas*>(QStringLiteral("leftPreview"));
        const auto* right = hdrView(w).findChild<PreviewCanvas*>(QStringLiteral("rightPreview"));
        for (const QWidget* widget : {static_cast<const QWidget*>(heading), static_cast<const QWidget*>(left),
                                      static_cast<const QWidget*>(right)})
            places.emplace_back(widget->mapTo(w.window, QPoint(0, 0)), widget->size());
        return places;
    };
    walk(opened, {
                     {"hdr-masters-chosen",
                      [&](Window& w) {
                          w.click("Noctilume");
                          w.click("Másteres ya apilados");
                          auto& model = hdrView(w).model();
                          model.setFile(masters / "M42_300s.fits", false);
                          model.setFile(masters / "M42_30s.fits", true);
                          settle();
                      }},
                     {"hdr-adjust",
                      [&](Window& w) {
                          auto& model = hdrView(w).model();
                          w.click("Siguiente · Alinear y fusionar");
                          ASSERT_TRUE(w.waitUntil([&] { return model.session() && !model.busy(); }));
                          adjusted(w);
                      },
                      previewsSeen},
                     {"hdr-adjust-fusion",
                      [&](Window& w) {
                          // Unfolding the group moves neither what the pointer is on nor the previews.
                          const auto folded = fusionPlaces(w);
                          w.click("Fusión lineal · FITS y TIFF");
                          adjusted(w);
                          // Compares whole rectangles, so a preview that keeps its corner but
                          // loses height fails as well.
                          EXPECT_EQ(fusionPlaces(w), folded);
                      },
                      previewsSeen},
                     {"hdr-adjust-halos",
                      [&](Window& w) {
                          w.click("Revisar halos");
                          adjusted(w);
                      },
                      previewsSeen},
                     {"hdr-adjust-halos-tiff",
                      [&](Window& w) {
                          // The look with the most tone controls.
                          hdrView(w).model().setPreviewLook(HDRPreviewLook::tiff);
                          adjusted(w);
                      },
                      previewsSeen},
                     {"hdr-advice", [](Window& w) { w.click("Consejo"); }, [](Window&) {},
                      [](Window& w) {
                          std::vector<QWidget*> popovers;
                          // A popover is a child of the window in the object tree and at the same
                          // time a window of type Qt::Popup. Testing that type leaves out sheets
                          // and other dialogs.
                          for (auto* widget : w.window->findChildren<QWidget*>())
                              if (widget->isWindow() && widget->isVisible() && widget->windowType() == Qt::Popup)
                                  popovers.push_back(widget);
                          EXPECT_EQ(popovers.size(), 1U);
                          for (auto* popover : popovers) {
                              // The whole note, 275 wide, with 16 of room on each side.
                              auto* note = popover->findChild<QLabel*>();
                              EXPECT_EQ(note->width(), 275);
                              // At least the height its wrapped lines need at 275, so the last
                              // line of the note is not cut.
                              EXPECT_GE(note->height(), note->heightForWidth(275));
                              EXPECT_EQ(note->x(), 16);
                              // 275 + 2 × 16 = 307. With x = 16 on the left, this proves that the
                              // same room is left on the right.
                              EXPECT_EQ(popover->width(), 275 + 2 * 16);
                          }
                          return popovers;
                      }},
                     {"hdr-suggested",
                      [&](Window& w) {
                          // The advice popover is still open from the state before, and Escape
                          // goes to it. Left open, it would stay in front of the next page.
                          QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
                          w.click("Vista HDR sugerida");
                          ASSERT_TRUE(w.waitUntil(
                              [&] { return hdrView(w).model().suggestedPreview() && !hdrView(w).model().busy(); }));
                          settle();
                      },
                      [](Window&) {}, [](Window& w) { return std::vector<QWidget*>{hdrView(w).suggestedSheet()}; }},
                     {"hdr-suggested-saved",
                      [&](Window& w) {
                          // Where nothing shows the file, the sheet says where it went.
                          w.dialogs->revealWorks = false;
                          w.dialogs->saveAnswers.push_back(masters / "M42_sugerida.tiff");
                          auto* sheet = hdrView(w).suggestedSheet();
                          w.click("Guardar TIFF…");
                          auto& model = hdrView(w).model();
                          // Waits for the message as well as for the end of the work, since the
                          // message is what this state checks.
                          ASSERT_TRUE(w.waitUntil([&] { return !model.busy() && model.message(); }));
                          settle();
                          auto* message = sheet->findChild<QLabel*>(QStringLiteral("message"));
                          ASSERT_NE(message, nullptr);
                          EXPECT_TRUE(message->isVisible());
                          EXPECT_TRUE(message->text().contains(QStringLiteral("M42_sugerida.tiff")));
                      },
                      [](Window&) {}, [](Window& w) { return std::vector<QWidget*>{hdrView(w).suggestedSheet()}; }},
                     {"hdr-export",
                      [&](Window& w) {
                          // Closes the sheet left open by the two states before, so that the click
                          // on the next line but one reaches the page beneath.
                          hdrView(w).suggestedSheet()->reject();
                          settle();
                          w.click("Siguiente · Exportar");
                      }},
                 });
}

}  // namespace
}  // namespace tarvo
