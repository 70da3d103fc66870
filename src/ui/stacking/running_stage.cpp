/*
 * Builds the view of a run in progress, from heading and clock down to the log, and turns the
 * run's raw values into its captions. runningPanel() stacks the parts, and the session supplies
 * time, progress, status and live frames through getters handed to the view's ui helpers. The
 * choice of framing lives in view.state().liveDetail: the header's picker writes it and the live
 * panels read it to pick between field and detail pictures. Each LivePanel then decides by itself
 * whether to show its picture or its placeholder. The getters keep references to the view and
 * session, so both must outlive these widgets.
 */
#include "ui/stacking/running_stage.h"

#include "calibration/stack_input.h"
#include "platform/locale.h"
#include "ui/design/controls.h"
#include "ui/design/elided_text.h"
#include "ui/design/glyphs.h"
#include "ui/design/layout.h"
#include "ui/design/localized.h"
#include "ui/design/panel.h"
#include "ui/design/picture.h"
#include "ui/design/preview_picture.h"
#include "ui/design/segmented_picker.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/stacking/run_log_view.h"
#include "ui/stacking/stacking_view.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tarvo {

namespace {

constexpr int framingWidth = 252;
constexpr int statusMinimumHeight = 34;
constexpr int livePictureMinimumHeight = 178;
constexpr int runLogHeight = 77;
constexpr double liveFrameOpacity = 0.34;
// A typed duration, which QTimer::setInterval() takes as it is, so no unit has to be converted by
// hand.
constexpr auto clockTick = std::chrono::seconds(1);

TextStyle mutedCaption() { return {.font = SorvelType::caption(), .colour = SorvelTheme::muted()}; }

}  // namespace

// A start time ahead of the clock would give negative seconds, so they count as zero. The seconds
// are padded to two digits and the minutes are not: 65 gives "1:05".
QString elapsedText(int64_t seconds) {
    seconds = std::max<int64_t>(seconds, 0);
    return DisplayText("Tiempo transcurrido · ").text() +
           QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString progressText(double progress) {
    // The finite test has to come first, because std::clamp hands a NaN straight back. Not a
    // number and both infinities read as 0, while a finite overshoot such as 1.2 is held at 100.
    // The no-break space below keeps the number and its sign on one line.
    const double percent = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) * 100 : 0.0;
    // Written as every other number the window shows, whatever locale the process started with.
    return QString::fromStdString(fixedLocaleNumber(percent, 1)) + QStringLiteral("\u00a0%");
}

// Falls from the most specific caption to the least: index, total and name while a light is being
// processed, the bare file name when there is no index, and a general phrase without a snapshot or
// name. Index 3 of 20 with "a.fits" reads "Procesando 3/20 · a.fits".
QString incomingCaption(const std::optional<StackLiveSnapshot>& snapshot) {
    if (!snapshot || !snapshot->filename) return DisplayText("Toma en procesamiento").text();
    if (snapshot->processingIndex)
        return localizedText("Procesando %@/%@ · %@", {std::to_string(*snapshot->processingIndex),
                                                       std::to_string(snapshot->total), *snapshot->filename});
    return QString::fromStdString(*snapshot->filename);
}

// The snapshot's seconds name the group, and its count and total say how many lights have gone in.
QString stackCaption(const std::optional<StackLiveSnapshot>& snapshot) {
    if (!snapshot) return DisplayText("Preparando el grupo").text();
    return localizedText(
        "%@ · %@ de %@ lights incorporados",
        {StackGroup::label(snapshot->seconds), std::to_string(snapshot->count), std::to_string(snapshot->total)});
}

// The ink ground with the picture fitted on it.
class LivePanel::Area : public QWidget {
public:
    void setPicture(const LiveImage& picture, bool hardPixels) {
        // The same picture with the same pixel mode returns before the conversion and the repaint,
        // so callers may pass the current picture again at every update.
        if (picture == source_ && hardPixels == hardPixels_) return;
        source_ = picture;
        picture_ = pictureOf(picture);
        hardPixels_ = hardPixels;
        update();
    }
    // Answers from the converted image, not from the source, so a source that gave no usable image
    // counts as empty too.
    bool empty() const { return picture_.isNull(); }

protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        painter.fillRect(rect(), SorvelTheme::ink());
        paintFitted(painter, picture_, rect(), hardPixels_);
    }

private:
    LiveImage source_;
    QImage picture_;
    bool hardPixels_ = false;
};

LivePanel::LivePanel(const QString& title, const QString& placeholder, const QColor& accent, const QString& symbol,
                     QWidget* parent)
    : QWidget(parent),
      subtitle_(new ElidedText(mutedCaption())),
      area_(new Area),
      placeholder_(new SorvelImagePlaceholder(placeholder, symbol)) {
    area_->setAccessibleName(title);
    auto* heading = label(title, {.font = SorvelType::semibold(SorvelType::subheadline()), .colour = accent});

    auto* pictures = new QWidget;
    auto* stack = new QStackedLayout(pictures);
    // The placeholder goes in first because a QStackedLayout makes its first widget the current
    // one. The panel therefore starts on it, before any call to setPicture().
    stack->addWidget(placeholder_);
    stack->addWidget(area_);
    pictures->setMinimumHeight(livePictureMinimumHeight);
    pictures->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(symbolLabel(symbol, heading), 0, Qt::AlignLeft);
    layout->addWidget(subtitle_);
    // The stretch of 1 gives spare height to the picture frame, while the heading and subtitle
    // keep their own.
    layout->addWidget(sorvelImageFrame(pictures, SorvelTheme::withOpacity(accent, liveFrameOpacity)), 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void LivePanel::setSubtitle(const QString& subtitle) {
    subtitle_->setText(subtitle);
    // The subtitle is elided when space is short, so the tooltip carries the full text.
    setPlainToolTip(subtitle_, subtitle);
}

QString LivePanel::subtitle() const { return subtitle_->text(); }

void LivePanel::setPicture(const LiveImage& picture, bool hardPixels) {
    area_->setPicture(picture, hardPixels);
    // The layout is found through the area's parent, so the area must stay a direct child of the
    // widget that holds the QStackedLayout. The cast is unchecked: wrapping the area in another
    // widget or changing the layout's type would break it.
    auto* stack = static_cast<QStackedLayout*>(area_->parentWidget()->layout());
    // The area must have its new picture by now, since empty() makes the choice. A null picture
    // brings the placeholder back. The cast gives both branches one pointer type, as neither class
    // derives from the other.
    stack->setCurrentWidget(area_->empty() ? static_cast<QWidget*>(placeholder_) : area_);
}

bool LivePanel::showsPicture() const { return !area_->empty(); }

namespace {

QWidget* header(StackingView& view) {
    auto& ui = view.ui();
    auto& session = view.session();
    // The setter stores the framing before it refreshes, so whatever reads liveDetail during the
    // refresh gets the new value.
    auto* framing = segmentedPicker(ui, "Encuadre de las vistas en directo", "Campo completo", "Detalle nativo",
                                    link([&view] { return view.state().liveDetail; },
                                         [&view](bool on) {
                                             view.state().liveDetail = on;
                                             view.refresh();
                                         }),
                                    framingWidth);
    setPlainToolTip(framing,
                    DisplayText("Detalle nativo amplía el centro de cada imagen a resolución del sensor.").text());

    auto* elapsed = label(QString(), {.font = SorvelType::callout(), .colour = SorvelTheme::muted(), .figures = true});
    // Works out the time afresh from the start at every tick, so late or missed ticks add no
    // drift. The cast drops fractions: 61.9 seconds show as 1:01. The present comes from the
    // view's scheduler, the clock that startedAt() is measured against here.
    const auto tick = [elapsed, &view, &session] {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(view.scheduler().now() - session.startedAt()).count();
        elapsed->setText(elapsedText(seconds));
    };
    // The label owns the timer and is also the context of the connection, so the ticking ends with
    // the label.
    auto* clock = new QTimer(elapsed);
    clock->setInterval(clockTick);
    QObject::connect(clock, &QTimer::timeout, elapsed, tick);
    clock->start();
    // A changed start time updates the label through the same tick, without waiting for the
    // timer's next second.
    ui.watch(
        elapsed, [&session] { return session.startedAt(); }, [tick](auto) { tick(); });

    return row(12, {label("Registrando y apilando", {.font = SorvelType::headline(), .colour = SorvelTheme::text()}),
                    spacer(), framing, elapsed});
}

QWidget* progressPanel(StackingView& view) {
    auto& ui = view.ui();
    auto& session = view.session();
    auto* percent = ui.text([&session] { return progressText(session.progress()); },
                            {.font = SorvelType::callout(), .colour = SorvelTheme::text(), .figures = true});

    auto* bar = new QProgressBar;
    // A thousand steps make one step a tenth of a percent, the same precision as the figure above
    // the bar: 0.4567 becomes step 457.
    constexpr int steps = 1000;
    bar->setRange(0, steps);
    bar->setTextVisible(false);
    bar->setAccessibleName(DisplayText("Avance estimado del apilado").text());
    bar->setStyleSheet(QStringLiteral("QProgressBar::chunk { background: %1; }").arg(SorvelTheme::parchment().name()));
    ui.watch(
        bar, [&session] { return session.progress(); },
        [bar](double progress) {
            // The same treatment as in progressText(): a value that is not finite becomes 0 before
            // the clamp, so the bar and the figure agree and no NaN reaches the integer cast.
            bar->setValue(
                static_cast<int>(std::round(std::clamp(std::isfinite(progress) ? progress : 0.0, 0.0, 1.0) * steps)));
        });

    auto* status = new LineLimitedText(QString(), {.font = SorvelType::callout(), .colour = SorvelTheme::text()}, 2);
    // Holds the row at a minimum height, so that a short or empty status does not let it collapse.
    status->setMinimumHeight(statusMinimumHeight);
    ui.watch(
        status, [&session] { return session.status(); },
        [status](const std::string& text) { status->setText(QString::fromStdString(text)); });

    auto* cancelling =
        ui.shownWhen([&session] { return session.cancelling(); },
                     label("Cancelación solicitada. Esperando a que termine la operación actual.", captionStyle()));

    return sorvelPanel(
        column(6, {row(8, {label("Avance estimado", {.font = SorvelType::callout(), .colour = SorvelTheme::text()}),
                           spacer(), percent}),
                   bar, status, cancelling}),
        {.padding = 9});
}

// Gathers what both panels show into one comparable value. The defaulted equality covers each
// field, so one added here takes part in the comparison without further code.
struct LiveShown {
    LiveImage cumulative, original;
    QString stackCaption, incomingCaption;
    bool detail;
    friend bool operator==(const LiveShown&, const LiveShown&) = default;
};

QWidget* livePanels(StackingView& view) {
    auto& ui = view.ui();
    auto& session = view.session();
    auto* stack =
        new LivePanel(DisplayText("Apilado en vivo").text(), DisplayText("Esperando el primer light alineado").text(),
                      SorvelTheme::parchment(), QStringLiteral("square.stack"));
    auto* incoming =
        new LivePanel(DisplayText("Light original").text(), DisplayText("Esperando el primer light").text(),
                      SorvelTheme::gold(), QStringLiteral("photo"));
    auto* panels = new QWidget;
    auto* layout = new QHBoxLayout(panels);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(stack, 1, Qt::AlignTop);
    layout->addWidget(incoming, 1, Qt::AlignTop);
    // Clears the top alignment given just above. An aligned widget keeps to its size hint, while
    // one without alignment fills its cell, which lets the panels grow with the window.
    layout->setAlignment(stack, {});
    layout->setAlignment(incoming, {});
    panels->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    // The panels follow the snapshot and the framing; a change of framing
    // shows the current snapshot's other pictures at once.
    ui.watch(
        panels,
        [&session, &view] {
            const auto& frames = session.liveFrames();
            const bool detail = view.state().liveDetail;
            // Without a snapshot both pictures are null and the panels fall back on their
            // placeholders. The framing picks the same kind of picture for both, so a field view
            // never stands beside a detail crop.
            return LiveShown{frames ? (detail ? frames->cumulativeDetail : frames->cumulative) : nullptr,
                             frames ? (detail ? frames->originalDetail : frames->original) : nullptr,
                             stackCaption(frames), incomingCaption(frames), detail};
        },
        [stack, incoming](const LiveShown& shown) {
            stack->setSubtitle(shown.stackCaption);
            incoming->setSubtitle(shown.incomingCaption);
            // The framing doubles as the pixel mode: detail crops are drawn with hard pixels,
            // field pictures without.
            stack->setPicture(shown.cumulative, shown.detail);
            incoming->setPicture(shown.original, shown.detail);
        });
    return panels;
}

}  // namespace

QWidget* runningPanel(StackingView& view) {
    auto* logHeading = label("Registro del apilado",
                             {.font = SorvelType::semibold(SorvelType::caption()), .colour = SorvelTheme::muted()});
    auto* log = logView(view);
    // With the log at a fixed height, extra window height goes to the live panels, which expand.
    log->setFixedHeight(runLogHeight);
    auto* content = column(11, {header(view), progressPanel(view), livePanels(view),
                                leading(symbolLabel(QStringLiteral("terminal"), logHeading)), log});
    content->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    return content;
}

}  // namespace tarvo
