#pragma once

#include "models/dialogs.h"

#include <QPointer>
#include <QWidget>

namespace tarvo {

// The dialogs of a window on Qt's own panels, modal to that window. Panels are
// Qt's widgets rather than the desktop's, so that they wear the application's
// palette and can take files and folders in one selection.
class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget* window = nullptr) : window_(window) {}

    std::vector<std::filesystem::path> open(const OpenRequest& request) override;
    std::optional<std::filesystem::path> save(const SaveRequest& request) override;
    std::string alert(const AlertRequest& request) override;
    bool reveal(const std::filesystem::path& file) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace tarvo
