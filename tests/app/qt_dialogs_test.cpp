/*
 * Exercises the real Qt file panels and alerts by acting on them from inside their own event
 * loops. Opening, saving and alerting block until answered, so each test first arms whenModal(),
 * whose timer finds the panel and runs the test's clicks and keys while the call waits. Results
 * captured by reference are then checked after the call returns. Panels are handled through the
 * object names of Qt's own file dialog, and every file lives in a temporary Folder. The reveal
 * tests differ: that call returns before its alert is answered.
 */
#include "app/qt_dialogs.h"

#include "ui/design/qt_environment.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <functional>
#include <set>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Runs `act` on the modal panel once it shows; records a failure when none does.
// With `over`, waits for a modal widget shown over that panel instead, for as
// long as the panel is open, and a question that never comes is no failure
// unless `required`.
void whenModal(std::function<void(QWidget*)> act, QWidget* over = nullptr, bool required = true) {
    // The clock and timer live on the heap because this function returns before the panel opens.
    // The timer's callback frees both when it finishes waiting.
    auto* waited = new QElapsedTimer;
    waited->start();
    auto* poll = new QTimer;
    // The panel may be destroyed while the timer still polls for a question over it; the QPointer
    // then reads null and ends the wait, where the raw pointer is only compared.
    QPointer<QWidget> under = over;
    QObject::connect(poll, &QTimer::timeout, [poll, waited, under, over, required, act = std::move(act)] {
        auto* modal = QApplication::activeModalWidget();
        // Until a question appears, the active modal widget is the panel underneath, which counts
        // as nothing found yet.
        if (modal == over) modal = nullptr;
        // Without `over` the wait is limited to 5 seconds. With it there is no time limit: the
        // wait ends when that panel is hidden or gone.
        const bool waiting = over ? under && under->isVisible() : waited->elapsed() < 5000;
        if (!modal && waiting) return;
        // Stopped before `act` runs, because `act` may process events and a further tick would run
        // it twice and read the deleted clock. The timer itself goes through deleteLater(), since
        // its own signal is still being delivered.
        poll->stop();
        poll->deleteLater();
        delete waited;
        if (!modal) {
            if (required) ADD_FAILURE() << "no panel showed";
            return;
        }
        act(modal);
        // A panel that stays open fails the test rather than hanging it.
        QPointer<QWidget> panel = modal;
        // Starts once `act` has returned and holds the panel weakly, so a panel already closed or
        // deleted is left alone. Closing it lets the blocked call return and the test finish with
        // a failure.
        QTimer::singleShot(10000, [panel] {
            if (!panel || !panel->isVisible()) return;
            ADD_FAILURE() << "the panel stayed open";
            panel->close();
        });
    });
    poll->start(10);
}

// Gives up silently after 5 seconds, so callers have to check the outcome themselves.
template <class Done>
void waitFor(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The directory and its contents are removed with this object. `dir` must stay declared before
// `root`, which is initialised from its path.
struct Folder {
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};

    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // on disk before its path is returned. A name with a subfolder needs that folder to exist.
    fs::path file(const std::string& name) {
        std::ofstream(root / name) << "x";
        return root / name;
    }
    // Creates one level only; the parent has to be there already.
    fs::path folder(const std::string& name) {
        fs::create_directory(root / name);
        return root / name;
    }
};

// "buttonBox" is the name inside Qt's own dialog; a native panel has no such child. Null comes
// back when the box or the button is missing.
QAbstractButton* panelButton(QWidget* panel, QDialogButtonBox::StandardButton which) {
    auto* buttons = panel->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    return buttons ? buttons->button(which) : nullptr;
}

// The names the panel's list shows, once its folder has been read.
std::set<std::string> shownNames(QWidget* panel, size_t expected) {
    auto* view = panel->findChild<QListView*>(QStringLiteral("listView"));
    std::set<std::string> names;
    // The model reads the folder in the background, so the rows are collected afresh on each try.
    // It stops at `expected` names or after 5 seconds, returning what is there, and the caller's
    // comparison reports any shortfall.
    waitFor([&] {
        names.clear();
        const auto root = view->rootIndex();
        for (int row = 0; row < view->model()->rowCount(root); ++row)
            names.insert(view->model()->index(row, 0, root).data().toString().toStdString());
        return names.size() >= expected;
    });
    return names;
}

// Selects `paths` in the panel's list once its folder has been read.
void select(QWidget* panel, const std::vector<fs::path>& paths) {
    // The ASSERTs leave only this helper. After a failure the caller's lambda goes on with an
    // incomplete selection.
    auto* view = panel->findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_NE(view, nullptr);
    // The view must use the file system model directly, since paths are turned into indexes by
    // that model; a proxy in between would fail here.
    auto* files = qobject_cast<QFileSystemModel*>(view->model());
    ASSERT_NE(files, nullptr);
    for (const auto& path : paths) {
        const auto name = QString::fromStdString(path.string());
        waitFor([&] { return files->index(name).isValid(); });
        const auto index = files->index(name);
        ASSERT_TRUE(index.isValid()) << path;
        // Select without Clear adds to the selection, so several paths, and later calls in the
        // same folder, build up together.
        view->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// The folder holds four entries and three are expected: notas.txt is filtered out, while
// M27_002.FITS passes the lower-case "fits" filter. The result is compared as a set because the
// order of the chosen paths does not matter.
TEST(QtDialogs, OnePanelTakesSeveralFilesAndFoldersAtOnce) {
    Folder folder;
    const auto lower = folder.file("m27_001.fits");
    const auto upper = folder.file("M27_002.FITS");
    folder.file("notas.txt");
    const auto night = folder.folder("noche");
    QtDialogs dialogs;
    QString title;
    bool openEnabled = false;
    std::set<std::string> shown;
    whenModal([&](QWidget* panel) {
        title = panel->windowTitle();
        shown = shownNames(panel, 3);
        select(panel, {lower, upper, night});
        auto* open = panelButton(panel, QDialogButtonBox::Open);
        ASSERT_NE(open, nullptr);
        openEnabled = open->isEnabled();
        QTest::mouseClick(open, Qt::LeftButton);
    });
    const auto chosen = dialogs.open({.title = "Añade lights",
                                      .extensions = {"fits", "fit"},
                                      .files = true,
                                      .folders = true,
                                      .multiple = true,
                                      .folder = folder.root});
    EXPECT_EQ(title, QStringLiteral("Añade lights"));
    EXPECT_TRUE(openEnabled);
    EXPECT_EQ(shown, (std::set<std::string>{"m27_001.fits", "M27_002.FITS", "noche"}));
    EXPECT_EQ(std::set<fs::path>(chosen.begin(), chosen.end()), (std::set<fs::path>{lower, upper, night}));
}

// The same gesture, accepting with a folder selected, is tried under both requests. With folders
// allowed it returns the folder; without, the panel stays open and moves into it.
TEST(QtDialogs, AFolderAloneIsTakenWhereFoldersAreAskedForAndEnteredWhereNot) {
    Folder folder;
    const auto night = folder.folder("noche");
    const auto inside = folder.file("noche/m27.fits");
    QtDialogs dialogs;

    bool openEnabled = false;
    whenModal([&](QWidget* panel) {
        select(panel, {night});
        auto* open = panelButton(panel, QDialogButtonBox::Open);
        ASSERT_NE(open, nullptr);
        openEnabled = open->isEnabled();
        // accept() is protected in QFileDialog but public in QDialog, hence the cast; the virtual
        // call still reaches the file dialog's version.
        static_cast<QDialog*>(panel)->accept();
    });
    EXPECT_EQ(
        dialogs.open({.title = "Carpeta", .files = true, .folders = true, .multiple = true, .folder = folder.root}),
        std::vector<fs::path>{night});
    EXPECT_TRUE(openEnabled);

    // Files only: opening the folder shows its files, and a file is taken.
    fs::path shown;
    whenModal([&](QWidget* widget) {
        auto* panel = qobject_cast<QFileDialog*>(widget);
        ASSERT_NE(panel, nullptr);
        select(panel, {night});
        static_cast<QDialog*>(panel)->accept();
        // Read between the two accepts: the first should have entered "noche" and the second
        // closes the panel with the file inside it.
        shown = panel->directory().absolutePath().toStdString();
        select(panel, {inside});
        static_cast<QDialog*>(panel)->accept();
    });
    EXPECT_EQ(dialogs.open({.title = "Máster", .extensions = {"fits"}, .folder = folder.root}),
              std::vector<fs::path>{inside});
    EXPECT_EQ(shown, night);
}

// A file is selected before Escape, so the empty result comes from cancelling and not from having
// nothing to return.
TEST(QtDialogs, ACancelledPanelChoosesNothing) {
    Folder folder;
    const auto light = folder.file("m27.fits");
    QtDialogs dialogs;
    whenModal([&](QWidget* panel) {
        select(panel, {light});
        QTest::keyClick(panel, Qt::Key_Escape);
    });
    EXPECT_TRUE(dialogs.open({.title = "Lights", .extensions = {"fits"}, .folder = folder.root}).empty());
}

TEST(QtDialogs, SavePanelProposesTheNameAndKeepsTheExtension) {
    Folder folder;
    QtDialogs dialogs;
    // An empty `typed` leaves the proposed name untouched. Another extension is kept and the asked
    // one added after it, so "m27.txt" becomes "m27.txt.noctilume" and not "m27.noctilume".
    for (const auto& [typed, expected] : std::vector<std::pair<QString, std::string>>{
             {QString(), "Proyecto_HDR.noctilume"},
             {QStringLiteral("Mi proyecto"), "Mi proyecto.noctilume"},
             {QStringLiteral("m27.txt"), "m27.txt.noctilume"},
         }) {
        QString proposed;
        whenModal([&, typed = typed](QWidget* panel) {
            auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            proposed = name->text();
            if (!typed.isEmpty()) name->setText(typed);
            QTest::keyClick(name, Qt::Key_Return);
        });
        const auto saved = dialogs.save({.title = "Guardar proyecto HDR",
                                         .suggestedName = "Proyecto_HDR.noctilume",
                                         .extensions = {"noctilume"},
                                         .folder = folder.root});
        EXPECT_EQ(proposed, QStringLiteral("Proyecto_HDR.noctilume"));
        EXPECT_EQ(saved, folder.root / expected) << typed.toStdString();
    }
}

// The overwrite question is asked about the file that will be written, once
// the asked extension has been added to the typed name.
TEST(QtDialogs, SavePanelAsksAboutTheFileItWillWrite) {
    struct Case {
        std::string typed;
        std::vector<std::string> existing;
        std::optional<QMessageBox::StandardButton> answer;  // none: no question is expected
        std::optional<std::string> saved;
    };
    // The first asked extension is added unless the name already ends in one of them, whatever its
    // case. "m27.fits" therefore writes m27.fits.tiff and raises no question although m27.fits
    // exists, while "m27.TIF" is kept and does raise one.
    for (const auto& [typed, existing, answer, saved] : std::vector<Case>{
             {"victim.fits", {"victim.fits.tiff"}, QMessageBox::Yes, "victim.fits.tiff"},
             {"victim.fits", {"victim.fits.tiff"}, QMessageBox::No, std::nullopt},
             {"m27.fits", {"m27.fits"}, std::nullopt, "m27.fits.tiff"},
             {"m27.TIF", {"m27.TIF"}, QMessageBox::Yes, "m27.TIF"},
         }) {
        Folder folder;
        for (const auto& name : existing) folder.file(name);
        QString question;
        whenModal([&, typed = typed, answer = answer](QWidget* panel) {
            auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            // Armed before Return is pressed, because the question opens its own event loop inside
            // that key press and nothing after it runs until the question is answered.
            whenModal(
                [&, answer](QWidget* widget) {
                    auto* box = qobject_cast<QMessageBox*>(widget);
                    ASSERT_NE(box, nullptr);
                    question = box->text();
                    // A question that was not expected is answered No so that the test can go on;
                    // its text is then caught by the check that `question` is empty.
                    QTest::mouseClick(box->button(answer.value_or(QMessageBox::No)), Qt::LeftButton);
                },
                panel, answer.has_value());
            name->setText(QString::fromStdString(typed));
            QTest::keyClick(name, Qt::Key_Return);
            // Refused: the panel stays open until it is cancelled.
            if (panel->isVisible()) QTest::keyClick(panel, Qt::Key_Escape);
        });
        QtDialogs dialogs;
        const auto chosen =
            dialogs.save({.title = "Guardar vista", .extensions = {"tiff", "tif"}, .folder = folder.root});
        // A refused overwrite followed by Escape has to give no path at all, not the name that was
        // typed.
        EXPECT_EQ(chosen, saved ? std::optional(folder.root / *saved) : std::nullopt) << typed;
        if (answer)
            EXPECT_TRUE(question.contains(QString::fromStdString(existing.front()))) << question.toStdString();
        else
            EXPECT_TRUE(question.isEmpty()) << question.toStdString();
    }
}

// A panel opens where that kind of file was last saved, else where the model
// suggests, else where the last file of any kind went; a kind of its own
// keeps its own folder.
TEST(QtDialogs, APanelOpensWhereThatKindOfFileWasLastSaved) {
    // The steps depend on their order, since each save changes what the next panel remembers. The
    // folders are first, first, suggested, suggested: the second save ignores its suggestion
    // because tiff went to `first`, and the last has only the preceding save to go by.
    Folder first, suggested;
    // Returns the folder the panel opened in together with the path saved. The folder is read
    // before the name is typed, so it shows the panel's own choice.
    const auto saveIn = [](QtDialogs& dialogs, const std::vector<std::string>& extensions, const fs::path& folder,
                           const std::string& typed) {
        QString opened;
        whenModal([&](QWidget* widget) {
            auto* panel = qobject_cast<QFileDialog*>(widget);
            ASSERT_NE(panel, nullptr);
            opened = panel->directory().absolutePath();
            auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(QString::fromStdString(typed));
            QTest::keyClick(name, Qt::Key_Return);
        });
        const auto saved = dialogs.save({.title = "Guardar", .extensions = extensions, .folder = folder});
        return std::pair(fs::path(opened.toStdString()), saved);
    };
    QtDialogs dialogs;
    // Either path may run through a symbolic link, as temporary folders do on some systems, so
    // both sides are resolved before they are compared.
    const auto canonical = [](const fs::path& path) { return fs::weakly_canonical(path); };
    const auto [firstOpened, firstSaved] = saveIn(dialogs, {"tiff", "tif"}, first.root, "vista");
    EXPECT_EQ(canonical(firstOpened), canonical(first.root));
    EXPECT_EQ(firstSaved, first.root / "vista.tiff");

    // A separate object must find the folder remembered by the first one, so the memory cannot
    // live in a single QtDialogs.
    QtDialogs another;  // another window of the same program
    const auto [againOpened, againSaved] = saveIn(another, {"tiff", "tif"}, suggested.root, "otra");
    EXPECT_EQ(canonical(againOpened), canonical(first.root));
    EXPECT_EQ(againSaved, first.root / "otra.tiff");

    // An extension of the test's own, so that no earlier save of that kind outranks the suggested
    // folder.
    const auto [otherOpened, otherSaved] = saveIn(dialogs, {"noctilume-prueba"}, suggested.root, "proyecto");
    EXPECT_EQ(canonical(otherOpened), canonical(suggested.root));
    EXPECT_EQ(otherSaved, suggested.root / "proyecto.noctilume-prueba");

    // A kind never used, with no folder of its own: where the last file went.
    const auto [newOpened, newSaved] = saveIn(dialogs, {"fits"}, {}, "nuevo");
    EXPECT_EQ(canonical(newOpened), canonical(suggested.root));
    EXPECT_EQ(newSaved, suggested.root / "nuevo.fits");
}

// The same request is answered twice: by a click, which must return the id "export" rather than
// the label, and by Escape, which must return the id of the button marked isCancel.
TEST(QtDialogs, AlertButtonsAnswerByIdentityAndADismissalIsTheCancelButton) {
    QtDialogs dialogs;
    const AlertRequest request{
        .title = "Revisa el resultado antes de exportar",
        .message = "<b>m27.fits</b> & <i>otro</i>",
        .buttons = {{.id = "back", .label = "Volver a la vista", .isDefault = true, .isCancel = true},
                    {.id = "export", .label = "Exportar FITS"}}};

    QString shownMessage;
    bool plain = true;
    whenModal([&](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        ASSERT_NE(box, nullptr);
        for (auto* label : box->findChildren<QLabel*>()) {
            // One label in another format is enough to make this false. Names with markup
            // characters have to appear as typed, so the tags in the message are expected back
            // literally.
            plain = plain && label->textFormat() == Qt::PlainText;
            if (label->text().contains(QStringLiteral("m27"))) shownMessage = label->text();
        }
        // The widgets are searched by label, as the request's ids are not visible on them.
        for (auto* button : box->buttons())
            if (button->text() == QStringLiteral("Exportar FITS")) QTest::mouseClick(button, Qt::LeftButton);
    });
    EXPECT_EQ(dialogs.alert(request), "export");
    EXPECT_TRUE(plain);
    EXPECT_EQ(shownMessage, QStringLiteral("<b>m27.fits</b> & <i>otro</i>"));

    whenModal([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
    EXPECT_EQ(dialogs.alert(request), "back");
}

// The file is never created, so reveal() has to report the failure through its result.
TEST(QtDialogs, RevealingAFileThatIsNotThereFails) {
    QtDialogs dialogs;
    Folder folder;
    EXPECT_FALSE(dialogs.reveal(folder.root / "no-existe.fits", RevealAsk::byUser));
}

// Without a file manager or a program to open folders, the desktop is asked
// in the background all the same. A user who asked then learns where the file
// is; after a save, whose status line says so, no alert interrupts.
TEST(QtDialogs, WhereNothingCanShowAFileOnlyAUserWhoAskedIsToldWhereItIs) {
    const QByteArray path = qgetenv("PATH");
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty folder as PATH leaves no program to be found by name, and the bus address points to
    // a socket that does not exist in it. Both stay in force until the end, as the desktop is
    // asked in the background.
    const QTemporaryDir nothing;
    qputenv("PATH", nothing.path().toLocal8Bit());
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + nothing.path().toLocal8Bit() + "/no-bus");
    Folder folder;
    const auto master = folder.file("master_300s.fits");
    QtDialogs dialogs;

    // An alert would open its own event loop: a watcher closes it and tells.
    bool alerted = false;
    QTimer watcher;
    // whenModal() would record a failure if no alert came, which is the right outcome here. This
    // watcher only notes an alert and dismisses it.
    QObject::connect(&watcher, &QTimer::timeout, [&alerted] {
        if (auto* box = QApplication::activeModalWidget()) {
            alerted = true;
            QTest::keyClick(box, Qt::Key_Escape);
        }
    });
    watcher.start(10);
    // True although nothing can show the file: the result comes before the background attempt has
    // ended.
    EXPECT_TRUE(dialogs.reveal(master, RevealAsk::afterSaving));
    // The failed attempt gets 1.5 seconds of events to raise an alert; checking at once would pass
    // before one could appear.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    watcher.stop();
    EXPECT_FALSE(alerted);

    QString told;
    whenModal([&](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        ASSERT_NE(box, nullptr);
        told = box->informativeText();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_TRUE(dialogs.reveal(master, RevealAsk::byUser));
    // `told` is filled only by the watcher, which needs the event loop. It being empty here proves
    // that reveal() did not block on the alert, and the wait below then lets the alert appear.
    EXPECT_TRUE(told.isEmpty());  // the call returned before any answer
    waitFor([&] { return !told.isEmpty(); });
    EXPECT_TRUE(told.contains(QString::fromStdString(master.string()))) << told.toStdString();
    qputenv("PATH", path);
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

}  // namespace
}  // namespace tarvo
