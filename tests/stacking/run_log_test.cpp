/*
 * Checks the text of the run's log, first from a RunLog filled by hand and then from a real run.
 * The first test compares the whole text, so wording, order, number format and line breaks are all
 * fixed by it, then empties some fields to see which lines go. The second stacks three simulated
 * lights with a translation table in force, and looks for the translated wording both in the
 * progress reports and in the Registro.txt the run writes.
 */
#include "stacking/run_log.h"
#include "stacking/stack_run.h"

#include "support/files.h"
#include "support/fits_fixtures.h"
#include "support/simulated_sky.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarvo {
namespace {

// One value is given for nearly every kind of line, so a line that moves, vanishes or changes its
// wording breaks the comparison. A deliberate change to the log's text has to be made here too.
TEST(RunLog, EveryLineInItsPlace) {
    // The weighting and normalization settings keep their defaults. The log therefore names the
    // uniform weighting and adds what weighting requires, even though the group below brings a
    // weighting line of its own.
    StackCalibration settings;
    settings.correctDistortion = true;
    const std::vector<CalibrationMasterReport> reports = {{.role = StackCalibrationRole::flat,
                                                           .label = "Flat",
                                                           .url = "/run/Calibración/Sesión A/master_flat.fits",
                                                           .frames = 5,
                                                           .excluded = {"f3.fits · flat próximo a la saturación."},
                                                           .method = "mediana",
                                                           .notes = {"Nivel mediano por toma 1.0–2.0."},
                                                           .folder = "Sesión A"}};
    // The group's lines follow its heading in a fixed order: calibration, normalization,
    // weighting, rejection, phase times, temporary size, and last the rejected lights. Of the
    // master's path only the file name is shown.
    const std::vector<StackGroupResult> results = {{.seconds = 300,
                                                    .url = "/run/master_300s.fits",
                                                    .accepted = 9,
                                                    .total = 10,
                                                    .rejected = {"l9.fits · sin estrellas"},
                                                    .calibrationNote = "Nota de calibración.",
                                                    .normalizationLog = {"l1.fits · referencia de transparencia"},
                                                    .weightingLog = {"l1.fits · peso 1"},
                                                    .rejectionNote = "Recorte robusto",
                                                    .phaseTimes = {{StackPhase::read, 1.5}},
                                                    .temporaryBytes = 5'000'000}};
    // The log holds pointers to the settings, reports and results, not copies, so these must
    // outlive it. It also means a later change to the settings shows in the next call of text().
    RunLog log{.referenceName = "l1.fits",
               .leftoversRemoved = 1,
               .leftoverBytes = 2000,
               .referenceNote = "Nota de referencia.",
               .saturation = "Saturación: 65535 ADU declarado en las cabeceras.",
               .baseFlatNote = "Nota del flat.",
               .sessionFlats = {"Noche del 05/03/2024 · Ha: flat propio."},
               .settings = &settings,
               .distortionLines = {"l1.fits · distorsión de orden 2 · RMS 0,50 → 0,20 px · 40 estrellas",
                                   "l2.fits · sin corrección: la similitud basta o hay pocas estrellas (RMS 0,30 px)"},
               .distortionCorrected = 1,
               .setupSeconds = 1.5,
               .reports = &reports,
               .bayer = true,
               .results = &results};
    // Sizes count in thousands: 2000 bytes read as 2 KB and 5,000,000 as 5 MB. Durations take a
    // decimal comma, with one decimal for the preparation and three for the phases. In "1 de 2",
    // the 1 is distortionCorrected and the 2 matches the number of distortion lines. Notes handed
    // over as finished text, such as "1.0–2.0", are printed untouched.
    EXPECT_EQ(log.text(),
              "Cuadrícula de referencia: l1.fits\n"
              "Temporales de un apilado interrumpido borrados: 1 (2 KB).\n"
              "Nota de referencia.\n"
              "Saturación: 65535 ADU declarado en las cabeceras.\n"
              "Nota del flat.\n"
              "Noche del 05/03/2024 · Ha: flat propio.\n"
              "Interpolación: Bilineal.\n"
              "Corrección de distorsión de campo: 1 de 2 tomas registradas. Polinomio de 2.º o 3.er orden sobre la "
              "similitud, solo si baja el error del registro.\n"
              "l1.fits · distorsión de orden 2 · RMS 0,50 → 0,20 px · 40 estrellas\n"
              "l2.fits · sin corrección: la similitud basta o hay pocas estrellas (RMS 0,30 px)\n"
              "Ponderación solicitada: Uniforme. La ponderación requiere normalización y varias tomas.\n"
              "Preparación de másteres compartidos: 1,5 s.\n"
              "Máster de calibración apilado · Sesión A · Flat · 5 tomas · mediana · master_flat.fits\n"
              "  Nivel mediano por toma 1.0–2.0.\n"
              "  Excluida: f3.fits · flat próximo a la saturación.\n"
              "Revelado Bayer: Bilineal.\n"
              "\n"
              "300 s · 9/10 lights · master_300s.fits\n"
              "Nota de calibración.\n"
              "l1.fits · referencia de transparencia\n"
              "l1.fits · peso 1\n"
              "Recorte robusto\n"
              "Tiempos de fase · Lectura de lights 1,500 s\n"
              "Temporales de tomas alineadas: 5 MB (5000000 bytes).\n"
              "l9.fits · sin estrellas\n");  // the closing empty line ends the text with one line feed

    // Without leftovers, distortion correction, Bayer lights or a reference,
    // their lines are left out; the weighting line stays.
    settings.correctDistortion = false;
    // The heading of the reference grid stays, with nothing after its colon; only the name goes.
    log.referenceName.reset();
    // The count alone decides about the leftovers line: leftoverBytes still holds 2000.
    log.leftoversRemoved = 0;
    log.bayer = false;
    const std::string text = log.text();
    // The reference note follows the first line directly, which also shows that no blank line
    // stands in for the leftovers.
    EXPECT_TRUE(text.starts_with("Cuadrícula de referencia: \nNota de referencia.\n")) << text;
    // The distortion lines are still in the log's fields, so their absence shows that the setting
    // governs them and not whether the list is empty.
    for (const auto* line : {"Temporales de un apilado", "Corrección de distorsión", "distorsión de orden", "Revelado"})
        EXPECT_EQ(text.find(line), std::string::npos) << line;
    // The leading line feed makes sure the sentence begins a line.
    EXPECT_NE(text.find("\nPonderación solicitada: Uniforme."), std::string::npos);
}

// What the user reads is looked up in the table wherever it is shown: the
// run's progress, the lines its engine builds and the ones the log adds.
TEST(RunLog, TheTableReachesTheProgressAndTheLogFile) {
    // The keys are the Spanish texts with %@ where values go, filled in order. The table has to be
    // in force while the run works, since the reports and the log file are both produced there.
    // "Bilineal" has its own entry because it is a value put into another sentence.
    const ScopedTranslations table({
        {"%@ · preparando %@ lights…", "%@ · se preparan %@ lights"},
        {"%@ · ganancia %@ · fondo %@ · %@ estrellas", "%@ · gain %@ · sky %@ · %@ stars"},
        {"Interpolación: %@.", "Interpolation: %@."},
        {"Bilineal", "bilinear"},
    });
    const test::TemporaryFolder input;
    const test::TemporaryFolder output;
    const test::SimulatedSky sky{test::SkyOptions{.width = 320, .height = 240, .starCount = 60, .noise = 10}};
    StackGroup group{.seconds = 300};
    for (int k = 0; k < 3; ++k) {
        const auto path = input / ("light_" + std::to_string(k) + ".fits");
        // Each light is shifted a little further and has its own noise seed: light_2 lies 3 pixels
        // across and -1.4 down. The lights thus have to be registered, and their noise is
        // independent.
        test::writeFloatFITS(path,
                             sky.frame({.pose = {.dx = 1.5 * k, .dy = -0.7 * k}, .noiseSeed = uint64_t(k) + 1}).image);
        group.lights.push_back(StackLight::read(path));
    }
    std::vector<std::string> told;
    // Normalization is switched on because the line with gain, sky and stars, checked below, comes
    // from it. The text of each report is taken inside the callback, while the table is in force.
    const auto batch = stackExposures({group}, StackCalibration{.normalizeLights = true}, output.path(), {}, {},
                                      [&](const StackProgressReport& report) { told.push_back(report.text()); });
    // The whole text must match: "300 s" fills the first place and 3 the second.
    EXPECT_NE(std::ranges::find(told, "300 s · se preparan 3 lights"), told.end());
    std::ifstream file(batch.directory / "Registro.txt");
    std::stringstream text;
    text << file.rdbuf();
    // Sentence and inserted value are both translated; looking up only the sentence would leave
    // "Interpolation: Bilineal."
    EXPECT_NE(text.str().find("\nInterpolation: bilinear.\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nlight_1.fits · gain "), std::string::npos) << text.str();
    // One translated line would not rule out another left in Spanish, so the word must be absent
    // from the entire file.
    EXPECT_EQ(text.str().find("ganancia"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace tarvo
