/*
 * Combines the stored preference and the system's setting into one flag and spreads it over widget
 * trees. A change in MotionSettings emits changed(), on which each scope compares the new flag
 * with the property on its root and, if they differ, updates it and sends events. Widgets read the
 * flag by walking up their parents.
 */
#include "ui/design/motion_scope.h"

#include "ui/design/motion.h"

#include <QCoreApplication>
#include <QSettings>
#include <QVariant>
#include <QWidget>

namespace tarvo {

namespace {

constexpr const char* flagProperty = "sorvelMotion";

}  // namespace

MotionSettings& MotionSettings::shared() {
    static auto* settings = new MotionSettings;  // lives as long as the process
    return *settings;
}

MotionSettings::MotionSettings()
    : visualEffects_(QSettings().value(QLatin1String(SorvelMotion::preferenceKey), true).toBool()) {}

void MotionSettings::setVisualEffects(bool on) {
    if (on == visualEffects_) return;
    visualEffects_ = on;
    // Stored before the signal, so a slot that reads the preference from QSettings finds the new
    // value.
    QSettings().setValue(QLatin1String(SorvelMotion::preferenceKey), on);
    Q_EMIT changed();
}

void MotionSettings::setSystemReducesMotion(bool on) {
    if (on == systemReducesMotion_) return;
    systemReducesMotion_ = on;
    Q_EMIT changed();
}

SorvelMotionScope::SorvelMotionScope(QWidget* root, MotionSettings& settings)
    : QObject(root), root_(root), settings_(settings) {
    root_->setProperty(flagProperty, settings_.moves());
    connect(&settings_, &MotionSettings::changed, this, &SorvelMotionScope::publish);
}

void SorvelMotionScope::publish() {
    const bool moves = settings_.moves();
    // A setting can change without changing the flag: switching the effects while the system
    // reduces motion sends no events.
    if (root_->property(flagProperty).toBool() == moves) return;
    // Set before the events go out, so that a handler calling sorvelMotion() reads the new flag.
    root_->setProperty(flagProperty, moves);
    MotionChangeEvent event(moves);
    QCoreApplication::sendEvent(root_, &event);
    for (auto* widget : root_->findChildren<QWidget*>()) QCoreApplication::sendEvent(widget, &event);
}

bool sorvelMotion(const QWidget* widget) {
    for (const auto* at = widget; at; at = at->parentWidget()) {
        // An unset property is invalid, not false, so the search continues past widgets that carry
        // no flag.
        const auto flag = at->property(flagProperty);
        if (flag.isValid()) return flag.toBool();
    }
    return false;
}

QEvent::Type MotionChangeEvent::type() {
    // Registered once, because every call to registerEventType() hands out a different number.
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
}

}  // namespace tarvo
