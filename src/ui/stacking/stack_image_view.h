#pragma once

#include <QWidget>

namespace tarvo {

// The asynchronous preview of one light or master.
class StackImageView : public QWidget {
public:
    explicit StackImageView(QWidget* parent = nullptr) : QWidget(parent) {}
};

}  // namespace tarvo
