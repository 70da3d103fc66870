#include "hdr_screen.h"

#include "image/fits.h"
#include "ui/hdr/suggested_preview_sheet.h"

#include "../design/qt_environment.h"

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <fstream>

namespace tarvo {
namespace {

using test::HDRScreen;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

QString labelText(QWidget* root, const QString& name) {
    auto* shown = root->findChild<QLabel*>(name);
    return shown && shown->isVisibleTo(root) ? shown->text() : QString();
}

// Every label of the page that is shown, joined: what the user can read.
QString visibleText(QWidget* root) {
    QStringList texts;
    for (auto* text : root->findChildren<QLabel*>())
        if (text->isVisibleTo(root) && !text->text().isEmpty()) texts << text->text();
    return texts.join(QStringLiteral("\n"));
}

QAction* projectAction(QWidget* page, const QString& name) {
    auto* menu = page->findChild<QPushButton*>(QStringLiteral("projectMenu"));
    return menu ? menu->menu()->findChild<QAction*>(name) : nullptr;
}

bool isFITS(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string magic(6, '\0');
    in.read(magic.data(), 6);
    return magic == "SIMPLE";
}

TEST_F(HDRScreen, StartsOnTheSourceChoiceAndGoesHomeOrToTheMasters) {
    EXPECT_EQ(stage(), HDRStage::source);
    EXPECT_FALSE(view->suggestedSheet());
    EXPECT_TRUE(shown("Tomas individuales"));
    EXPECT_FALSE(shown("Siguiente · Alinear y fusionar"));
    click("Inicio");
    EXPECT_EQ(homes, 1);

    click("Másteres ya apilados");
    EXPECT_EQ(stage(), HDRStage::masters);
    EXPECT_EQ(find<MiddleElidedText>("file", find<QWidget>("longSlot"))->text(), "Arrastra un FITS aquí");
    EXPECT_FALSE(enabled("Siguiente · Alinear y fusionar"));
    EXPECT_FALSE(projectAction(page(), "saveProject")->isEnabled());
    click("Atrás · Origen");
    EXPECT_EQ(stage(), HDRStage::source);
}

// The main road: masters chosen, dropped and added, aligned, tuned, checked,
// viewed as suggested and exported in every format.
TEST_F(HDRScreen, TakesMastersThroughAdjustmentToEveryExport) {
    click("Másteres ya apilados");
    dialogs.openAnswers.push_back({longPath()});
    click("Elegir exposición larga");
    EXPECT_EQ(model().longURL(), longPath());
    // Only the first of the dropped files counts.
    EXPECT_TRUE(drop("shortSlot", {shortPath(), middlePath()}));
    EXPECT_EQ(model().shortURL(), shortPath());
    EXPECT_EQ(find<MiddleElidedText>("file", find<QWidget>("shortSlot"))->text(), "M42_30s.fits");
    dialogs.openAnswers.push_back({middlePath()});
    click("Añadir intermedias…");
    EXPECT_EQ(model().intermediateURLs(), std::vector<fs::path>{middlePath()});
    EXPECT_EQ(find("intermediates")->text(), "1 intermedias");
    EXPECT_EQ(find<MiddleElidedText>("intermediateNames")->text(), "M42_100s.fits");

    click("Siguiente · Alinear y fusionar");
    ASSERT_TRUE(model().busy());
    EXPECT_TRUE(view->state().awaitingFusion);
    // While the masters load, nothing on the page can change them, and a drop is refused.
    EXPECT_FALSE(find("Elegir exposición larga")->isEnabled());
    EXPECT_FALSE(drop("longSlot", {middlePath()}));
    EXPECT_EQ(model().longURL(), longPath());
    settle();
    ASSERT_TRUE(model().session()) << model().message().value_or("");
    ASSERT_EQ(stage(), HDRStage::adjust);
    EXPECT_FALSE(view->state().awaitingFusion);
    ASSERT_TRUE(model().session()->exposureAssessment.isRecoverable());

    // The suggestion of the assessment, then a drag of the threshold.
    click("Fusión lineal · FITS y TIFF");
    const auto suggested = *model().session()->suggestedOptions(model().options());
    click("Aplicar ajustes sugeridos");
    EXPECT_EQ(model().options(), suggested);
    auto* threshold = find<QSlider>("Umbral de fusión");
    ASSERT_TRUE(threshold && threshold->isEnabled());
    threshold->setSliderDown(true);
    threshold->setValue(threshold->value() - 6);
    threshold->setSliderDown(false);
    EXPECT_EQ(model().options().threshold, suggested.threshold - 6);
    settle();
    EXPECT_TRUE(model().canExport());
    EXPECT_TRUE(model().displayed()->precise);
    EXPECT_TRUE(visibleText(page()).contains(
        QString::fromStdString(fmt::format("umbral {} %", static_cast<int>(suggested.threshold - 6)))));

    click("Comprobar zona de mezcla");
    EXPECT_TRUE(model().busy());
    settle();
    ASSERT_TRUE(model().blendVerification());
    const QString check = labelText(page(), "blendCheck");
    EXPECT_TRUE(check.startsWith("Zona de mezcla · ") || check == "Pocas estrellas para comprobar esta zona.") << check.toStdString();
    // A check made for other settings is hidden, and shown again when they return.
    threshold->setValue(threshold->value() + 1);
    EXPECT_TRUE(labelText(page(), "blendCheck").isEmpty());
    threshold->setValue(threshold->value() - 1);
    EXPECT_EQ(labelText(page(), "blendCheck"), check);
    settle();

    // The suggested view: closed only once it is ready, saved, and forgotten on closing.
    click("Vista HDR sugerida");
    auto* sheet = view->suggestedSheet();
    ASSERT_TRUE(sheet && sheet->isVisible());
    EXPECT_EQ(sheet->size(), QSize(955, 575));
    EXPECT_FALSE(enabled("Volver", sheet));
    sheet->reject();
    EXPECT_TRUE(view->suggestedSheet());
    EXPECT_FALSE(shown("Guardar TIFF…", sheet));
    settle();
    ASSERT_TRUE(model().suggestedPreview());
    EXPECT_TRUE(labelText(sheet, "summary").startsWith("Compresión local y estirado automático · Umbral "));
    const auto suggestedTIFF = folder / "sugerida.tiff";
    dialogs.saveAnswers.emplace_back(suggestedTIFF);
    click("Guardar TIFF…", sheet);
    settle();
    EXPECT_TRUE(fs::exists(suggestedTIFF));
    EXPECT_EQ(labelText(sheet, "message"), "Guardado en sugerida.tiff.");
    click("Volver", sheet);
    QApplication::processEvents();
    EXPECT_FALSE(view->suggestedSheet());
    EXPECT_FALSE(model().suggestedPreview());
    settle();

    click("Siguiente · Exportar");
    ASSERT_EQ(stage(), HDRStage::export_);
    const struct {
        const char* button;
        const char* name;
    } exports[] = {{"FITS lineal…", "lineal.fits"},
                   {"Guardar FITS con compresión local…", "compresion.fits"},
                   {"TIFF 16 bits…", "vista.tiff"}};
    for (const auto& e : exports) {
        SCOPED_TRACE(e.button);
        const auto destination = folder / e.name;
        dialogs.saveAnswers.emplace_back(destination);
        click(e.button);
        settle();
        ASSERT_TRUE(fs::exists(destination)) << model().message().value_or("");
        EXPECT_EQ(dialogs.revealed.back(), destination);
        if (isFITS(destination)) {
            const auto image = FITS::read(destination);
            EXPECT_EQ(image.width, 512);
            EXPECT_EQ(image.height, 384);
        }
    }
    EXPECT_EQ(dialogs.saved[dialogs.saved.size() - 3].suggestedName, "M42_300s_HDR.fits");
    EXPECT_EQ(dialogs.saved.back().suggestedName, "M42_300s_HDR_vista.tiff");
    EXPECT_EQ(FITS::read(longPath()).width, 512);

    // A file that cannot be shown in the file manager is said to be where it was saved.
    dialogs.revealWorks = false;
    dialogs.saveAnswers.emplace_back(folder / "otra.fits");
    click("FITS lineal…");
    settle();
    EXPECT_EQ(labelText(page(), "footerMessage").toStdString(), "Guardado en " + (folder / "otra.fits").string() + ".");
}

TEST_F(HDRScreen, AWarningBeforeExportGoesBackWithoutWriting) {
    // The short master clips in the core as well: clipping shared by both exposures.
    test::writeMaster(shortPath(), test::simulatedExposure(test::hdrTestSky(), {.exposure = 30,
                                                                          .divisor = 10,
                                                                          .pedestal = 200,
                                                                          .clip = 2500,
                                                                          .noiseScale = 0.3,
                                                                          .noiseSeed = 2})
                                 .image);
    loadMasters();
    EXPECT_TRUE(visibleText(page()).contains("Posible recorte compartido en R/G/B."));
    settle();
    click("Siguiente · Exportar");
    dialogs.saveAnswers.emplace_back(folder / "out.fits");
    dialogs.alertAnswers.emplace_back("back");
    click(model().options().mixesExposures() ? "FITS lineal…" : "Guardar FITS lineal…");
    settle();
    ASSERT_EQ(dialogs.alerts.size(), 1U);
    EXPECT_EQ(dialogs.alerts[0].title, "Revisa el resultado antes de exportar");
    EXPECT_FALSE(fs::exists(folder / "out.fits"));
    EXPECT_FALSE(model().busy());
    EXPECT_TRUE(labelText(page(), "footerMessage").isEmpty());
    EXPECT_EQ(stage(), HDRStage::export_);
}

}  // namespace
}  // namespace tarvo
