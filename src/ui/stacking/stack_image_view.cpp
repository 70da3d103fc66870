#include "ui/stacking/stack_image_view.h"

#include "models/task_outcome.h"
#include "platform/cancellation.h"
#include "platform/errors.h"
#include "ui/design/panel.h"
#include "ui/design/picture.h"
#include "ui/design/preview_picture.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace tarvo {

namespace {

// The default focus. Comparing focus_ with it tells whether a detail crop is the one the live view
// also shows.
constexpr StackPreviewFocus centre{};
constexpr double pictureCorner = 7;
constexpr int errorPadding = 11;
constexpr auto spinnerTick = std::chrono::milliseconds(80);
constexpr int spinnerSpokes = 12;

}  // namespace

// The layers of the view: ink, then the picture, the error or the spinner.
class StackImageView::Canvas : public QWidget {
public:
    // Runs while the view's own members are still being initialised, so it may keep the reference
    // but must not ask the view anything yet.
    explicit Canvas(StackImageView& view) : view_(view) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        spinner_.setInterval(spinnerTick);
        QObject::connect(&spinner_, &QTimer::timeout, this, [this] {
            // Twelve steps of 80 ms make one turn in just under a second.
            turn_ = (turn_ + 1) % spinnerSpokes;
            update();
        });
    }

    void changed() {
        const bool spinning = view_.showing() == Showing::spinner;
        // Starting an active QTimer again would restart its interval, and frequent changes could
        // then hold the spinner still. It is stopped as soon as something else is in front.
        if (spinning && !spinner_.isActive()) spinner_.start();
        if (!spinning) spinner_.stop();
        update();
    }

    QRectF pictureRect() const {
        const QImage picture = view_.frontPicture();
        // With no picture the rectangle is null, which clicked() relies on to ignore the click.
        return picture.isNull() ? QRectF() : fittedRect(picture.size(), rect());
    }

protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        painter.fillRect(rect(), SorvelTheme::ink());
        switch (view_.showing()) {
            case Showing::picture:
            case Showing::handoff:
                paintFitted(painter, view_.frontPicture(), rect(), view_.detail_.get(), pictureCorner);
                break;
            case Showing::error:
                painter.setPen(Qt::white);
                painter.setFont(SorvelType::callout());
                // The error can be dereferenced here because showing() answers error only when
                // error_ holds a message.
                painter.drawText(rect().adjusted(errorPadding, errorPadding, -errorPadding, -errorPadding),
                                 Qt::AlignCenter | Qt::TextWordWrap, QString::fromStdString(*view_.error_));
                break;
            case Showing::spinner:
                paintSpinner(painter);
                break;
        }
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        // The position is in canvas coordinates, the same that clicked() gets from the canvas's
        // pictureRect().
        if (event->button() == Qt::LeftButton) view_.clicked(event->position());
    }

private:
    void paintSpinner(QPainter& painter) const {
        painter.setRenderHint(QPainter::Antialiasing);
        const QFont font = SorvelType::caption();
        const double radius = 8;
        const QPointF middle(width() / 2.0, height() / 2.0 - 8);
        for (int spoke = 0; spoke < spinnerSpokes; ++spoke) {
            // Adding the number of spokes keeps the remainder from going negative: spoke 0 at turn
            // 3 gives 9/12, an opacity of 0.81. The brightest spoke is the one just behind turn_,
            // so the bright end moves on with each tick.
            const double age = static_cast<double>((spoke - turn_ + spinnerSpokes) % spinnerSpokes) / spinnerSpokes;
            const double angle = 2 * M_PI * spoke / spinnerSpokes;
            // Angle zero points up, and since y grows downwards the spokes run clockwise.
            const QPointF direction(std::sin(angle), -std::cos(angle));
            QPen pen(SorvelTheme::withOpacity(Qt::white, 0.25 + 0.75 * age), 1.6, Qt::SolidLine, Qt::RoundCap);
            painter.setPen(pen);
            painter.drawLine(middle + direction * radius * 0.5, middle + direction * radius);
        }
        painter.setPen(Qt::white);
        painter.setFont(font);
        painter.drawText(QRectF(0, middle.y() + radius + 6, width(), 20), Qt::AlignHCenter | Qt::AlignTop,
                         view_.options_.title);
    }

    StackImageView& view_;
    QTimer spinner_;
    int turn_ = 0;
};

StackImageView::StackImageView(Scheduler& scheduler, Options options, Link<bool> detail, QWidget* parent)
    : QWidget(parent),
      scheduler_(scheduler),
      options_(std::move(options)),
      detail_(std::move(detail)),
      canvas_(new Canvas(*this)),
      self_(std::make_shared<StackImageView*>(this)) {
    setAccessibleName(options_.title);
    canvas_->setAccessibleName(options_.title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sorvelImageFrame(canvas_));
    // Must come after self_ is set, because the background task takes a weak pointer to it. No
    // request exists yet, so this first call does start a read.
    load();
}

StackImageView::~StackImageView() {
    // Cancelling does not take back a result already posted to the main thread. With self_ gone,
    // the lock() in that callback fails and the destroyed view is not touched.
    self_.reset();
    loadTask_.cancel();
    renderTask_.cancel();
}

// Costs little when nothing changed: load() builds the same request and returns.
void StackImageView::sync() { load(); }

void StackImageView::setStretch(double stretch) {
    if (stretch == options_.stretch) return;
    options_.stretch = stretch;
    render();
    // Needed even when render() does nothing, because a hand-off made with another stretch no
    // longer qualifies and the spinner may have to take over.
    canvas_->changed();
}

void StackImageView::setHandoff(std::optional<StackLiveSnapshot> handoff) {
    // The hand-off is not part of the request, so a new one changes what is drawn now but does not
    // restart a read. Its levels count from the next load on.
    options_.handoff = std::move(handoff);
    canvas_->changed();
}

StackImageView::Showing StackImageView::showing() const {
    if (!displayed_.isNull()) return Showing::picture;
    // A file that cannot be read must never pass for a saved one behind the
    // live stack's last picture.
    if (error_) return Showing::error;
    if (!handoffPicture().isNull()) return Showing::handoff;
    return Showing::spinner;
}

QWidget* StackImageView::canvas() const { return canvas_; }

QRectF StackImageView::pictureRect() const {
    const QRectF inner = canvas_->pictureRect();
    // The canvas sits inside a frame, so its rectangle is shifted into this widget's coordinates.
    // A null one is returned unshifted, to stay null.
    return inner.isNull() ? inner : inner.translated(canvas_->mapTo(this, QPoint(0, 0)));
}

// A new request clears what the last one showed and starts reading; the
// request itself is the key, so a result that arrives for an older one is dropped.
void StackImageView::load() {
    const bool detail = detail_.get();
    // The field view puts the centre in its request whatever focus_ holds, so a remembered focus
    // does not make the same field picture look like a new request.
    Request request{options_.url, detail, detail ? focus_ : centre, options_.flattenBackground};
    if (request_ == request) return;
    request_ = request;
    loadTask_.cancel();
    renderTask_.cancel();
    // Clearing the render key also shuts out a render of the old raster that is already posted,
    // since its key no longer matches.
    rendering_.reset();
    prepared_.reset();
    displayed_ = QImage();
    error_.reset();
    canvas_->changed();

    const int64_t limit = detail ? StackLivePreview::detailLimit : options_.fieldLimit;
    const StackPreviewOptions reading{.center = detail,
                                      .focus = focus_,
                                      .levels = reusedLevels(detail),
                                      .flattenBackground = options_.flattenBackground};
    // The task captures copies and a weak pointer, never the view itself, which may be gone before
    // the read ends. The scheduler is held by reference and must outlive the task.
    loadTask_ =
        scheduler_.runInBackground([&scheduler = scheduler_, self = std::weak_ptr(self_), request, limit, reading] {
            auto outcome = attempt<std::shared_ptr<const StackPreview>>(
                [&] { return std::make_shared<const StackPreview>(StackPreview::read(request.url, limit, reading)); });
            // A cancelled read posts nothing, so it is not reported as an error.
            if (outcome.cancelled || cancellationRequested()) return;
            scheduler.postToMain([self, request, outcome = std::move(outcome)] {
                const auto view = self.lock();
                if (!view) return;
                if (outcome.value)
                    (*view)->loaded(request, *outcome.value);
                else
                    (*view)->failed(request, outcome.failure.value_or(std::string()));
            });
        });
}

void StackImageView::loaded(const Request& request, std::shared_ptr<const StackPreview> preview) {
    // If the request moved from file A to file B while A was being read, A's raster arrives with
    // the old request and stops here.
    if (request_ != request) return;
    prepared_ = std::move(preview);
    render();
}

void StackImageView::failed(const Request& request, std::string message) {
    if (request_ != request) return;
    error_ = std::move(message);
    canvas_->changed();
}

// The picture on screen stays until its successor is ready.
void StackImageView::render() {
    if (!prepared_) return;
    const Render key{prepared_->id, options_.stretch};
    // The same raster at the same stretch is already rendered or on its way.
    if (rendering_ == key) return;
    rendering_ = key;
    renderTask_.cancel();
    // The task holds its own share of the raster, so load() may reset prepared_ while a render is
    // still using it.
    renderTask_ =
        scheduler_.runInBackground([&scheduler = scheduler_, self = std::weak_ptr(self_), key, preview = prepared_] {
            auto outcome = attempt<QImage>([&] {
                auto image = preview->render(key.stretch);
                return image ? pictureOf(std::move(*image)) : QImage();
            });
            if (outcome.cancelled || cancellationRequested()) return;
            scheduler.postToMain([self, key, outcome = std::move(outcome)] {
                const auto view = self.lock();
                if (!view || (*view)->rendering_ != key) return;
                if (outcome.failure) {
                    (*view)->error_ = *outcome.failure;
                } else {
                    (*view)->displayed_ = *outcome.value;
                }
                (*view)->canvas_->changed();
            });
        });
}

// A live stack's levels carry over when the background is treated alike; the
// detail levels only while the crop is the live view's own, the centre.
std::optional<StackDisplayLevels> StackImageView::reusedLevels(bool detail) const {
    const auto& handoff = options_.handoff;
    if (!handoff || handoff->flattenBackground != options_.flattenBackground) return std::nullopt;
    if (!detail) return handoff->fieldLevels;
    return focus_ == centre ? handoff->detailLevels : std::nullopt;
}

QImage StackImageView::handoffPicture() const {
    const auto& handoff = options_.handoff;
    // Stricter than reusedLevels(): this picture is already stretched, so the stretch must match
    // as well, whereas levels are only an input to the read.
    if (!handoff || handoff->stretch != options_.stretch || handoff->flattenBackground != options_.flattenBackground)
        return {};
    if (!detail_.get()) return pictureOf(handoff->cumulative);
    return focus_ == centre ? pictureOf(handoff->cumulativeDetail) : QImage();
}

QImage StackImageView::frontPicture() const {
    // Follows the same precedence as showing(). The two must change together, or the canvas would
    // draw one layer while pictureRect() measured another.
    if (!displayed_.isNull()) return displayed_;
    return error_ ? QImage() : handoffPicture();
}

// A click on the field picture centres the detail crop on that point, its
// height counted from the picture's bottom edge as the rasters count rows.
void StackImageView::clicked(QPointF position) {
    if (detail_.get()) return;
    const QRectF shown = canvas_->pictureRect();
    // Rules out clicks on the ink around the picture, and a zero size that would divide by zero
    // below.
    if (shown.width() <= 0 || shown.height() <= 0 || !shown.contains(position)) return;
    const QPointF inside = position - shown.topLeft();
    // Fractions of the picture, so they do not depend on its size on screen. In a 400 by 200
    // picture, a click 100 from the left and 50 from the top gives 0.25 and 0.75.
    focus_ = {inside.x() / shown.width(), 1 - inside.y() / shown.height()};
    // The focus is set before the link, so a load that the link's setter might trigger already
    // uses the new point. The load() that follows then finds the same request and returns.
    detail_.set(true);
    load();
}

}  // namespace tarvo
