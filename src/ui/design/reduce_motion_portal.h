#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace tarvo {

class MotionSettings;

// Reads the desktop's Reduce Motion from the settings portal, now and on each
// change, and tells `settings`: the appearance setting where the desktop has
// it, else GNOME's switch for animations. Owned by `settings`.
class ReduceMotionPortal : public QObject {
    Q_OBJECT

public:
    explicit ReduceMotionPortal(MotionSettings& settings);

public Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void read(const char* group, const char* key, const char* method = "ReadOne");
    void take(const QString& group, const QString& key, const QVariant& value);

    MotionSettings& settings_;
    std::optional<bool> reduced_;
    std::optional<bool> animations_;
};

}  // namespace tarvo
