#include "app/workflow_window.h"

#include "app/workflow_picker.h"
#include "platform/localized_text.h"
#include "ui/design/motion_scope.h"

#include <QAction>
#include <QKeySequence>
#include <QMenuBar>

#include <functional>

namespace tarvo {

namespace {

QString localized(const char* key) { return QString::fromStdString(localizedKey(key)); }

}  // namespace

WorkflowWindow::WorkflowWindow(const Commands& commands) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(localized("Tarvo Stacking HDR"));

    picker_ = new WorkflowPicker;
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
    add("Cerrar ventana", QKeySequence::Close, [this] { close(); });
    add("Salir", QKeySequence::Quit, commands.quit);

    resizeContent(QSize(1120, 865));
}

void WorkflowWindow::resizeContent(QSize size) { resize(size.width(), size.height() + menuBar()->sizeHint().height()); }

}  // namespace tarvo
