#pragma once

// A stacking screen in a window of its own, over real files, with scripted
// dialogs and a scheduler whose jobs run when the test says so.

#include "platform/localized_text.h"
#include "platform/numbers.h"
#include "support/files.h"
#include "support/model_doubles.h"
#include "support/simulated_sky.h"
#include "ui/design/deck.h"
#include "ui/design/elided_text.h"
#include "ui/design/motion_scope.h"
#include "ui/design/qt_environment.h"
#include "ui/stacking/stacking_controls.h"
#include "ui/stacking/stacking_view.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextDocumentFragment>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::test {

namespace fs = std::filesystem;

inline QString tr(const char* key) { return QString::fromStdString(localizedKey(key)); }

// A tooltip as the user reads it.
inline QString plainToolTip(const QWidget* widget) {
    return QTextDocumentFragment::fromHtml(widget->toolTip()).toPlainText();
}

// Simulated lights and calibration masters written as real FITS files.
struct SkyFiles {
    TemporaryFolder folder;
    SimulatedSky sky{SkyOptions{.width = 240, .height = 180, .starCount = 50, .noise = 8}};

    fs::path light(const std::string& name, int index, double seconds = 300,
                   const std::vector<std::pair<std::string, std::string>>& cards = {},
                   const std::string& night = "2024-03-05") const {
        auto image =
            sky.frame({.pose = {.dx = index * 1.5, .dy = -index * 0.5}, .noiseSeed = static_cast<uint64_t>(index + 1)})
                .image;
        set(image, "EXPTIME", shortestText(seconds));  // C notation whatever the locale
        set(image, "DATE-OBS", "'" + night + "T22:00:00'");
        for (const auto& [keyword, value] : cards) set(image, keyword, value);
        return write(name, image);
    }
    fs::path master(const std::string& name, const std::string& type, double seconds, float level = 2) const {
        const auto& o = sky.options();
        auto image = planarImage(o.width, o.height, 1, std::vector<float>(size_t(o.width * o.height), level),
                                 {{"IMAGETYP", "'" + type + "'"}, {"EXPTIME", shortestText(seconds)}});
        return write(name, image);
    }
    std::vector<fs::path> lights(const std::string& subfolder, int count, double seconds = 300) const {
        std::vector<fs::path> out;
        for (int k = 0; k < count; ++k)
            out.push_back(light(subfolder + "/light-" + std::to_string(k + 1) + ".fits", k, seconds));
        return out;
    }

private:
    static void set(FITS& image, const std::string& keyword, const std::string& value) {
        std::erase_if(image.cards, [&](const std::string& card) { return FITS::cardKeyword(card) == keyword; });
        image.cards.push_back(headerCard(keyword, value));
        image.keywords[keyword] = value.front() == '\'' ? value.substr(1, value.size() - 2) : value;
    }
    fs::path write(const std::string& name, const FITS& image) const {
        auto path = folder / name;
        fs::create_directories(path.parent_path());
        writeFloatFITS(path, image);
        return path;
    }
};

struct StackingScreen {
    ManualScheduler scheduler;
    ScriptedDialogs dialogs;
    MotionSettings motion;
    QWidget window;
    StackingView* view = nullptr;
    int closed = 0;
    std::vector<size_t> fused;  // the master counts of the batches handed on

    explicit StackingScreen(StackMode mode = StackMode::normal, QSize size = {1120, 865}) {
        motion.setSystemReducesMotion(true);
        new SorvelMotionScope(&window, motion);
        view = new StackingView({.mode = mode,
                                 .onClose = [this] { ++closed; },
                                 .onFuse = [this](const StackBatch& batch) { fused.push_back(batch.masters.size()); }},
                                scheduler, dialogs);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        window.resize(size);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        pump();
    }

    StackingSession& model() const { return view->session(); }

    // Delivers the model's notices and the events they cause.
    void pump() {
        scheduler.runMain();
        QApplication::processEvents();
        scheduler.runMain();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Runs every waiting background job, then delivers what it posted.
    void settle() {
        scheduler.settle();
        pump();
    }

    QWidget* page() const {
        const auto* deck = view->findChild<VerticalDeckBase*>();
        return deck ? deck->settledContent() : nullptr;
    }

    // The first widget of class W on the current page (W need not be a QObject class).
    template <class W>
    W* first() const {
        for (auto* widget : page()->findChildren<QWidget*>())
            if (auto* found = dynamic_cast<W*>(widget)) return found;
        return nullptr;
    }

    // The shown widget of type W on the current page whose text (or accessible
    // name) reads `text`; null when there is none.
    template <class W = QAbstractButton>
    W* find(const QString& text) const {
        for (auto* widget : page()->findChildren<W*>()) {
            if (!widget->isVisibleTo(&window)) continue;
            if (textOf(widget) == text || widget->accessibleName() == text) return widget;
        }
        return nullptr;
    }
    QAbstractButton* button(const char* key) const { return find<QAbstractButton>(tr(key)); }
    // Whether a shown label, or a line cut in the middle, reads `text` in full.
    bool showsText(const QString& text) const {
        return find<QLabel>(text) != nullptr || find<ElidedText>(text) != nullptr;
    }
    // The shown labels whose text contains `part`.
    QStringList labelsContaining(const QString& part) const {
        QStringList out;
        for (auto* label : page()->findChildren<QLabel*>())
            if (label->isVisibleTo(&window) && label->text().contains(part)) out << label->text();
        return out;
    }

    void click(QAbstractButton* target) {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isEnabled()) << target->text().toStdString();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        pump();
    }
    void click(const char* key) { click(button(key)); }
    // Return, to the window. The offscreen platform drops the window's
    // activation when the focused page leaves, so it is given back first.
    void pressReturn() {
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, Qt::Key_Return);
        pump();
    }

private:
    static QString textOf(QWidget* widget) {
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().remove(QLatin1Char('&'));
        if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
        if (auto* field = qobject_cast<QLineEdit*>(widget)) return field->text();
        if (auto* line = dynamic_cast<ElidedText*>(widget)) return line->text();
        return {};
    }
};

// A screen on its calibration page over three lights of 300 s.
struct CalibrationPage {
    test::SkyFiles files;
    StackingScreen screen;

    // Three lights of 300 s unless `lights` writes others into the folder "lights".
    explicit CalibrationPage(const std::function<void(SkyFiles&)>& lights = {}) {
        if (lights)
            lights(files);
        else
            files.lights("lights", 3);
        screen.dialogs.openAnswers.push_back({files.folder / "lights"});
        screen.click("Añadir carpetas…");
        screen.settle();
        screen.click("Siguiente · Calibración");
    }

    // The row of the slot titled `title` (the first one shown).
    QWidget* slot(const QString& title) const {
        for (auto* label : screen.page()->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(&screen.window) || label->text() != title) continue;
            auto* row = label->parentWidget();
            for (auto* button : row->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
                if (button->text() == tr("Máster…")) return row;
        }
        return nullptr;
    }
    QAbstractButton* slotButton(const QString& title, const char* key) const {
        auto* row = slot(title);
        if (!row) return nullptr;
        for (auto* button : row->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
            if (button->isVisibleTo(&screen.window) &&
                (button->text() == tr(key) || button->accessibleName() == tr(key)))
                return button;
        return nullptr;
    }
    // What the slot says is assigned, with its help text.
    std::pair<QString, QString> status(const QString& title) const {
        for (auto* widget : slot(title)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (auto* label = dynamic_cast<ElidedText*>(widget)) return {label->text(), plainToolTip(label)};
        return {};
    }
};

}  // namespace tarvo::test
