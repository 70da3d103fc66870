/*
 * Lets the user review the measured lights: a sortable table with a tick per light, a bar with the
 * criterion and bulk choices, and an inspector for one light. Data comes in one way: a watch in
 * the LightReview constructor reads the grades and the kept set, and a change runs update(), which
 * refreshes the model, refits the columns and renews the selection and the inspector. Ticks, the
 * space bar and the menu write only to the kept set in the inputs, and the table shows the result
 * when the watch brings it back. A light is known by its path, since its row changes with sorting
 * and with new grades.
 */
#include "ui/stacking/light_review.h"

#include "calibration/stack_input.h"
#include "platform/locale.h"
#include "platform/localized_text.h"
#include "ui/design/controls.h"
#include "ui/design/elided_text.h"
#include "ui/design/glyphs.h"
#include "ui/design/layout.h"
#include "ui/design/localized.h"
#include "ui/design/panel.h"
#include "ui/design/segmented_picker.h"
#include "ui/design/symbols.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/stacking/stack_image_view.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

// A column's title with its narrowest and its preferred width in pixels. The array below is
// indexed with the LightTable column numbers, so its entries must keep the order of that enum. The
// title is the key that headerData() hands to DisplayText, so the heading on screen can differ
// from it, and fitColumns() raises the widths where the heading needs more.
struct ColumnShape {
    const char* title;
    int minimum;
    int ideal;
};
// "Usar" keeps its width; the others share the room between their two widths.
constexpr ColumnShape columns[LightTable::columnTotal] = {
    {"Usar", 42, 42},       {"Archivo", 155, 230}, {"Exp.", 46, 62},  {"Estrellas", 56, 64}, {"FWHM (px)", 66, 76},
    {"Elongación", 67, 77}, {"Fondo", 52, 64},     {"Ruido", 48, 65}, {"Flujo", 51, 69},     {"Evaluación", 135, 200},
};

// A heading's padding, and the sort arrow that stands beside its title.
constexpr int headingPadding = 5;
constexpr int arrowSize = 8;
constexpr int arrowGap = 3;

constexpr int tableMinimumHeight = 210;
constexpr QSize inspectorImage{345, 170};
constexpr int inspectorTextWidth = 235;
constexpr int inspectorFieldLimit = 860;
constexpr double inspectorStretch = 35;

// Rich text makes Qt wrap a long tooltip, and pre-wrap keeps the spaces and line breaks of the
// text. Escaping comes first, so a file name such as "a<b>.fits" is shown as written and not read
// as markup.
QString plainToolTip(const QString& text) {
    return QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped());
}

// Lists of different length compare as different, because both ends are given to std::equal. Only
// the measurement and the reasons count: a grade that differs in anything else does not by itself
// refresh the review.
bool sameGrades(const std::vector<LightGrade>& a, const std::vector<LightGrade>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LightGrade& x, const LightGrade& y) {
        return x.measurement == y.measurement && x.reasons == y.reasons;
    });
}

// What the review shows, compared as a whole on each refresh.
struct Shown {
    std::vector<LightGrade> grades;
    LightSet kept;
    friend bool operator==(const Shown& a, const Shown& b) {
        return a.kept == b.kept && sameGrades(a.grades, b.grades);
    }
};

QColor verdictColour(const LightGrade& grade) {
    return grade.recommended() ? SorvelTheme::muted() : SorvelTheme::warning();
}

}  // namespace

namespace {

constexpr int metricFractionDigits = 2;

// Values that two decimals would show as 0.00 or round to 0.01, such as 0.0042. Zero itself is
// left out and takes the ordinary format.
bool smallMetric(double value) { return value != 0 && std::abs(value) < 0.01; }

// A cell drawn by the style without its text, then its text within the room
// the cell gives it, in the style's colours: the cell's own, or the
// selection's.
class TextCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The option is copied and its text taken out, so that the style paints the background, the
    // selection and the focus without writing the text a second time. Font, alignment and colours
    // come from the model's roles through initStyleOption(). On a selected row the highlight
    // colour replaces the model's foreground, so a warning verdict stays readable there.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        const QString text = cell.text;
        cell.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
        // The margin an item view's style leaves beside a text. LightTableView::neededWidth()
        // repeats this sum, and the two must agree, or columns would be fitted too narrow for what
        // is drawn here.
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QRect room = roomFor(cell, text, index, margin);
        const bool selected = cell.state & QStyle::State_Selected;
        // The view paints its cells with one painter, so font and pen must be put back before the
        // next cell.
        painter->save();
        painter->setFont(cell.font);
        painter->setPen(cell.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(room, static_cast<int>(cell.displayAlignment),
                          cell.fontMetrics.elidedText(text, cell.textElideMode, room.width()));
        painter->restore();
    }

protected:
    // Where in its cell a text stands, `margin` being the style's on each side.
    virtual QRect roomFor(const QStyleOptionViewItem& cell, const QString& text, const QModelIndex& index,
                          int margin) const = 0;
};

// A verdict starts at its heading's padding, clear of the figures before it;
// a selected row's colour still fills the whole cell.
class VerdictDelegate : public TextCellDelegate {
public:
    using TextCellDelegate::TextCellDelegate;

protected:
    QRect roomFor(const QStyleOptionViewItem& cell, const QString&, const QModelIndex&, int margin) const override {
        return cell.rect.adjusted(headingPadding + margin, 0, -margin, 0);
    }
};

// A measured number stands right-aligned with its decimal separator where
// its column's other numbers have theirs: the text is the number's own, with
// room on its right for the decimals it lacks. Where the cell is too narrow
// for that, the number keeps its whole text at the cell's edge.
class MetricDelegate : public TextCellDelegate {
public:
    using TextCellDelegate::TextCellDelegate;

protected:
    QRect roomFor(const QStyleOptionViewItem& cell, const QString& text, const QModelIndex& index,
                  int margin) const override {
        const QRect room = cell.rect.adjusted(margin, 0, -margin, 0);
        // The text is right-aligned by the model's alignment role, so taking the inset off the
        // right edge of the room moves the number left by that much. The digits are those of the
        // widest fraction in the column, as LightTable::update() counted them.
        const int inset = decimalInset(cell.fontMetrics, text, index.data(LightTable::decimalsRole).toInt());
        return cell.fontMetrics.horizontalAdvance(text) + inset <= room.width() ? room.adjusted(0, 0, -inset, 0) : room;
    }
};

}  // namespace

// The text of a measure: a dash for one that is absent or not finite, two significant digits for a
// small one, else the column's usual decimals. So 0.0042 stays "0.0042", with the locale's
// separator, where two decimals would have lost it.
std::string metric(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) return "—";
    if (smallMetric(*value)) return localePrintf("%.2g", *value);
    return localeNumber(*value, metricFractionDigits);
}

// Counts what follows the decimal separator in the text as shown, so that it agrees with what the
// cell draws: "0.0042" gives 4, and a dash or a number without separator gives 0. The separator's
// own length is subtracted because it is a string and may take more than one byte.
int metricDigits(std::optional<double> value) {
    const std::string text = metric(value);
    const auto separator = text.rfind(decimalSeparator());
    return separator == std::string::npos ? 0 : static_cast<int>(text.size() - separator - decimalSeparator().size());
}

// The room a number leaves free on its right: the width of the separator and the column's digits,
// less the width of the separator and decimals it has itself. In a column of 4 digits "0.15"
// leaves the width of two digits, and a text without separator leaves the whole of ".0000". A
// column of 0 digits gives no inset, and a text wider than the room gives 0, not a negative value.
int decimalInset(const QFontMetrics& font, const QString& text, int columnDigits) {
    const QString separator = QString::fromStdString(decimalSeparator());
    const int room = columnDigits > 0 ? font.horizontalAdvance(separator + QString(columnDigits, QLatin1Char('0'))) : 0;
    const auto at = text.lastIndexOf(separator);
    return std::max(0, room - (at < 0 ? 0 : font.horizontalAdvance(text.mid(at))));
}

LightTable::LightTable(std::function<void(const std::filesystem::path&, bool)> choose, QObject* parent)
    : QAbstractTableModel(parent), choose_(std::move(choose)) {}

// Takes new grades and the new kept set. The digits are counted afresh from the incoming grades,
// before any signal goes out, because the repaint and the column fit that follow read them through
// decimalsRole; starting at zero lets a column shrink again when its longest number is gone.
void LightTable::update(std::vector<LightGrade> grades, LightSet kept) {
    digits_.fill(0);
    for (const auto& grade : grades)
        for (const int column : {fwhm, elongation, sky, noise, flux})
            digits_[column] = std::max(digits_[column], metricDigits(measured(grade, column)));
    // The same paths in the same order mean that only values or ticks changed. Then dataChanged is
    // enough and rows_ stays valid, while a model reset would drop the view's selection and
    // current row on every tick.
    const bool sameRows =
        std::equal(grades.begin(), grades.end(), grades_.begin(), grades_.end(),
                   [](const LightGrade& a, const LightGrade& b) { return a.measurement.path == b.measurement.path; });
    if (sameRows) {
        grades_ = std::move(grades);
        kept_ = std::move(kept);
        // With no rows the last index would be row -1, so nothing is announced.
        if (!grades_.empty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnTotal - 1));
        return;
    }
    beginResetModel();
    grades_ = std::move(grades);
    kept_ = std::move(kept);
    rows_.clear();
    for (int row = 0; row < static_cast<int>(grades_.size()); ++row) rows_.emplace(grades_[row].measurement.path, row);
    endResetModel();
}

std::optional<int> LightTable::rowOf(const std::filesystem::path& id) const {
    const auto found = rows_.find(id);
    if (found == rows_.end()) return std::nullopt;
    return found->second;
}

int LightTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(grades_.size());
}
int LightTable::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Column::columnTotal; }

std::optional<double> LightTable::measured(const LightGrade& grade, int column) {
    const auto& m = grade.measurement;
    switch (column) {
        case fwhm:
            return m.fwhm;
        case elongation:
            return m.axisRatio;
        case sky:
            return m.sky;
        case noise:
            return m.noise;
        case flux:
            return m.brightFlux;
        default:
            return std::nullopt;
    }
}

// The text of a cell. The tick column has none and falls to the default; its state comes from the
// check role. A light that could not be measured shows a dash for its stars rather than a count.
QVariant LightTable::display(const LightGrade& grade, int column) const {
    switch (column) {
        case file:
            return QString::fromStdString(grade.name());
        case exposure:
            return QString::fromStdString(StackGroup::label(grade.seconds()));
        case stars:
            return grade.canSelect() ? QString::number(grade.stars()) : QStringLiteral("—");
        case fwhm:
        case elongation:
        case sky:
        case noise:
        case flux:
            return QString::fromStdString(metric(measured(grade, column)));
        case verdict:
            return QString::fromStdString(grade.localizedVerdict());
        default:
            return {};
    }
}

// Sorting uses the values themselves rather than their texts, so that 10 comes after 9 and two
// numbers that look alike when rounded still have an order. The verdict sorts by its unlocalized
// text, so its order is the same in every language. The tick column has no key.
QVariant LightTable::sortKey(const LightGrade& grade, int column) const {
    switch (column) {
        case file:
            return QString::fromStdString(grade.name());
        case exposure:
            return grade.seconds();
        case stars:
            return static_cast<qlonglong>(grade.stars());
        case fwhm:
            return grade.size();
        case elongation:
            return grade.elongation();
        case sky:
            return grade.sky();
        case noise:
            return grade.noise();
        case flux:
            return grade.flux();
        case verdict:
            return QString::fromStdString(grade.verdict());
        default:
            return {};
    }
}

QVariant LightTable::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& grade = grades_[static_cast<size_t>(index.row())];
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
            return display(grade, column);
        case sortRole:
            return sortKey(grade, column);
        case idRole:
            return QString::fromStdString(grade.measurement.path.string());
        // Zero for the columns update() does not count, which gives their cells no inset in
        // neededWidth().
        case decimalsRole:
            return digits_[static_cast<size_t>(column)];
        case Qt::CheckStateRole:
            if (column != use) return {};
            return kept_.contains(grade.measurement.path) ? Qt::Checked : Qt::Unchecked;
        case Qt::AccessibleTextRole:
            if (column == use) return localizedText("Usar %@", {grade.name()});
            return display(grade, column);
        case Qt::ToolTipRole:
            if (column == file || column == verdict) return plainToolTip(display(grade, column).toString());
            return {};
        case Qt::ForegroundRole:
            // The verdict has its own colour whether or not the light was measured. File and
            // exposure keep the normal colour, as they are known even for a light that could not
            // be read; the other columns are muted for it. An empty value leaves the choice to the
            // style.
            if (column == verdict) return verdictColour(grade);
            if (column == exposure || column == file) return {};
            return grade.canSelect() ? QVariant() : QVariant(SorvelTheme::muted());
        case Qt::TextAlignmentRole:
            if (column == file || column == verdict) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
            return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        default:
            return {};
    }
}

QVariant LightTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnTotal) return {};
    if (role == Qt::DisplayRole) return DisplayText(columns[section].title).text();
    if (role == Qt::TextAlignmentRole) {
        const bool words = section == use || section == file || section == verdict;
        return QVariant((words ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    }
    return {};
}

// Only the tick column can be checked. LightTableView::keyPressEvent() reads the enabled flag set
// here to decide whether the space bar may change a light.
Qt::ItemFlags LightTable::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (index.column() == use) {
        flags |= Qt::ItemIsUserCheckable;
        // A light that could not be measured shows its state but cannot change it.
        if (!grades_[static_cast<size_t>(index.row())].canSelect()) flags &= ~Qt::ItemIsEnabled;
    }
    return flags;
}

// Passes the choice on through choose_ and changes nothing in the model: kept_ still holds the old
// set when this returns, and the tick moves when update() delivers the new one. Nothing is to be
// stored here, or the table and the inputs could disagree.
bool LightTable::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != use || role != Qt::CheckStateRole) return false;
    const auto& grade = grades_[static_cast<size_t>(index.row())];
    if (!grade.canSelect()) return false;
    choose_(grade.measurement.path, value.toInt() == Qt::Checked);
    return true;
}

// Compares by the sorted column, then by exposure, then by file name, then by source row, so that
// two different rows do not tie and the order does not depend on the sort algorithm.
bool LightSort::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const auto key = [](const QModelIndex& index, int column) {
        return index.sibling(index.row(), column).data(LightTable::sortRole);
    };
    const auto compare = [](const QVariant& a, const QVariant& b) {
        if (a.typeId() == QMetaType::QString) return a.toString().compare(b.toString(), Qt::CaseSensitive);
        const double x = a.toDouble();
        const double y = b.toDouble();
        return x < y ? -1 : (y < x ? 1 : 0);
    };
    if (const int order = compare(left.data(LightTable::sortRole), right.data(LightTable::sortRole)); order != 0)
        return order < 0;
    // Ties keep the default order whatever the direction asked for.
    const bool ascending = sortOrder() == Qt::AscendingOrder;
    // For a descending sort Qt calls this with the two rows exchanged, so the tie-breakers are
    // turned round to come out ascending. With equal FWHM and exposures of 60 and 120 s, Qt asks
    // whether the 120 s row is less than the 60 s one; the order is 1, the answer is true, and the
    // 60 s row stands first.
    for (const int column : {LightTable::exposure, LightTable::file}) {
        if (const int order = compare(key(left, column), key(right, column)); order != 0)
            return ascending ? order < 0 : order > 0;
    }
    return ascending ? left.row() < right.row() : left.row() > right.row();
}

// The width at which a heading shows its title whole. Every column but the tick column counts the
// arrow too, sorted or not, so that choosing a sort column does not cut its title: 5 + 5 for the
// padding and 3 + 8 for the arrow make 21 pixels beyond the text.
int LightTableHeader::titleWidth(int section) const {
    if (!model()) return 0;
    const QString title = model()->headerData(section, orientation()).toString();
    const bool sortable = section != LightTable::use;
    return figuresWidth(title, font()) + 2 * headingPadding + (sortable ? arrowGap + arrowSize : 0);
}

// The title in the muted colour (the sorted column's in the text colour),
// with the sort arrow after a title read from the left and before one
// aligned to the right, so that the arrow never covers it.
void LightTableHeader::paintSection(QPainter* painter, const QRect& rect, int section) const {
    // The whole section is painted here, background and lower line included, as the base class is
    // not called.
    if (!model()) return;
    painter->save();
    painter->fillRect(rect, SorvelTheme::panel());
    painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), SorvelTheme::keyline());
    const QString title = model()->headerData(section, orientation()).toString();
    const bool right =
        Qt::Alignment(model()->headerData(section, orientation(), Qt::TextAlignmentRole).toInt()) & Qt::AlignRight;
    const bool sorted = isSortIndicatorShown() && sortIndicatorSection() == section;
    const QFontMetrics metrics(font());
    const int room = rect.width() - 2 * headingPadding;
    const int natural = metrics.horizontalAdvance(title);
    const int width = std::min(natural, room);
    // QRect::right() is the last pixel inside, hence the + 1. For a right-aligned section from
    // 100, 76 wide, with a title of 40, the title starts at 176 - 5 - 40 = 131 and the arrow,
    // below, at 131 - 3 - 8 = 120. An elided title takes the full room, so the arrow then has none
    // left inside the padding; fitColumns() avoids this by keeping sortable columns at
    // titleWidth() or more.
    const int left = right ? rect.right() + 1 - headingPadding - width : rect.left() + headingPadding;
    painter->setFont(font());
    painter->setPen(sorted ? SorvelTheme::text() : SorvelTheme::muted());
    painter->drawText(QRect(left, rect.top(), width + 1, rect.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      natural <= room ? title : metrics.elidedText(title, Qt::ElideRight, room));
    if (sorted) {
        const int x = right ? left - arrowGap - arrowSize : left + width + arrowGap;
        const QString arrow = sortIndicatorOrder() == Qt::AscendingOrder ? QStringLiteral("style-chevron-up")
                                                                         : QStringLiteral("style-chevron-down");
        SorvelSymbol::paint(*painter, arrow, QRectF(x, rect.top(), arrowSize, rect.height()), arrowSize,
                            SorvelTheme::gold());
    }
    painter->restore();
}

// The least width for a column: its heading, and for figures also the widest cell over all rows.
// File names and verdicts count by their heading alone, because they can be elided while a cut
// number would mislead. Without a LightTableHeader the heading counts as 0.
int LightTableView::neededWidth(int column) const {
    const auto* heading = dynamic_cast<const LightTableHeader*>(horizontalHeader());
    int needed = heading ? heading->titleWidth(column) : 0;
    const bool figures = column != LightTable::use && column != LightTable::file && column != LightTable::verdict;
    if (!figures || !model()) return needed;
    // The same margin on both sides as TextCellDelegate::paint() takes.
    const int margin = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1);
    // A number takes the room its decimal separator's place leaves on its right too.
    const QFontMetrics metrics(font());
    for (int row = 0; row < model()->rowCount(); ++row) {
        const auto cell = model()->index(row, column);
        const QString text = cell.data().toString();
        const int inset = decimalInset(metrics, text, cell.data(LightTable::decimalsRole).toInt());
        needed = std::max(needed, figuresWidth(text, font()) + inset + margin);
    }
    return needed;
}

// Shares the viewport's width among the columns and replaces any widths set by hand. It runs on
// each resize and after each update, since new figures can widen a column's minimum.
void LightTableView::fitColumns() {
    const int room = viewport()->width();
    // Each column at least as wide as its title and its widest figures.
    std::array<ColumnShape, LightTable::columnTotal> shapes;
    int minimum = 0;
    int ideal = 0;
    for (int column = 0; column < LightTable::columnTotal; ++column) {
        auto shape = columns[column];
        if (column != LightTable::use) shape.minimum = std::max(shape.minimum, neededWidth(column));
        shape.ideal = std::max(shape.ideal, shape.minimum);
        shapes[column] = shape;
        minimum += shape.minimum, ideal += shape.ideal;
    }
    // How far the columns go from minimum to ideal. If no heading or figure needs more, the
    // minimums add up to 718 and the ideals to 949: a viewport of 800 gives 82 / 231 = 0.355, and
    // the file column gets 155 + 26 = 181. Below 718 the share is 0 and the table scrolls
    // sideways. Equal sums would divide by zero, so they take 1.
    const double share = ideal == minimum ? 1.0 : std::clamp(double(room - minimum) / (ideal - minimum), 0.0, 1.0);
    int used = 0;
    for (int column = 0; column < LightTable::columnTotal; ++column) {
        const auto& shape = shapes[column];
        const int width = shape.minimum + static_cast<int>(std::floor(share * (shape.ideal - shape.minimum)));
        horizontalHeader()->resizeSection(column, width);
        used += width;
    }
    // Room beyond the ideal widths goes to the file names and the verdicts.
    if (const int extra = room - used; extra > 0) {
        // This also hands out the pixels lost by rounding down, so the columns fill the viewport
        // exactly. The verdict takes the odd pixel: of 51 extra, 25 go to the file and 26 to the
        // verdict.
        horizontalHeader()->resizeSection(LightTable::file, columnWidth(LightTable::file) + extra / 2);
        horizontalHeader()->resizeSection(LightTable::verdict, columnWidth(LightTable::verdict) + extra - extra / 2);
    }
}

void LightTableView::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    fitColumns();
}

// Frames the current row while the table has focus. It is drawn after the base class so that the
// cells do not cover it, and from the first to the last column, which marks the row as a whole
// rather than one cell.
void LightTableView::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    const auto current = currentIndex();
    if (!hasFocus() || !current.isValid()) return;
    const QRect first = visualRect(current.sibling(current.row(), 0));
    const QRect last = visualRect(current.sibling(current.row(), LightTable::columnTotal - 1));
    QPainter painter(viewport());
    strokeInside(painter, QRectF(first.united(last)), 0, SorvelTheme::gold());
}

// The row's frame depends on focus, so gaining it, and losing it below, repaints the viewport.
void LightTableView::focusInEvent(QFocusEvent* event) {
    QTableView::focusInEvent(event);
    viewport()->update();
}

void LightTableView::focusOutEvent(QFocusEvent* event) {
    QTableView::focusOutEvent(event);
    viewport()->update();
}

// The space bar without modifiers turns the tick of the current row, whichever column is current.
// Other keys go to the base class.
void LightTableView::keyPressEvent(QKeyEvent* event) {
    const auto current = currentIndex();
    if (event->key() != Qt::Key_Space || event->modifiers() != Qt::NoModifier || !current.isValid()) {
        QTableView::keyPressEvent(event);
        return;
    }
    const auto use = current.sibling(current.row(), LightTable::use);
    if (use.flags().testFlag(Qt::ItemIsEnabled)) {
        const bool on = use.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        model()->setData(use, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }
    // Accepted even when the light cannot be chosen, so that the key does nothing there instead of
    // passing on to another widget.
    event->accept();
}

// Builds the model, the sorting proxy and the widgets, and starts the watch last, because update()
// uses the count label, the table and the inspector's container, all of which must exist by then.
LightReview::LightReview(Ui& ui, Scheduler& scheduler, Inputs inputs, QWidget* parent)
    : QWidget(parent),
      scheduler_(scheduler),
      inputs_(std::move(inputs)),
      model_(new LightTable(
          [this](const std::filesystem::path& id, bool on) {
              // The set is copied, changed and set again as a whole, so the change goes through
              // the input's setter and reaches the watch.
              auto kept = inputs_.kept.get();
              if (on)
                  kept.insert(id);
              else
                  kept.erase(id);
              inputs_.kept.set(kept);
          },
          this)),
      sorted_(new LightSort(this)) {
    sorted_->setSourceModel(model_);
    sorted_->setSortRole(LightTable::sortRole);
    // Rows move to their new place when their values change, without another click on the heading.
    sorted_->setDynamicSortFilter(true);
    inspector_ = new QWidget;
    auto* inspectorLayout = new QVBoxLayout(inspector_);
    inspectorLayout->setContentsMargins(0, 0, 0, 0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(11);
    layout->addWidget(header(ui));
    layout->addWidget(tableFrame(), 1);
    // The table keeps its height, and the inspector its picture whole, when
    // the window is short: what else the review shows stands beside the
    // inspector rather than above or below it.
    if (auto* beside = inputs_.besideInspector) {
        inspector_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        beside->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* lower = new QHBoxLayout;
        lower->setSpacing(11);
        lower->addWidget(inspector_);
        lower->addWidget(beside, 1);
        layout->addLayout(lower);
    } else {
        layout->addWidget(inspector_);
    }

    ui.watch(
        this,
        [this] {
            return Shown{inputs_.grades(), inputs_.kept.get()};
        },
        [this](const Shown& shown) { update(shown.grades, shown.kept); });
}

// The bar above the table: the count of kept lights, the criterion, the automatic selection and
// the menu for all lights at once.
QWidget* LightReview::header(Ui& ui) {
    count_ = label(QString(), {.font = SorvelType::headline(), .colour = SorvelTheme::parchment(), .figures = true});

    auto* criterion = new QComboBox;
    criterion->setAccessibleName(DisplayText("Criterio").text());
    for (const auto preset : allQualityPresets)
        criterion->addItem(QString::fromStdString(localizedKey(rawValue(preset))), static_cast<int>(preset));
    criterion->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    criterion->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // activated is sent only for a choice made by the user, not for setCurrentIndex(). So the
    // watch below can show a preset set elsewhere without writing it back. The preset travels as
    // item data, which keeps both independent of the order of the entries.
    QObject::connect(criterion, &QComboBox::activated, criterion, [this, criterion](int at) {
        inputs_.preset.set(static_cast<QualityPreset>(criterion->itemData(at).toInt()));
    });
    ui.watch(
        criterion, [this] { return inputs_.preset.get(); },
        [criterion](QualityPreset preset) {
            criterion->setCurrentIndex(criterion->findData(static_cast<int>(preset)));
        });

    auto* selection = menuButton("Selección");
    auto* menu = new QMenu(selection);
    menu->addAction(withoutMnemonics(DisplayText("Marcar todas las legibles").text()), this, [this] {
        // Takes the same lights that setData() lets the user tick, whatever the criterion says of
        // them, and replaces the kept set in one step.
        LightSet readable;
        for (const auto& grade : inputs_.grades())
            if (grade.canSelect()) readable.insert(grade.measurement.path);
        inputs_.kept.set(readable);
    });
    menu->addAction(withoutMnemonics(DisplayText("Desmarcar todas").text()), this, [this] { inputs_.kept.set({}); });
    selection->setMenu(menu);

    return sorvelPanel(row(12,
                           {
                               symbolLabel(QStringLiteral("checkmark.circle.fill"), count_),
                               spacer(),
                               label("Criterio", {.font = SorvelType::callout(), .colour = SorvelTheme::muted()}),
                               criterion,
                               borderedButton("Aplicar selección automática", [this] { inputs_.applyAutomatic(); }),
                               selection,
                           }),
                       {.padding = 9});
}

// Builds the table. The order matters: the selection model exists only after setModel(), and the
// header must be replaced before columnsHeader is read and set up. Another setModel() later would
// bring a new selection model, without the connection made at the end.
QWidget* LightReview::tableFrame() {
    table_ = new LightTableView;
    table_->setModel(sorted_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setAlternatingRowColors(false);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideMiddle);
    table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setMinimumHeight(tableMinimumHeight);
    table_->setFrameShape(QFrame::NoFrame);
    // The first arg() call fills %1 to %5 with colours, and the second fills the one place left,
    // %6, with the padding. A new placeholder has to keep this numbering in step with both calls.
    table_->setStyleSheet(QStringLiteral("QTableView { border: none; }"
                                         "QHeaderView::section { padding: 4px %6px; }"
                                         "QTableView::indicator { width: 13px; height: 13px; border-radius: 3px;"
                                         " border: 1px solid %1; background: %2; }"
                                         "QTableView::indicator:checked { background: %3; border-color: %3; }"
                                         "QTableView::indicator:disabled { border-color: %4; }"
                                         "QTableView::indicator:checked:disabled { background: %5; border-color: %5; }")
                              .arg(SorvelTheme::withOpacity(SorvelTheme::text(), 0.34).name(QColor::HexArgb),
                                   SorvelTheme::ink().name(), SorvelTheme::gold().name(),
                                   SorvelTheme::keyline().name(QColor::HexArgb),
                                   SorvelTheme::withOpacity(SorvelTheme::gold(), 0.45).name(QColor::HexArgb))
                              .arg(headingPadding));
    table_->setHorizontalHeader(new LightTableHeader(table_));
    // The view does not own its delegates; the table as their parent deletes them.
    table_->setItemDelegateForColumn(LightTable::verdict, new VerdictDelegate(table_));
    for (const int column :
         {LightTable::fwhm, LightTable::elongation, LightTable::sky, LightTable::noise, LightTable::flux})
        table_->setItemDelegateForColumn(column, new MetricDelegate(table_));
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 9);
    auto* columnsHeader = table_->horizontalHeader();
    columnsHeader->setHighlightSections(false);
    columnsHeader->setFont(SorvelType::semibold(SorvelType::caption()));
    // Sections cannot be made narrower than this, so it must not exceed the smallest width in the
    // columns array, that of the tick column.
    columnsHeader->setMinimumSectionSize(columns[LightTable::use].minimum);
    columnsHeader->setSectionResizeMode(QHeaderView::Interactive);
    columnsHeader->setSectionResizeMode(LightTable::use, QHeaderView::Fixed);
    table_->setSortingEnabled(true);
    // This runs before the connection below, which therefore does not record it: the initial value
    // of sort_ has to name this same order.
    table_->sortByColumn(LightTable::exposure, Qt::AscendingOrder);
    // "Usar" is no sort key: a click on it keeps the order there was.
    QObject::connect(columnsHeader, &QHeaderView::sortIndicatorChanged, this,
                     [this, columnsHeader](int column, Qt::SortOrder order) {
                         if (column != LightTable::use) {
                             sort_ = {column, order};
                             return;
                         }
                         // The header has already moved its indicator to the tick column by now.
                         // Blocking its signals keeps the correction from calling this handler
                         // again, but also from reaching the view, so the proxy is sorted
                         // explicitly.
                         const QSignalBlocker quiet(columnsHeader);
                         columnsHeader->setSortIndicator(sort_.first, sort_.second);
                         sorted_->sort(sort_.first, sort_.second);
                     });
    QObject::connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // selectInspected() changes the selection itself; without this guard it would come back
        // here and start another inspection.
        if (selecting_) return;
        const auto rows = table_->selectionModel()->selectedRows();
        if (rows.isEmpty())
            inspect(std::nullopt);
        else
            inspect(std::filesystem::path(rows.front().data(LightTable::idRole).toString().toStdString()));
    });
    return sorvelImageFrame(table_);
}

// Brings a new state into the review. The model comes first, since the column widths, the choice
// of a light to inspect and the selection are all read from it.
void LightReview::update(std::vector<LightGrade> grades, LightSet kept) {
    // The sizes are read here because the next statement moves both containers away.
    count_->setText(
        localizedText("%lld de %lld seleccionadas", {std::to_string(kept.size()), std::to_string(grades.size())}));
    model_->update(std::move(grades), std::move(kept));
    table_->fitColumns();
    if (!chosenOnce_ && !model_->grades().empty()) {
        // First the light the criterion rejects though it could be read, so
        // that the user sees why; else the first light.
        chosenOnce_ = true;
        const auto& all = model_->grades();
        const auto rejected =
            std::find_if(all.begin(), all.end(), [](const LightGrade& g) { return g.canSelect() && !g.recommended(); });
        if (rejected != all.end())
            inspected_ = rejected->measurement.path;
        else if (!all.empty())
            inspected_ = all.front().measurement.path;
    }
    // The inspected light may be missing from the new grades. It is then forgotten and the
    // inspector goes back to its hint; the automatic choice above is made only once and does not
    // pick another.
    if (inspected_ && !model_->rowOf(*inspected_)) inspected_.reset();
    selectInspected();
    showInspector();
}

// Makes a light the inspected one, or none if the path is empty or not in the model.
void LightReview::inspect(const std::optional<std::filesystem::path>& id) {
    inspected_ = id && model_->rowOf(*id) ? id : std::nullopt;
    selectInspected();
    showInspector();
}

// Brings the table's selection in line with inspected_. The row found is one of the source model,
// so it has to be mapped through the proxy to reach the row shown.
void LightReview::selectInspected() {
    selecting_ = true;
    auto* selection = table_->selectionModel();
    const auto row = inspected_ ? model_->rowOf(*inspected_) : std::nullopt;
    if (!row) {
        selection->clearSelection();
    } else {
        const QModelIndex at = sorted_->mapFromSource(model_->index(*row, LightTable::file));
        // A row already selected is left alone, so that a refresh, such as after each tick, does
        // not scroll the table away from where the user is.
        if (!selection->isRowSelected(at.row(), {})) {
            selection->select(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            // The current row follows the selection, so that the arrow keys and the space bar act
            // from the inspected light. NoUpdate keeps this step from changing the selection just
            // made.
            selection->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
            table_->scrollTo(at);
        }
    }
    selecting_ = false;
}

// A light of its own gets a fresh inspector, with a fresh image view; the
// framing choice stays with the review.
void LightReview::showInspector() {
    const auto found = inspected_ ? model_->rowOf(*inspected_) : std::nullopt;
    // The same light is still shown: only its verdict can follow the new grades, and the image
    // view is kept with its state. Anything else in the inspector that depends on the grades has
    // to be renewed here too.
    if (found && shownInInspector_ == inspected_ && inspectorContent_) {
        const auto& grade = model_->grades()[static_cast<size_t>(*found)];
        verdict_->setText(QString::fromStdString(grade.localizedVerdict()));
        auto palette = verdict_->palette();
        palette.setColor(QPalette::WindowText, verdictColour(grade));
        verdict_->setPalette(palette);
        return;
    }
    // The hint is already in place. On the first call there is no content yet, so the hint is
    // still built.
    if (!found && !shownInInspector_ && inspectorContent_) return;
    if (inspectorContent_) {
        // Hidden at once so that old and new content do not show together; deletion waits for the
        // event loop, as this can run inside a signal handler.
        inspectorContent_->hide();
        inspectorContent_->deleteLater();
    }
    inspectorContent_ = nullptr;
    // These three are children of the content being deleted. Clearing them lets setDetail() see
    // that there is nothing to update while the hint is shown.
    image_ = nullptr;
    framing_ = nullptr;
    verdict_ = nullptr;
    shownInInspector_ = found ? inspected_ : std::nullopt;

    if (!found) {
        auto* placeholder = label("Selecciona una fila para ver la toma.",
                                  {.font = SorvelType::callout(), .colour = SorvelTheme::muted()});
        placeholder->setMaximumHeight(inspectorImage.height());
        inspectorContent_ = placeholder;
    } else {
        const auto& grade = model_->grades()[static_cast<size_t>(*found)];
        // The image view reads and changes the framing through this link, so a change from the
        // image and one from the picker both pass through setDetail().
        const Link<bool> detail([this] { return detail_; }, [this](bool on) { setDetail(on); });
        image_ = new StackImageView(
            scheduler_,
            {.url = grade.measurement.path,
             .fieldLimit = inspectorFieldLimit,
             .stretch = inspectorStretch,
             .flattenBackground = false,
             .title = QString::fromStdString(LocalizedText::verbatim("Vista de la toma").localized())},
            detail);
        image_->setFixedSize(inspectorImage);

        auto* name = new ElidedText({.font = SorvelType::headline(), .colour = SorvelTheme::text()});
        const QString fileName = QString::fromStdString(grade.name());
        name->setText(fileName);
        setPlainToolTip(name, fileName);

        verdict_ = label(grade.localizedVerdict(),
                         {.font = SorvelType::callout(), .colour = verdictColour(grade), .wraps = true});
        framing_ =
            new SegmentedPicker(DisplayText("Encuadre de la toma").text(), [this](int tag) { setDetail(tag != 0); });
        framing_->setChoices({{0, DisplayText("Campo").text()}, {1, DisplayText("Detalle nativo").text()}});
        framing_->setFixedWidth(inspectorTextWidth);
        framing_->setSelected(detail_ ? 1 : 0);
        setPlainToolTip(framing_, DisplayText("Haz clic en cualquier zona del campo para ampliarla.").text());
        auto* note = label("Las medidas se comparan dentro del mismo tiempo de exposición.", captionStyle());
        // The texts keep to the framing picker's width, and leave the rest of
        // the row to what stands beside the inspector.
        auto* texts = column(8, {name, verdict_, framing_, note});
        texts->setFixedWidth(inspectorTextWidth);

        inspectorContent_ = sorvelPanel(row(15, {image_, texts, spacer()}), {.padding = 10});
    }
    inspector_->layout()->addWidget(inspectorContent_);
    inspectorContent_->show();
}

// The one place where the framing changes. A call with the value already held ends here, which
// stops the picker and the image from answering each other. detail_ is set before either is told,
// because the image's link reads it; with no light shown, the choice is just kept for the next
// inspector.
void LightReview::setDetail(bool on) {
    if (detail_ == on) return;
    detail_ = on;
    if (framing_) framing_->setSelected(on ? 1 : 0);
    if (image_) image_->sync();
}

}  // namespace tarvo
