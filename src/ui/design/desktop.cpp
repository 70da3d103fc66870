#include "ui/design/desktop.h"

#include "ui/design/motion_scope.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QSet>
#include <QUrl>

#include <optional>

namespace tarvo {

namespace {

constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto settingsInterface = "org.freedesktop.portal.Settings";

// The desktop-wide appearance setting, and GNOME's older switch for animations.
constexpr auto appearanceNamespace = "org.freedesktop.appearance";
constexpr auto reducedMotionKey = "reduced-motion";
constexpr auto gnomeNamespace = "org.gnome.desktop.interface";
constexpr auto animationsKey = "enable-animations";

// A portal's value arrives wrapped in one variant (ReadOne) or two (Read).
QVariant unwrapped(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

class ReduceMotionPortal : public QObject {
    Q_OBJECT

public:
    explicit ReduceMotionPortal(MotionSettings& settings) : QObject(&settings), settings_(settings) {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        bus.connect(QLatin1String(portalService), QLatin1String(portalPath), QLatin1String(settingsInterface),
                    QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QString, QString, QDBusVariant)));
        read(appearanceNamespace, reducedMotionKey);
        read(gnomeNamespace, animationsKey);
    }

public Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
        take(group, key, unwrapped(value.variant()));
    }

private:
    void read(const char* group, const char* key, const char* method = "ReadOne") {
        auto call = QDBusMessage::createMethodCall(QLatin1String(portalService), QLatin1String(portalPath),
                                                   QLatin1String(settingsInterface), QLatin1String(method));
        call << QString::fromLatin1(group) << QString::fromLatin1(key);
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, group, key, method] {
            watcher->deleteLater();
            const QDBusPendingReply<QDBusVariant> reply = *watcher;
            if (reply.isError()) {
                // Portals older than version 2 only know Read.
                if (QLatin1String(method) == QLatin1String("ReadOne") &&
                    reply.error().type() == QDBusError::UnknownMethod)
                    read(group, key, "Read");
                return;
            }
            take(QString::fromLatin1(group), QString::fromLatin1(key), unwrapped(reply.value().variant()));
        });
    }

    void take(const QString& group, const QString& key, const QVariant& value) {
        if (group == QLatin1String(appearanceNamespace) && key == QLatin1String(reducedMotionKey)) {
            reduced_ = value.toUInt() == 1;
        } else if (group == QLatin1String(gnomeNamespace) && key == QLatin1String(animationsKey)) {
            animations_ = value.toBool();
        } else {
            return;
        }
        settings_.setSystemReducesMotion(reduced_.value_or(animations_.has_value() && !*animations_));
    }

    MotionSettings& settings_;
    std::optional<bool> reduced_;
    std::optional<bool> animations_;
};

}  // namespace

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

#include "desktop.moc"
