#pragma once

#include "ui/design/layout.h"

#include <QBoxLayout>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QLineEdit;
class QSlider;

namespace tarvo {

// A two-way link to a value that lives elsewhere: a model property, a field
// of a settings record, a screen's own state.
template <class T>
class Link {
public:
    Link(std::function<T()> get, std::function<void(const T&)> set) : get_(std::move(get)), set_(std::move(set)) {}

    T get() const { return get_(); }
    void set(const T& value) const { set_(value); }

private:
    std::function<T()> get_;
    std::function<void(const T&)> set_;
};

template <class Object, class T>
Link<T> link(Object& object, T Object::*member) {
    return {[&object, member] { return object.*member; },
            [&object, member](const T& value) { object.*member = value; }};
}
template <class Get, class Set>
auto link(Get get, Set set) -> Link<std::decay_t<std::invoke_result_t<Get>>> {
    return {std::move(get), std::move(set)};
}

// The bindings of one screen. A screen is built once, as a nested description
// whose dynamic parts are made through its `Ui`; `refresh()` then brings every
// bound widget up to date in place, touching only what changed, so that a drag,
// a caret or a selection survives it. Call it on each change notice of the
// model; the controls made here call it themselves after writing their link.
// A binding lives as long as the widget it was made for.
class Ui {
public:
    Ui() = default;
    Ui(const Ui&) = delete;
    Ui& operator=(const Ui&) = delete;

    void refresh();

    // Calls `apply` now and on every refresh in which `value()` differs from
    // the value last applied, for as long as `owner` lives.
    template <class Value, class Apply>
    void watch(QWidget* owner, Value value, Apply apply) {
        using T = std::decay_t<std::invoke_result_t<Value>>;
        auto last = std::make_shared<std::optional<T>>();
        bind(owner, [value = std::move(value), apply = std::move(apply), last] {
            auto now = value();
            if (*last && **last == now) return;
            apply(now);
            *last = std::move(now);
        });
    }

    // `widget`, shown only while `condition()` holds.
    QWidget* shownWhen(std::function<bool()> condition, QWidget* widget);
    // `widget`, enabled only while `condition()` holds.
    QWidget* enabledWhen(std::function<bool()> condition, QWidget* widget);

    // A label whose text follows `value()`.
    QLabel* text(std::function<QString()> value, const TextStyle& style);

    // A switch with its label, bound to `value`.
    QWidget* toggle(const DisplayText& title, const Link<bool>& value);
    // A horizontal slider over [minimum, maximum] in `steps` steps, bound to
    // `value`. A refresh never moves the handle while the user drags it.
    QSlider* slider(const Link<double>& value, double minimum, double maximum, int steps = 1000);
    // A one-line text field bound to `value`, written on every edit. A refresh
    // keeps the caret where it was.
    QLineEdit* field(const Link<QString>& value, const DisplayText& placeholder = QString());

    // A column with one row per identifier of `ids()`, `spacing` apart. Rows
    // are kept by identity: a row whose identifier stays keeps its widget (and
    // its focus, selection or drag) whatever moves around it; `makeRow` runs
    // only for identifiers that are new, and rows of identifiers that are gone
    // are destroyed.
    template <class IdList, class MakeRow>
    QWidget* each(IdList ids, MakeRow makeRow, int spacing = 0);

private:
    struct Binding {
        QPointer<QWidget> owner;
        std::shared_ptr<std::function<void()>> update;  // shared, so that it outlives a reallocation while it runs
    };

    // Keeps `update` for as long as `owner` lives, and runs it once now.
    void bind(QWidget* owner, std::function<void()> update);
    // Drops the bindings of `root` and everything inside it, and destroys it
    // once control is back in the event loop (it may be in the middle of a
    // handler of its own).
    void discard(QWidget* root);

    std::vector<Binding> bindings_;
    bool refreshing_ = false;
    bool again_ = false;
};

namespace detail {
// Lays `rows` out in `layout` in the given order, moving only what must move.
void arrange(QBoxLayout* layout, const std::vector<QWidget*>& rows);
}  // namespace detail

template <class IdList, class MakeRow>
QWidget* Ui::each(IdList ids, MakeRow makeRow, int spacing) {
    using Id = std::decay_t<decltype(*std::begin(ids()))>;
    auto* list = new QWidget;
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    auto rows = std::make_shared<std::vector<std::pair<Id, QPointer<QWidget>>>>();
    bind(list, [this, list, layout, rows, ids = std::move(ids), makeRow = std::move(makeRow)] {
        std::vector<std::pair<Id, QPointer<QWidget>>> next;
        for (const auto& id : ids()) {
            const auto kept =
                std::find_if(rows->begin(), rows->end(), [&](const auto& entry) { return entry.first == id; });
            if (kept != rows->end() && kept->second) {
                next.emplace_back(id, kept->second);
                kept->second = nullptr;  // taken: a repeated identifier gets a row of its own
            } else {
                QWidget* widget = makeRow(id);
                widget->setParent(list);
                next.emplace_back(id, widget);
            }
        }
        for (auto& [id, widget] : *rows)
            if (widget) discard(widget);
        std::vector<QWidget*> order;
        for (auto& [id, widget] : next) order.push_back(widget);
        detail::arrange(layout, order);
        for (auto* widget : order) widget->show();
        *rows = std::move(next);
    });
    return list;
}

}  // namespace tarvo
