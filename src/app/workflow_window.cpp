/*
 * Builds a window around a workflow picker and sees that its background work has ended before the
 * screens are destroyed. Closing passes through closeEvent(), which may ask the user, then
 * stopWork() cancels and drains the scheduler. The destructor repeats that stop, for a window
 * destroyed without being closed, and deletes the screens while the scheduler and dialogs they
 * refer to still exist.
 */
#include "app/workflow_window.h"

#include "app/qt_dialogs.h"
#include "app/qt_scheduler.h"
#include "app/workflow_picker.h"
#include "platform/localized_text.h"
#include "ui/design/motion_scope.h"
#include "ui/stacking/stacking_view.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenuBar>

#include <algorithm>
#include <functional>

namespace tarvo {

namespace {

QString localized(const char* key) { return QString::fromStdString(localizedKey(key)); }

}  // namespace

WorkflowWindow::WorkflowWindow(const Commands& commands, std::unique_ptr<Dialogs> dialogs)
    : scheduler_(std::make_unique<QtScheduler>()),
      dialogs_(dialogs ? std::move(dialogs) : std::make_unique<QtDialogs>(this)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(localized("Tarvo Stacking HDR"));

    picker_ = new WorkflowPicker(*scheduler_, *dialogs_);
    new SorvelMotionScope(picker_);
    setCentralWidget(picker_);

    auto* menu = menuBar()->addMenu(localized("Archivo"));
    const auto add = [&](const char* title, const QKeySequence& keys, std::function<void()> run) {
        auto* action = menu->addAction(localized(title));
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
        return action;
    };
    add("Nueva ventana", QKeySequence::New, commands.newWindow);
    add("Ajustes…", QKeySequence(Qt::CTRL | Qt::Key_Comma), commands.settings);
    menu->addSeparator();
    // Goes through closeEvent(), so the menu asks about running work just as the window's frame
    // does.
    add("Cerrar ventana", QKeySequence::Close, [this] { close(); });
    add("Salir", QKeySequence::Quit, commands.quit);

    resizeContent(QSize(1120, 865));
}

WorkflowWindow::~WorkflowWindow() {
    // Must come before the delete: draining runs calls that tasks posted for the models, which
    // have to be there still.
    stopWork();
    // The screens and their models go before the scheduler they were given.
    delete takeCentralWidget();
}

// The menu's height is added on top: with a hint of 24, a content of 1120 by 865 gives a window of
// 1120 by 889.
void WorkflowWindow::resizeContent(QSize size) { resize(size.width(), size.height() + menuBar()->sizeHint().height()); }

bool WorkflowWindow::working() const {
    // The stacking screen runs alone or inside the HDR screen. It declares no
    // meta-object of its own, so Qt's casts cannot find it.
    const auto widgets = picker_->findChildren<QWidget*>();
    return std::any_of(widgets.begin(), widgets.end(), [](QWidget* widget) {
        const auto* screen = dynamic_cast<const StackingView*>(widget);
        return screen && screen->dismissalLocked();
    });
}

void WorkflowWindow::closeWithoutAsking() {
    // Stays off for good, so closeEvent() skips the question from here on.
    asksBeforeClosing_ = false;
    close();
}

void WorkflowWindow::closeEvent(QCloseEvent* event) {
    if (asksBeforeClosing_ && working() && !confirmClosing()) {
        event->ignore();
        return;
    }
    stopWork();
    event->accept();
}

bool WorkflowWindow::confirmClosing() {
    const auto answer = dialogs_->alert(
        {.title = localizedKey("Hay un trabajo en curso"),
         .message = localizedKey("Si cierras la ventana, se cancela y no queda nada a medio escribir."),
         .buttons = {{.id = "close", .label = localizedKey("Cancelar y cerrar")},
                     {.id = "keep", .label = localizedKey("Seguir trabajando"), .isDefault = true, .isCancel = true}}});
    // Any answer but "close" keeps the window open.
    return answer == "close";
}

void WorkflowWindow::stopWork() {
    // A cancelled run removes what it had begun to write; draining lets it
    // finish doing so and hands its last word to the model.
    scheduler_->cancelAll();
    // With no task running there may still be queued calls, so it drains all the same, just
    // without the wait cursor.
    if (scheduler_->runningTasks() == 0) {
        scheduler_->drain();
        return;
    }
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    scheduler_->drain();
    QGuiApplication::restoreOverrideCursor();
}

}  // namespace tarvo
