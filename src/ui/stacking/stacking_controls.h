#pragma once

#include "ui/design/binding.h"
#include "ui/design/elided_text.h"
#include "ui/design/layout.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QComboBox>

#include <functional>
#include <utility>
#include <vector>

namespace tarvo::StackingControls {

inline TextStyle secondary() { return {.font = SorvelType::callout(), .colour = SorvelTheme::muted()}; }
// The secondary style of counts, whose digits keep one width.
inline TextStyle counts() { return {.font = SorvelType::callout(), .colour = SorvelTheme::muted(), .figures = true}; }
inline TextStyle headline() { return {.font = SorvelType::headline(), .colour = SorvelTheme::text()}; }
inline TextStyle body() { return {.font = SorvelType::body(), .colour = SorvelTheme::text()}; }
// A line for a path or a file name, cut in the middle when it does not fit.
ElidedText* pathLine();
// Shows `text` on the line in `colour`, with `help` as its tooltip.
void showPathLine(ElidedText* line, const QString& text, const QColor& colour, const QString& help);

// A titled choice among `options`, bound to `value`; the title and the option
// labels follow `title()` and `name()` on every refresh.
template <class T>
QWidget* picker(Ui& ui, std::function<QString()> title, std::vector<T> options, std::function<QString(T)> name,
                Link<T> value) {
    auto* box = new QComboBox;
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (size_t i = 0; i < options.size(); ++i) box->addItem(QString(), static_cast<int>(i));
    auto* heading = ui.text(std::move(title), {.font = SorvelType::body(), .colour = SorvelTheme::text()});
    ui.watch(
        box,
        [options, name] {
            QStringList labels;
            for (const auto& option : options) labels << name(option);
            return labels;
        },
        [box, heading](const QStringList& labels) {
            for (int i = 0; i < labels.size(); ++i) box->setItemText(i, labels[i]);
            box->setAccessibleName(heading->text());
        });
    ui.watch(
        box,
        [options, value] {
            const auto now = value.get();
            for (size_t i = 0; i < options.size(); ++i)
                if (options[i] == now) return static_cast<int>(i);
            return -1;
        },
        [box](int index) {
            const QSignalBlocker quiet(box);
            box->setCurrentIndex(index);
        });
    QObject::connect(box, &QComboBox::activated, box, [&ui, options, value](int index) {
        if (index < 0 || index >= static_cast<int>(options.size())) return;
        if (value.get() == options[static_cast<size_t>(index)]) return;
        value.set(options[static_cast<size_t>(index)]);
        ui.refresh();
    });
    return row(8, {heading, box});
}

}  // namespace tarvo::StackingControls
