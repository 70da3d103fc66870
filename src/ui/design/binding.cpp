#include "ui/design/binding.h"

#include "ui/design/controls.h"

#include <QLineEdit>
#include <QSlider>

#include <cmath>

namespace tarvo {

void Ui::bind(QWidget* owner, std::function<void()> update) {
    auto shared = std::make_shared<std::function<void()>>(std::move(update));
    bindings_.push_back({owner, shared});
    (*shared)();
}

void Ui::refresh() {
    if (refreshing_) {
        again_ = true;
        return;
    }
    refreshing_ = true;
    do {
        again_ = false;
        // Indices, not iterators: an update may add bindings (new rows), and
        // those are brought up to date in the same pass.
        for (size_t i = 0; i < bindings_.size(); ++i) {
            if (!bindings_[i].owner || !bindings_[i].update) continue;
            const auto update = bindings_[i].update;
            (*update)();
        }
        std::erase_if(bindings_, [](const Binding& binding) { return !binding.owner || !binding.update; });
    } while (again_);
    refreshing_ = false;
}

void Ui::discard(QWidget* root) {
    for (auto& binding : bindings_)
        if (binding.owner && (binding.owner == root || root->isAncestorOf(binding.owner))) binding.update.reset();
    root->hide();
    root->setParent(nullptr);
    root->deleteLater();
}

QWidget* Ui::shownWhen(std::function<bool()> condition, QWidget* widget) {
    watch(widget, std::move(condition), [widget](bool shown) { widget->setVisible(shown); });
    return widget;
}

QWidget* Ui::enabledWhen(std::function<bool()> condition, QWidget* widget) {
    watch(widget, std::move(condition), [widget](bool enabled) { widget->setEnabled(enabled); });
    return widget;
}

QLabel* Ui::text(std::function<QString()> value, const TextStyle& style) {
    auto* widget = label(QString(), style);
    watch(widget, std::move(value), [widget](const QString& text) { widget->setText(text); });
    return widget;
}

QWidget* Ui::toggle(const DisplayText& title, const Link<bool>& value) {
    auto* toggle = new SorvelToggle(title);
    watch(
        toggle, [value] { return value.get(); }, [toggle](bool on) { toggle->setChecked(on); });
    QObject::connect(toggle, &SorvelToggle::toggled, toggle, [this, value](bool on) {
        if (value.get() == on) return;
        value.set(on);
        refresh();
    });
    return toggle;
}

QSlider* Ui::slider(const Link<double>& value, double minimum, double maximum, int steps) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, steps);
    const auto toStep = [=](double v) {
        const double fraction = maximum > minimum ? (v - minimum) / (maximum - minimum) : 0.0;
        const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
        return static_cast<int>(std::lround(clamped * steps));
    };
    const auto fromStep = [=](int step) { return minimum + (maximum - minimum) * step / steps; };
    bind(slider, [slider, value, toStep] {
        if (slider->isSliderDown()) return;  // the user's hand wins over the model while dragging
        const int step = toStep(value.get());
        if (slider->value() == step) return;
        const QSignalBlocker quiet(slider);
        slider->setValue(step);
    });
    QObject::connect(slider, &QSlider::valueChanged, slider, [this, value, fromStep, toStep](int step) {
        if (toStep(value.get()) == step) return;
        value.set(fromStep(step));
        refresh();
    });
    return slider;
}

QLineEdit* Ui::field(const Link<QString>& value, const DisplayText& placeholder) {
    auto* field = new QLineEdit;
    field->setPlaceholderText(placeholder.text());
    bind(field, [field, value] {
        const auto text = value.get();
        if (field->text() == text) return;
        const int caret = field->cursorPosition();
        const QSignalBlocker quiet(field);
        field->setText(text);
        field->setCursorPosition(std::min(caret, static_cast<int>(text.size())));
    });
    QObject::connect(field, &QLineEdit::textEdited, field, [this, value](const QString& text) {
        value.set(text);
        refresh();
    });
    return field;
}

namespace detail {

void arrange(QBoxLayout* layout, const std::vector<QWidget*>& rows) {
    bool inOrder = layout->count() == static_cast<int>(rows.size());
    for (int i = 0; inOrder && i < layout->count(); ++i) inOrder = layout->itemAt(i)->widget() == rows[i];
    if (inOrder) return;
    // Taking a widget out of a layout neither hides nor reparents it, so its
    // focus and any drag in progress go on.
    while (auto* item = layout->takeAt(0)) delete item;
    for (auto* row : rows) layout->addWidget(row);
}

}  // namespace detail

}  // namespace tarvo
