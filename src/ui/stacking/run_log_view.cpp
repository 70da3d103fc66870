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
void RunLogView::show(const std::vector<StackLogEntry>& entries) {
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const auto& entry : entries) ids.push_back(entry.id);
    if (ids == ids_) return;
    const bool newLast = ids.empty() || ids_.empty() || ids.back() != ids_.back();
    ids_ = std::move(ids);

    // One paragraph per entry: the time, a tab, and the message, whose
    // further lines hang under its first so that the time stays level with it.
    document()->clear();
    if (entries.empty()) return;
    const QFontMetrics metrics(font());
    const double timeWidth = metrics.horizontalAdvance(logTime(entries.back().time)) + columnSpacing;
    QTextBlockFormat paragraph;
    paragraph.setLeftMargin(timeWidth);
    paragraph.setTextIndent(-timeWidth);
    paragraph.setTabPositions({QTextOption::Tab(timeWidth, QTextOption::LeftTab)});
    paragraph.setBottomMargin(rowSpacing);
    QTextCharFormat time;
    time.setForeground(SorvelTheme::muted());
    QTextCharFormat message;
    message.setForeground(SorvelTheme::text());

    QTextCursor cursor(document());
    cursor.beginEditBlock();
    bool first = true;
    for (const auto& entry : entries) {
        if (!first) cursor.insertBlock();
        first = false;
        cursor.setBlockFormat(paragraph);
        cursor.insertText(logTime(entry.time), time);  // insertText never reads markup
        cursor.insertText(QStringLiteral("\t"), message);
        QString text = QString::fromStdString(entry.message);
        text.replace(QLatin1Char('\t'), QLatin1Char(' '));
        cursor.insertText(text, message);
    }
    cursor.endEditBlock();
    if (newLast) {
        following_ = true;
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
}

QWidget* runLogView(StackingView& view) {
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
