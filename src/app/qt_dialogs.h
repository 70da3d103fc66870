#pragma once

#include "models/dialogs.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace tarvo {

// The dialogs of a window on Qt's own panels, modal to that window. Panels are
// Qt's widgets rather than the desktop's, so that they wear the application's
// palette and can take files and folders in one selection.
class QtDialogs : public Dialogs {
public:
    explicit QtDialogs(QWidget* window = nullptr) : window_(window), alive_(std::make_unique<QObject>()) {}

    std::vector<std::filesystem::path> open(const OpenRequest& request) override;
    std::optional<std::filesystem::path> save(const SaveRequest& request) override;
    std::string alert(const AlertRequest& request) override;
    // True once the desktop has been asked; false when the file is not there.
    bool reveal(const std::filesystem::path& file, RevealAsk ask) override;

private:
    QPointer<QWidget> window_;
    std::unique_ptr<QObject> alive_;  // gone with the dialogs, so that a late answer finds nothing to tell
};

}  // namespace tarvo
