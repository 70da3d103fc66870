#include "ui/stacking/run_log_view.h"

#include "ui/design/layout.h"
#include "ui/design/panel.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/stacking/stacking_view.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QLocale>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>
#include <optional>

namespace tarvo {

namespace {

constexpr int inset = 10;
constexpr int rowSpacing = 5;
constexpr int columnSpacing = 10;

QFont logFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(SorvelType::caption().pixelSize() > 0 ? SorvelType::caption().pixelSize() : 10);
    return font;
}

}  // namespace

QString logTime(std::chrono::system_clock::time_point time) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const QLocale locale = QLocale::system();
    // The locale's own order and day period, without the time zone.
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.remove(QRegularExpression(QStringLiteral("\\s*\\(?t+\\)?")));
    return locale.toString(QDateTime::fromMSecsSinceEpoch(milliseconds).time(), format.trimmed());
}

RunLogView::RunLogView(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFont(logFont());
    setStyleSheet(QStringLiteral("QTextEdit { background: %1; border: none; }").arg(SorvelTheme::ink().name()));
    document()->setDocumentMargin(inset);
    setAccessibleName(DisplayText("Registro").text());
    // The document is laid out lazily: the end is followed as it grows,
    // until the user scrolls.
    auto* bar = verticalScrollBar();
    QObject::connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (following_) bar->setValue(maximum);
    });
    QObject::connect(bar, &QScrollBar::actionTriggered, this, [this](int) { following_ = false; });
}

// The log changes by whole entries: the document is written again whenever
// the list of entries differs, and followed to its end when the last changed.
namespace {

// How many entries at the front of `before` are gone from `after`, when the
// rest of `before` begins `after` unchanged: the usual case of a log that grows
// at its end and drops its oldest lines.
std::optional<size_t> droppedFront(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    if (before.empty() || after.empty()) return std::nullopt;
    const auto first = std::find(before.begin(), before.end(), after.front());
    if (first == before.end()) return std::nullopt;
    const auto kept = static_cast<size_t>(before.end() - first);
    if (kept > after.size() || !std::equal(first, before.end(), after.begin())) return std::nullopt;
    return static_cast<size_t>(first - before.begin());
}

}  // namespace

void RunLogView::show(const std::vector<StackLogEntry>& entries) {
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.id);
    if (ids == ids_) return;
    const bool newLast = ids.empty() || ids_.empty() || ids.back() != ids_.back();
    const auto dropped = droppedFront(ids_, ids);
    const size_t known = dropped ? ids_.size() - *dropped : 0;
    ids_ = std::move(ids);

    std::vector<QString> times;
    times.reserve(entries.size());
    int widest = 0;
    const QFontMetrics metrics(font());
    for (const auto& entry : entries) {
        times.push_back(logTime(entry.time));
        widest = std::max(widest, metrics.horizontalAdvance(times.back()));
    }
    const double timeWidth = widest + columnSpacing;

    QTextCursor cursor(document());
    cursor.beginEditBlock();
    size_t from = 0;
    if (dropped && timeWidth <= timeWidth_) {
        // Lines added at the end: only the oldest go and the new ones come,
        // so that a selection among the others survives.
        for (size_t k = 0; k < *dropped; ++k) {
            cursor.movePosition(QTextCursor::Start);
            cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
            cursor.removeSelectedText();
        }
        from = known;
    } else {
        document()->clear();
        timeWidth_ = timeWidth;
    }
    cursor.movePosition(QTextCursor::End);

    // One paragraph per entry: the time, a tab, and the message, whose
    // further lines hang under its first so that the time stays level with it.
    QTextBlockFormat paragraph;
    paragraph.setLeftMargin(timeWidth_);
    paragraph.setTextIndent(-timeWidth_);
    paragraph.setTabPositions({QTextOption::Tab(timeWidth_, QTextOption::LeftTab)});
    paragraph.setBottomMargin(rowSpacing);
    QTextCharFormat time;
    time.setForeground(SorvelTheme::muted());
    QTextCharFormat message;
    message.setForeground(SorvelTheme::text());
    for (size_t at = from; at < entries.size(); ++at) {
        if (at > 0) cursor.insertBlock();
        cursor.setBlockFormat(paragraph);
        cursor.insertText(times[at], time);  // insertText never reads markup
        cursor.insertText(QStringLiteral("\t"), message);
        QString text = QString::fromStdString(entries[at].message);
        text.replace(QLatin1Char('\t'), QLatin1Char(' '));
        cursor.insertText(text, message);
    }
    cursor.endEditBlock();
    if (newLast) {
        following_ = true;
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
}

void RunLogView::showEvent(QShowEvent* event) {
    QTextEdit::showEvent(event);
    if (ids_.empty()) return;
    following_ = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QWidget* logView(StackingView& view) {
    auto* log = new RunLogView;
    auto& session = view.session();
    view.ui().watch(
        log,
        [&session] {
            std::vector<std::string> ids;
            for (const auto& entry : session.log()) ids.push_back(entry.id);
            return ids;
        },
        [log, &session](const std::vector<std::string>&) { log->show(session.log()); });
    return sorvelImageFrame(log);
}

}  // namespace tarvo
