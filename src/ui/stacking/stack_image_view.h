#pragma once

#include "models/scheduler.h"
#include "stacking/stack_live_preview.h"
#include "stacking/stack_preview.h"
#include "ui/design/binding.h"

#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tarvo {

// The preview of one FITS file, a light or a master. The file is read,
// sampled and stretched in the background; until a picture exists the view
// shows the live stack's last picture of the same result (the hand-off), the
// load's error or a spinner. A click on the field view asks for a detail crop
// at native resolution around the point clicked.
class StackImageView : public QWidget {
    Q_OBJECT

public:
    struct Options {
        std::filesystem::path url;
        int64_t fieldLimit = 860;  // longest side of the field raster, in pixels
        double stretch = 35;
        bool flattenBackground = false;
        QString title;  // of the spinner, and the image's accessible name
        std::optional<StackLiveSnapshot> handoff;
    };
    // What the front layer shows.
    enum class Showing { picture, handoff, error, spinner };

    StackImageView(Scheduler& scheduler, Options options, Link<bool> detail, QWidget* parent = nullptr);
    ~StackImageView() override;

    // Follows the detail link: a change loads the field or the crop again.
    void sync();
    // A new stretch renders the loaded raster again, keeping the old picture meanwhile.
    void setStretch(double stretch);
    void setHandoff(std::optional<StackLiveSnapshot> handoff);

    Showing showing() const;
    const std::optional<std::string>& error() const { return error_; }
    StackPreviewFocus focus() const { return focus_; }
    // The rectangle the picture in front takes, in this widget's coordinates.
    QRectF pictureRect() const;
    // The surface that draws the layers and takes the clicks.
    QWidget* canvas() const;
    // The raster loaded for the current request, if any.
    const StackPreview* prepared() const { return prepared_.get(); }

private:
    class Canvas;
    struct Request {
        std::filesystem::path url;
        bool detail = false;
        StackPreviewFocus point;
        bool flatten = false;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Render {
        std::string image;
        double stretch = 0;
        friend bool operator==(const Render&, const Render&) = default;
    };
    using Self = std::shared_ptr<StackImageView*>;

    void load();
    void render();
    void loaded(const Request& request, std::shared_ptr<const StackPreview> preview);
    void failed(const Request& request, std::string message);
    std::optional<StackDisplayLevels> reusedLevels(bool detail) const;
    QImage handoffPicture() const;
    // The picture in front, when there is one.
    QImage frontPicture() const;
    void clicked(QPointF position);

    Scheduler& scheduler_;
    Options options_;
    Link<bool> detail_;
    Canvas* canvas_;
    std::optional<Request> request_;
    std::optional<Render> rendering_;
    TaskHandle loadTask_;
    TaskHandle renderTask_;
    std::shared_ptr<const StackPreview> prepared_;
    QImage displayed_;
    std::optional<std::string> error_;
    StackPreviewFocus focus_;
    Self self_;
};

}  // namespace tarvo
