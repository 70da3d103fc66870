#pragma once

#include "models/scheduler.h"
#include "registration/light_grading.h"
#include "ui/design/binding.h"

#include <QAbstractTableModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;

namespace tarvo {

class StackImageView;
class SegmentedPicker;

using LightSet = std::set<std::filesystem::path>;

// The text of a measured number: a dash when absent, two significant digits
// below a hundredth, else the user's locale with up to two decimals.
std::string metric(std::optional<double> value);
// The decimals of a number's `metric` text.
int metricDigits(std::optional<double> value);
// The room a number's text leaves on its right, in pixels, so that its
// decimal separator stands where a number of `columnDigits` decimals has its
// own: a column's numbers line up on the separator, each with its own digits.
int decimalInset(const QFontMetrics& font, const QString& text, int columnDigits);

// The graded lights as table rows, one per grade, kept by file identity.
class LightTable : public QAbstractTableModel {
public:
    enum Column { use, file, exposure, stars, fwhm, elongation, sky, noise, flux, verdict, columnTotal };
    static constexpr int sortRole = Qt::UserRole + 1;
    static constexpr int idRole = Qt::UserRole + 2;
    static constexpr int decimalsRole = Qt::UserRole + 3;  // of a metric column: the most decimals of its numbers

    explicit LightTable(std::function<void(const std::filesystem::path&, bool)> choose, QObject* parent = nullptr);

    // New grades and selection; rows of the same lights are updated in place,
    // so that the view keeps its selection and scroll position.
    void update(std::vector<LightGrade> grades, LightSet kept);
    const std::vector<LightGrade>& grades() const { return grades_; }
    std::optional<int> rowOf(const std::filesystem::path& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

private:
    QVariant display(const LightGrade& grade, int column) const;
    QVariant sortKey(const LightGrade& grade, int column) const;
    static std::optional<double> measured(const LightGrade& grade, int column);

    std::function<void(const std::filesystem::path&, bool)> choose_;
    std::vector<LightGrade> grades_;
    std::map<std::filesystem::path, int> rows_;
    LightSet kept_;
    std::array<int, columnTotal> digits_{};  // of each metric column, the most any of its numbers needs
};

// Sorts the rows on the numbers themselves; ties fall back to the exposure,
// then the file name, so that equal rows keep a stable order.
class LightSort : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// The table's columns share its width between their smallest and ideal widths.
// The grading table's headings: each title whole, and the sort arrow beside
// the sorted one, never over it.
class LightTableHeader : public QHeaderView {
public:
    explicit LightTableHeader(QWidget* parent = nullptr) : QHeaderView(Qt::Horizontal, parent) {
        setSectionsClickable(true);
    }
    // The width `section`'s title needs with its padding and the arrow's room.
    int titleWidth(int section) const;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int section) const override;
};

class LightTableView : public QTableView {
public:
    using QTableView::QTableView;
    void fitColumns();
    // The width `column` needs: its title beside the sort arrow and, for
    // figures, its widest value.
    int neededWidth(int column) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Space ticks or unticks "Usar" of the current row.
    void keyPressEvent(QKeyEvent* event) override;
    // With the focus, the current row is outlined in gold.
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

// The grading table of the review: the count and the selection controls,
// the graded lights with their check boxes, and the inspected light.
class LightReview : public QWidget {
    Q_OBJECT

public:
    struct Inputs {
        std::function<std::vector<LightGrade>()> grades;
        Link<LightSet> kept;
        Link<QualityPreset> preset;
        std::function<void()> applyAutomatic;
        // What stands beside the inspector, in the room its picture leaves
        // (the reference choice and the last run's log); may be null.
        QWidget* besideInspector = nullptr;
    };

    LightReview(Ui& ui, Scheduler& scheduler, Inputs inputs, QWidget* parent = nullptr);

    const std::optional<std::filesystem::path>& inspected() const { return inspected_; }
    bool detail() const { return detail_; }
    LightTableView* table() const { return table_; }
    LightTable* rows() const { return model_; }
    QSortFilterProxyModel* sorted() const { return sorted_; }
    StackImageView* imageView() const { return image_; }

    // Inspects a light, as a click on its row does.
    void inspect(const std::optional<std::filesystem::path>& id);

private:
    QWidget* header(Ui& ui);
    QWidget* tableFrame();
    void update(std::vector<LightGrade> grades, LightSet kept);
    void selectInspected();
    void showInspector();
    void setDetail(bool on);

    Scheduler& scheduler_;
    Inputs inputs_;
    LightTable* model_;
    LightSort* sorted_;
    LightTableView* table_ = nullptr;
    QWidget* inspector_ = nullptr;
    QWidget* inspectorContent_ = nullptr;
    StackImageView* image_ = nullptr;
    SegmentedPicker* framing_ = nullptr;
    QLabel* verdict_ = nullptr;
    QLabel* count_ = nullptr;
    std::pair<int, Qt::SortOrder> sort_{LightTable::exposure, Qt::AscendingOrder};
    std::optional<std::filesystem::path> inspected_;
    std::optional<std::filesystem::path> shownInInspector_;
    bool chosenOnce_ = false;
    bool detail_ = false;
    bool selecting_ = false;
};

}  // namespace tarvo
