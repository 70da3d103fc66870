#include "ui/design/desktop.h"

#include "ui/design/reduce_motion_portal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QSet>
#include <QUrl>

namespace tarvo {

void followDesktopReduceMotion(MotionSettings& settings) { new ReduceMotionPortal(settings); }

bool revealFiles(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return false;
    QStringList uris;
    for (const auto& file : files) uris << QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
    auto bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << uris << QString();
        const auto reply = bus.call(call, QDBus::Block, 3000);
        if (reply.type() == QDBusMessage::ReplyMessage) return true;
    }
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

}  // namespace tarvo
