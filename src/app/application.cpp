#include "app/application.h"

#include "app/workflow_window.h"
#include "platform/localized_text.h"
#include "ui/design/desktop.h"
#include "ui/design/motion_scope.h"
#include "ui/design/motion_settings.h"
#include "ui/design/theme.h"

#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QPixmap>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTranslator>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string_view>

namespace tarvo {

#ifndef TARVO_VERSION
#define TARVO_VERSION ""
#endif

namespace {

// The names of the panels' kinds of file that Qt's Spanish catalogue lacks:
// it has them under an older context than the one the panels ask in.
class PanelTerms : public QTranslator {
public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }

    QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                      int /*n*/) const override {
        if (std::string_view(context) != "QAbstractFileIconProvider") return {};
        static const std::map<std::string_view, QString> terms{{"Folder", QStringLiteral("Carpeta")},
                                                               {"Drive", QStringLiteral("Unidad")},
                                                               {"File", QStringLiteral("Archivo")}};
        const auto term = terms.find(source);
        return term == terms.end() ? QString() : term->second;
    }
};

// Qt's own dialogs speak the interface's language.
void translateQt(QApplication& application) {
    auto* translator = new QTranslator(&application);
    if (translator->load(QLocale(QLocale::Spanish), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    QCoreApplication::installTranslator(new PanelTerms(&application));
}

// SIGTERM and SIGINT end the application as "Salir" does, without asking:
// the handler only writes a byte, which the event loop reads.
int signalSockets[2] = {-1, -1};

void signalled(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalSockets[1], &byte, 1);
}

HDRApp* signalledApp = nullptr;  // the application the signals end

void followTerminationSignals() {
    if (signalSockets[0] >= 0) return;  // once per process
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0) return;
    auto* notifier = new QSocketNotifier(signalSockets[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(signalSockets[0], &byte, 1);
        if (signalledApp) signalledApp->terminate();
    });
    struct sigaction action {};
    action.sa_handler = signalled;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

QIcon applicationIcon() {
    const QImage logo(QStringLiteral(":/TarvoIcon.png"));
    return logo.isNull() ? QIcon() : QIcon(QPixmap::fromImage(logo));
}

}  // namespace

void speakSpanish() {
    // The first of these that is set decides, as for the C library.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        if (std::string_view(value).starts_with("es")) return;
        break;
    }
    ::setenv("LC_ALL", "es_ES.UTF-8", 1);
}

HDRApp::HDRApp(QApplication& application) : application_(application) {
    QCoreApplication::setOrganizationName(QStringLiteral("Tarvo"));
    QCoreApplication::setApplicationName(QStringLiteral("Tarvo Stacking HDR"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TARVO_VERSION));
    QGuiApplication::setApplicationDisplayName(QString::fromStdString(localizedKey("Tarvo Stacking HDR")));
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvo"));
    QGuiApplication::setWindowIcon(applicationIcon());
    translateQt(application_);
    SorvelTheme::apply(application_);
    followDesktopReduceMotion(MotionSettings::shared());
    followTerminationSignals();
    signalledApp = this;
}

HDRApp::~HDRApp() {
    if (signalledApp == this) signalledApp = nullptr;
    // Windows left open when the loop ends still wait for their work.
    for (auto* window : windows()) delete window;
    delete settings_;
}

WorkflowWindow* HDRApp::newWindow(std::unique_ptr<Dialogs> dialogs) {
    auto* window = new WorkflowWindow(
        {.newWindow = [this] { newWindow(); }, .settings = [this] { showSettings(); }, .quit = [this] { quit(); }},
        std::move(dialogs));
    std::erase_if(windows_, [](const auto& open) { return open.isNull(); });
    windows_.emplace_back(window);
    window->show();
    return window;
}

std::vector<WorkflowWindow*> HDRApp::windows() const {
    std::vector<WorkflowWindow*> open;
    for (const auto& window : windows_)
        if (window) open.push_back(window);
    return open;
}

void HDRApp::quit() { QApplication::closeAllWindows(); }

void HDRApp::terminate() {
    for (auto* window : windows()) window->closeWithoutAsking();
    if (settings_) settings_->close();
    QCoreApplication::quit();
}

void HDRApp::showSettings() {
    if (!settings_) {
        auto* window = new SorvelMotionSettings(MotionSettings::shared());
        window->setWindowFlag(Qt::Window);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QString::fromStdString(localizedKey("Ajustes")));
        for (const auto& keys : {QKeySequence(QKeySequence::Close), QKeySequence(Qt::Key_Escape)}) {
            auto* close = new QShortcut(keys, window);
            connect(close, &QShortcut::activated, window, &QWidget::close);
        }
        // The pane is 415 wide and as tall as its wrapped note makes it.
        window->setFixedSize(window->width(), window->layout()->totalHeightForWidth(window->width()));
        settings_ = window;
    }
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

}  // namespace tarvo
