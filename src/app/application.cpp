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
#include <QRegularExpression>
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

// Qt's Spanish catalogue says "fichero" where this program says "archivo":
// the catalogue's text is kept and that word alone changed, its capital and
// its shortcut letter with it. Both words are masculine, so nothing around
// them changes.
QString inProgramWords(const QString& text) {
    static const QRegularExpression fichero(QStringLiteral("\\b([Ff])(&?i&?c&?h&?e&?r&?o)(s?)\\b"));
    QString out;
    qsizetype from = 0;
    for (auto it = fichero.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        QString word =
            (match.captured(1) == QLatin1String("F") ? QStringLiteral("Archivo") : QStringLiteral("archivo")) +
            match.captured(3);
        if (const auto shortcut = match.captured(2).indexOf(QLatin1Char('&')); shortcut >= 0) {
            const QChar letter = match.captured(2).at(shortcut + 1);
            const auto at = word.indexOf(letter, 1);
            word.insert(at < 0 ? 0 : at, QLatin1Char('&'));
        }
        out += text.mid(from, match.capturedStart() - from) + word;
        from = match.capturedEnd();
    }
    return from == 0 ? text : out + text.mid(from);
}

// Qt's own dialogs speak the interface's language, in its words: Qt's
// Spanish catalogue, read through `inProgramWords`, and the names of the
// panels' kinds of file that the catalogue lacks (it has them under an older
// context than the one the panels ask in).
class QtTerms : public QTranslator {
public:
    explicit QtTerms(QObject* parent) : QTranslator(parent) {
        // Without the catalogue (qt6-translations-l10n) Qt speaks English.
        [[maybe_unused]] const bool found =
            catalogue_.load(QLocale(QLocale::Spanish), QStringLiteral("qtbase"), QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    }

    bool isEmpty() const override { return false; }

    QString translate(const char* context, const char* source, const char* disambiguation, int n) const override {
        if (std::string_view(context) == "QAbstractFileIconProvider") {
            static const std::map<std::string_view, QString> terms{{"Folder", QStringLiteral("Carpeta")},
                                                                   {"Drive", QStringLiteral("Unidad")},
                                                                   {"File", QStringLiteral("Archivo")}};
            if (const auto term = terms.find(source); term != terms.end()) return term->second;
        }
        const QString text = catalogue_.translate(context, source, disambiguation, n);
        return text.isEmpty() ? text : inProgramWords(text);
    }

private:
    QTranslator catalogue_;
};

void translateQt(QApplication& application) { QCoreApplication::installTranslator(new QtTerms(&application)); }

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
