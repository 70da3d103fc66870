/*
 * Asks the settings portal for two desktop settings over the session bus and passes one combined
 * answer to MotionSettings. The first values come from asynchronous calls made by read, later ones
 * from the SettingChanged signal; both are unwrapped and end in take, which remembers each setting
 * separately and recomputes the answer. The replies may arrive in either order.
 */
#include "ui/design/reduce_motion_portal.h"

#include "ui/design/motion_scope.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace tarvo {

namespace {

constexpr auto portalService = "org.freedesktop.portal.Desktop";
constexpr auto portalPath = "/org/freedesktop/portal/desktop";
constexpr auto settingsInterface = "org.freedesktop.portal.Settings";

constexpr auto appearanceNamespace = "org.freedesktop.appearance";
constexpr auto reducedMotionKey = "reduced-motion";  // 1: reduce
constexpr auto gnomeNamespace = "org.gnome.desktop.interface";
constexpr auto animationsKey = "enable-animations";

// A portal's value arrives wrapped in one variant (ReadOne) or two (Read).
QVariant unwrapped(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace

ReduceMotionPortal::ReduceMotionPortal(MotionSettings& settings) : QObject(&settings), settings_(settings) {
    auto bus = QDBusConnection::sessionBus();
    // Without a session bus nothing is read or watched, and settings is never told anything from
    // here.
    if (!bus.isConnected()) return;
    // Subscribing before reading keeps a change made in between from being missed. The slot is
    // found by its text signature, so that must follow any change to settingChanged's parameters.
    bus.connect(QLatin1String(portalService), QLatin1String(portalPath), QLatin1String(settingsInterface),
                QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QString, QString, QDBusVariant)));
    read(appearanceNamespace, reducedMotionKey);
    read(gnomeNamespace, animationsKey);
}

void ReduceMotionPortal::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    take(group, key, unwrapped(value.variant()));
}

// The pointers are captured by the reply handler and used after this returns, so they must point
// to text that lasts, as the constants and literals here do.
void ReduceMotionPortal::read(const char* group, const char* key, const char* method) {
    auto call = QDBusMessage::createMethodCall(QLatin1String(portalService), QLatin1String(portalPath),
                                               QLatin1String(settingsInterface), QLatin1String(method));
    call << QString::fromLatin1(group) << QString::fromLatin1(key);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, group, key, method] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        // A portal without ReadOne is asked once more with Read; a failure of that call cannot
        // match the test, so there is no loop. Any other error leaves the remembered values as
        // they were.
        if (reply.isError()) {
            // Portals older than version 2 only know Read.
            if (QLatin1String(method) == QLatin1String("ReadOne") && reply.error().type() == QDBusError::UnknownMethod)
                read(group, key, "Read");
            return;
        }
        take(QString::fromLatin1(group), QString::fromLatin1(key), unwrapped(reply.value().variant()));
    });
}

void ReduceMotionPortal::take(const QString& group, const QString& key, const QVariant& value) {
    if (group == QLatin1String(appearanceNamespace) && key == QLatin1String(reducedMotionKey)) {
        // A value other than 1 is stored as false, not as absent, so it still takes precedence
        // over GNOME's switch.
        reduced_ = value.toUInt() == 1;
    } else if (group == QLatin1String(gnomeNamespace) && key == QLatin1String(animationsKey)) {
        animations_ = value.toBool();
    } else {
        return;
    }
    // With reduced_ false and animations_ false the answer is false; with reduced_ absent and
    // animations_ false it is true.
    settings_.setSystemReducesMotion(reduced_.value_or(animations_.has_value() && !*animations_));
}

}  // namespace tarvo
