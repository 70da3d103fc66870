#pragma once

#include "models/hdr_model.h"
#include "ui/design/binding.h"

#include <QDialog>

#include <functional>
#include <memory>

namespace tarvo {

// The suggested view of the current fusion: local highlight compression with
// an automatic stretch, as the whole field and a detail of the blend zone,
// with the buttons that save it. It cannot be dismissed while the model works.
// It keeps its size where the window leaves room and gives way, centred on
// the window, where it does not.
class SuggestedHDRPreviewSheet : public QDialog {
public:
    static constexpr int width = 955;
    static constexpr int height = 575;
    // What the sheet leaves of its window on each side when the window is smaller.
    static constexpr int windowMargin = 16;

    // The sheet's size in a window of `window`.
    static QSize sizeWithin(QSize window);

    // `close` is called when the user dismisses the sheet, by its button or otherwise.
    SuggestedHDRPreviewSheet(HDRModel& model, std::function<void()> close, QWidget* parent = nullptr);
    ~SuggestedHDRPreviewSheet() override;

    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* images();
    QWidget* actions();
    bool dismissible() const { return !model_.busy(); }
    void fitWindow();

    HDRModel& model_;
    std::function<void()> close_;
    Ui ui_;
    std::shared_ptr<void> observation_;
};

}  // namespace tarvo
