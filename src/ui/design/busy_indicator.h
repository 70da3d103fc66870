#pragma once

#include <QTimer>
#include <QWidget>

namespace tarvo {

// A small spinning gold arc on a hairline ring: the progress of work whose end
// is not known. It turns only while shown.
class BusyIndicator : public QWidget {
public:
    explicit BusyIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {14, 14}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int angle_ = 0;
};

}  // namespace tarvo
