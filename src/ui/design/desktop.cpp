#include "ui/design/desktop.h"

#include "ui/design/reduce_motion_portal.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QSet>
#include <QThreadPool>
#include <QUrl>

namespace tarvo {

void followDesktopReduceMotion(MotionSettings& settings) { new ReduceMotionPortal(settings); }

namespace {

// The desktop's file manager shows the files selected; false when none answers.
bool showInFileManager(const QStringList& uris) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris << QString();
    constexpr int answerMilliseconds = 3000;
    return bus.call(call, QDBus::Block, answerMilliseconds).type() == QDBusMessage::ReplyMessage;
}

// Opens the folder of each file, each folder once.
bool openFolders(const std::vector<std::filesystem::path>& files) {
    QSet<QString> opened;
    bool shown = false;
    for (const auto& file : files) {
        const auto folder = QString::fromStdString(file.parent_path().string());
        if (opened.contains(folder)) continue;
        opened.insert(folder);
        shown = QDesktopServices::openUrl(QUrl::fromLocalFile(folder)) || shown;
    }
    return shown;
}

}  // namespace

void revealFiles(const std::vector<std::filesystem::path>& files, std::function<void(bool shown)> done) {
    if (files.empty()) {
        done(false);
        return;
    }
    QStringList uris;
    for (const auto& file : files) uris << QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
    QThreadPool::globalInstance()->start([uris, files, done = std::move(done)] {
        const bool shown = showInFileManager(uris);
        // Opening a folder goes through the platform's services, which belong
        // to the main thread; it only starts a program there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [shown, files, done] { done(shown || openFolders(files)); },
            Qt::QueuedConnection);
    });
}

}  // namespace tarvo
