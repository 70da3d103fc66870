#pragma once

#include <QStringList>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QPushButton;

namespace tarvo {

class LineLimitedText;

// The header band of every workflow step: the masthead with the workflow's
// name and the step counter, the step's title and instruction over a strip of
// artwork that drifts from step to step (and with the page's scroll), an
// advice button that opens the step's note, every step in a row, and a thin
// progress line.
class SorvelChapter : public QWidget {
public:
    // `titles` is never empty and `stage` indexes it.
    SorvelChapter(QString context, QStringList titles, int stage, QString instruction,
                  std::optional<QString> note = std::nullopt, double scroll = 0, QWidget* parent = nullptr);

    void setStage(int stage);
    void setInstruction(const QString& instruction);
    void setNote(std::optional<QString> note);
    // How far the content below has been scrolled, in pixels.
    void setScroll(double scroll);

    // On a short page the header gives the content below it room: the steps
    // stand beside the masthead and the instruction beside the title.
    void setCompact(bool compact);
    bool compact() const { return compact_; }

    int stage() const { return stage_; }
    double scroll() const { return scroll_; }
    bool showingNote() const;

    // The artwork's placement in the title band: its scale and offset.
    struct Drift {
        double scale;
        double x;
        double y;
    };
    static Drift drift(int stage, int count, double scroll, bool motion);
    // "03 / 12".
    static QString counter(int stage, int count);

private:
    class Band;
    class Steps;
    class NotePopup;
    class Rule;

    void toggleNote();
    void refresh();
    void arrange();

    QString context_;
    QStringList titles_;
    int stage_;
    QString instruction_;
    std::optional<QString> note_;
    double scroll_;

    bool compact_ = false;
    QWidget* masthead_ = nullptr;
    QLabel* contextLabel_ = nullptr;
    QLabel* counter_ = nullptr;
    QLabel* title_ = nullptr;
    LineLimitedText* instructionText_ = nullptr;
    QPushButton* advice_ = nullptr;
    Band* band_ = nullptr;
    Steps* steps_ = nullptr;
    Rule* rule_ = nullptr;
    QWidget* titleBlock_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QHBoxLayout* topRow_ = nullptr;
    QVBoxLayout* titleColumn_ = nullptr;
    QHBoxLayout* front_ = nullptr;
    NotePopup* popup_ = nullptr;
};

}  // namespace tarvo
