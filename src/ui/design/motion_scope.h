#pragma once

#include <QEvent>
#include <QObject>

class QWidget;

namespace tarvo {

// Whether the interface moves: the stored preference "sorvel.visualEffects"
// (on unless the user switched it off) and the desktop's Reduce Motion. One
// object for the process, so that a change reaches every window at once.
class MotionSettings : public QObject {
    Q_OBJECT

public:
    // The application's, read from the stored preference on first use.
    static MotionSettings& shared();
    // Another reader of the same stored preference (tests keep their own).
    MotionSettings();

    bool visualEffects() const { return visualEffects_; }
    void setVisualEffects(bool on);  // stored at once
    bool systemReducesMotion() const { return systemReducesMotion_; }
    void setSystemReducesMotion(bool on);

    // Passages, hover effects and drifting artwork animate.
    bool moves() const { return visualEffects_ && !systemReducesMotion_; }

Q_SIGNALS:
    void changed();

private:
    bool visualEffects_ = true;
    bool systemReducesMotion_ = false;
};

// Publishes the motion flag to `root` and everything inside it, and keeps it
// current: when the flag changes, every widget of the scope receives a
// `MotionChangeEvent`. Owned by `root`.
class SorvelMotionScope : public QObject {
public:
    explicit SorvelMotionScope(QWidget* root, MotionSettings& settings = MotionSettings::shared());

private:
    void publish();

    QWidget* root_;
    MotionSettings& settings_;
};

// The motion flag of the nearest scope around `widget`; false outside any.
bool sorvelMotion(const QWidget* widget);

// Sent to every widget of a scope whose flag has changed.
class MotionChangeEvent : public QEvent {
public:
    explicit MotionChangeEvent(bool moves) : QEvent(type()), moves_(moves) {}
    static QEvent::Type type();
    bool moves() const { return moves_; }

private:
    bool moves_;
};

}  // namespace tarvo
