#include "app/qt_dialogs.h"

#include "platform/localized_text.h"
#include "ui/design/desktop.h"
#include "ui/design/type.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <algorithm>
#include <map>

namespace tarvo {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }
std::filesystem::path path(const QString& file) { return std::filesystem::path(file.toStdString()); }

// "*.fits *.fit"; Qt matches the patterns without regard to case.
QString namePatterns(const std::vector<std::string>& extensions) {
    QStringList patterns;
    for (const auto& extension : extensions) patterns << QStringLiteral("*.") + qt(extension);
    return patterns.join(QLatin1Char(' '));
}

bool hasExtension(const QString& file, const std::vector<std::string>& extensions) {
    if (extensions.empty()) return true;
    const QString suffix = QFileInfo(file).suffix();
    return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& extension) {
        return suffix.compare(qt(extension), Qt::CaseInsensitive) == 0;
    });
}

// The folder each kind of panel was last left in, for every window of the
// process: a panel opens where the user last took or saved that kind of file,
// else where the model suggests, else where the user last took any file (a
// night's calibration beside its lights), else in the user's home folder.
class RememberedFolders {
public:
    static std::string kind(const std::vector<std::string>& extensions, bool save, bool folders) {
        std::string key = save ? "save:" : folders ? "open folders:" : "open:";
        for (const auto& extension : extensions) key += extension + ",";
        return key;
    }

    static std::optional<std::filesystem::path> of(const std::string& kind) {
        const auto found = folders().find(kind);
        if (found == folders().end()) return std::nullopt;
        std::error_code error;
        if (!std::filesystem::is_directory(found->second, error)) return std::nullopt;
        return found->second;
    }

    static void remember(const std::string& kind, const std::filesystem::path& folder) {
        if (folder.empty()) return;
        folders()[kind] = folder;
        folders()[anyKind] = folder;
    }

    // Where a panel of `kind` opens, `suggested` the model's folder for it.
    static std::filesystem::path opening(const std::string& kind,
                                         const std::optional<std::filesystem::path>& suggested) {
        if (auto remembered = of(kind)) return *remembered;
        if (suggested && !suggested->empty()) return *suggested;
        if (auto last = of(anyKind)) return *last;
        return QDir::homePath().toStdString();
    }

private:
    static constexpr const char* anyKind = "any";

    static std::map<std::string, std::filesystem::path>& folders() {
        static std::map<std::string, std::filesystem::path> remembered;  // main thread only
        return remembered;
    }
};

// Qt's panels with the application's palette, in the window's language.
void prepare(QFileDialog& panel, const std::string& title, const std::string& prompt,
             const std::vector<std::string>& extensions, const std::optional<std::filesystem::path>& folder,
             const std::string& kind) {
    panel.setOption(QFileDialog::DontUseNativeDialog);
    panel.setWindowTitle(qt(title));
    if (!prompt.empty()) panel.setLabelText(QFileDialog::Accept, qt(prompt));
    if (!extensions.empty()) panel.setNameFilter(namePatterns(extensions));
    panel.setDirectory(qt(RememberedFolders::opening(kind, folder).string()));
}

// An open panel whose selection may hold files and folders at once: Qt's own
// panel drops folders from a selection of files and will only open them.
class OpenPanel : public QFileDialog {
public:
    OpenPanel(QWidget* parent, const OpenRequest& request) : QFileDialog(parent), request_(request) {
        setObjectName(QStringLiteral("openPanel"));
        prepare(*this, request.title, request.prompt, request.extensions, request.folder, kind());
        const bool foldersOnly = request.folders && !request.files;
        setFileMode(foldersOnly ? QFileDialog::Directory
                                : (request.multiple || request.folders ? QFileDialog::ExistingFiles
                                                                       : QFileDialog::ExistingFile));
        if (foldersOnly) setOption(QFileDialog::ShowDirsOnly);
        const auto mode = request.multiple ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection;
        for (auto* view : findChildren<QAbstractItemView*>()) {
            if (view->objectName() != QLatin1String("listView") && view->objectName() != QLatin1String("treeView"))
                continue;
            view->setSelectionMode(mode);
            views_.push_back(view);
        }
    }

    const std::vector<std::filesystem::path>& chosen() const { return chosen_; }
    std::string kind() const {
        return RememberedFolders::kind(request_.extensions, false, request_.folders && !request_.files);
    }

    void accept() override {
        QStringList candidates = selectedPaths();
        for (const auto& typed : selectedFiles())
            if (!candidates.contains(typed)) candidates << typed;
        if (request_.folders && !request_.files && candidates.isEmpty()) candidates << directory().absolutePath();

        // Opening a lone folder where only files are asked for enters it.
        if (!request_.folders && candidates.size() == 1 && QFileInfo(candidates.front()).isDir()) {
            setDirectory(candidates.front());
            return;
        }
        std::vector<std::filesystem::path> chosen;
        for (const auto& candidate : candidates) {
            const QFileInfo info(candidate);
            const bool taken = info.isDir()
                                   ? request_.folders
                                   : request_.files && info.isFile() && hasExtension(candidate, request_.extensions);
            if (taken) chosen.push_back(path(info.absoluteFilePath()));
        }
        if (chosen.empty()) return;
        if (!request_.multiple) chosen.resize(1);
        chosen_ = std::move(chosen);
        done(QDialog::Accepted);
    }

private:
    // The selected rows of the views, files and folders alike, in view order.
    QStringList selectedPaths() const {
        QStringList paths;
        if (views_.empty()) return paths;
        auto* view = views_.front();
        auto* files = qobject_cast<QFileSystemModel*>(view->model());
        if (!files || !view->selectionModel()) return paths;
        auto rows = view->selectionModel()->selectedRows();
        std::sort(rows.begin(), rows.end(),
                  [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        for (const auto& row : rows) paths << files->filePath(row);
        return paths;
    }

    OpenRequest request_;
    std::vector<QAbstractItemView*> views_;
    std::vector<std::filesystem::path> chosen_;
};

// The name a save panel writes: a typed name with another extension keeps it
// and gets the first asked one.
QString savedName(const QString& typed, const std::vector<std::string>& extensions) {
    if (hasExtension(typed, extensions)) return typed;
    return typed + QLatin1Char('.') + qt(extensions.front());
}

// A save panel whose overwrite question is about the file that will be
// written: Qt's own asks about the typed name, before the extension is added.
class SavePanel : public QFileDialog {
public:
    SavePanel(QWidget* parent, const SaveRequest& request) : QFileDialog(parent), request_(request) {
        setObjectName(QStringLiteral("savePanel"));
        prepare(*this, request.title, request.prompt, request.extensions, request.folder,
                RememberedFolders::kind(request.extensions, true, false));
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        setOption(QFileDialog::DontConfirmOverwrite);
        if (!request.extensions.empty()) setDefaultSuffix(qt(request.extensions.front()));
        if (!request.suggestedName.empty()) selectFile(qt(request.suggestedName));
    }

    const std::optional<std::filesystem::path>& chosen() const { return chosen_; }

    void accept() override {
        const QStringList typed = selectedFiles();
        if (typed.isEmpty()) return;
        // A folder's name enters the folder, as in Qt's own panel.
        if (QFileInfo(typed.front()).isDir()) {
            QFileDialog::accept();
            return;
        }
        const QFileInfo file(savedName(typed.front(), request_.extensions));
        if (file.isDir()) {
            setDirectory(file.absoluteFilePath());
            return;
        }
        if (file.exists() && !confirmReplacing(file)) return;
        chosen_ = path(file.absoluteFilePath());
        done(QDialog::Accepted);
    }

private:
    // Qt's own question, in the panel's language.
    bool confirmReplacing(const QFileInfo& file) {
        const QString question =
            QCoreApplication::translate("QFileDialog", "%1 already exists.\nDo you want to replace it?");
        return QMessageBox::warning(this, windowTitle(), question.arg(file.fileName()),
                                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    }

    SaveRequest request_;
    std::optional<std::filesystem::path> chosen_;
};

QMessageBox::ButtonRole role(const AlertButton& button) {
    if (button.isCancel) return QMessageBox::RejectRole;
    if (button.isDefault) return QMessageBox::AcceptRole;
    return QMessageBox::ActionRole;
}

}  // namespace

std::vector<std::filesystem::path> QtDialogs::open(const OpenRequest& request) {
    if (!request.files && !request.folders) return {};
    OpenPanel panel(window_, request);
    if (panel.exec() != QDialog::Accepted) return {};
    if (!panel.chosen().empty()) RememberedFolders::remember(panel.kind(), panel.chosen().front().parent_path());
    return panel.chosen();
}

std::optional<std::filesystem::path> QtDialogs::save(const SaveRequest& request) {
    SavePanel panel(window_, request);
    if (panel.exec() != QDialog::Accepted) return std::nullopt;
    if (panel.chosen())
        RememberedFolders::remember(RememberedFolders::kind(request.extensions, true, false),
                                    panel.chosen()->parent_path());
    return panel.chosen();
}

std::string QtDialogs::alert(const AlertRequest& request) {
    QMessageBox box(window_);
    box.setWindowTitle(qt(request.title));
    box.setTextFormat(Qt::PlainText);
    box.setText(qt(request.title));
    box.setInformativeText(qt(request.message));
    // The message names files: no label of the box reads it as markup.
    for (auto* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    if (auto* heading = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
        heading->setFont(SorvelType::headline());
    std::map<const QAbstractButton*, std::string> ids;
    std::string cancel;
    for (const auto& button : request.buttons) {
        auto* shown = box.addButton(qt(button.label), role(button));
        ids[shown] = button.id;
        if (button.isDefault) box.setDefaultButton(shown);
        if (button.isCancel) {
            box.setEscapeButton(shown);
            cancel = button.id;
        }
    }
    // Qt lets a box without a cancel button be dismissed only when it has a
    // single button, which then answers.
    if (cancel.empty() && !request.buttons.empty()) cancel = request.buttons.back().id;
    box.exec();
    const auto chosen = ids.find(box.clickedButton());
    return chosen == ids.end() ? cancel : chosen->second;
}

// The desktop is asked in the background. Where nothing could show the
// file, a user who asked is told where it is.
bool QtDialogs::reveal(const std::filesystem::path& file, RevealAsk ask) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return false;
    revealFiles({file}, [this, alive = QPointer<QObject>(alive_.get()), file, ask](bool shown) {
        if (shown || !alive || ask != RevealAsk::byUser) return;
        alert({.title = localizedKey("No se pudo mostrar el archivo"),
               .message = LocalizedText("El archivo está en %@.", file.string()).localized(),
               .buttons = {{.id = "ok", .label = localizedKey("Aceptar"), .isDefault = true, .isCancel = true}}});
    });
    return true;
}

}  // namespace tarvo
