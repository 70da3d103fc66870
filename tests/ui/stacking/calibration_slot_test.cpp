/*
 * Works the bias slot of one calibration page through its buttons and compares the model, the
 * shown status and the error message after each step. An answer is queued for the file panel
 * first, the click opens the panel and takes it, and settle lets the header reading finish before
 * anything is compared. All steps share that page, so each starts from what the last one left and
 * their order matters.
 */
#include "ui/stacking/calibration_slot.h"

#include "stacking_fixture.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using test::StackingScreen;
using test::tr;

TEST(CalibrationSlot, checksAMasterForItsRoleBeforeTakingIt) {
    test::CalibrationPage page;
    auto& screen = page.screen;
    auto& model = screen.model();
    const auto dark = page.files.master("masters/dark.fits", "Master Dark", 300);
    const auto untyped = page.files.master("masters/untyped.fits", "", 0);
    const auto product = page.files.master("masters/product.fits", "Master Bias", 0);

    EXPECT_EQ(page.status("Bias").first, tr("Sin asignar"));
    EXPECT_EQ(page.slotButton("Bias", "Quitar"), nullptr);
    EXPECT_EQ(test::plainToolTip(page.slotButton("Bias", "Máster…")), tr("Un máster ") + "bias" + tr(" ya apilado."));

    // A dark is no bias: the slot keeps what it had and the page says why.
    screen.dialogs.openAnswers.push_back({dark});
    screen.click(page.slotButton("Bias", "Máster…"));
    // Must come before settle, which ends the reading this line wants to see in progress.
    EXPECT_TRUE(model.readingHeaders());  // the file is read off the main thread
    screen.settle();
    const auto& request = screen.dialogs.opened.back();
    EXPECT_EQ(request.title, localizedKey("Selecciona el máster ") + "bias");
    EXPECT_TRUE(request.files && !request.folders && !request.multiple);
    EXPECT_EQ(request.extensions, screen.view->fitsTypes());
    // An assertion rather than an expectation, because the next lines dereference the optional.
    ASSERT_TRUE(model.error());
    EXPECT_NE(model.error()->find("dark.fits"), std::string::npos) << *model.error();
    EXPECT_NE(model.error()->find(" no corresponde a un máster bias"), std::string::npos) << *model.error();
    EXPECT_FALSE(model.calibration().bias);
    EXPECT_TRUE(screen.showsText(QString::fromStdString(*model.error())));

    // A master that declares no type fits every role, and clears the message.
    screen.dialogs.openAnswers.push_back({untyped});
    screen.click(page.slotButton("Bias", "Máster…"));
    screen.settle();
    EXPECT_FALSE(model.error());
    EXPECT_EQ(model.calibration().bias, untyped);
    EXPECT_EQ(page.status("Bias"), std::pair(QString("untyped.fits"), QString::fromStdString(untyped.string())));

    // Frames replace the master; "Quitar" clears both.
    const auto frames =
        std::vector{page.files.master("bias/b1.fits", "Bias", 0, 1), page.files.master("bias/b2.fits", "Bias", 0, 1.1f),
                    page.files.master("bias/b3.fits", "Bias", 0, 0.9f)};
    // The folder is the answer here, not its files, so the three frames counted below are found by
    // looking inside it.
    screen.dialogs.openAnswers.push_back({page.files.folder / "bias"});
    screen.click(page.slotButton("Bias", "Tomas…"));
    EXPECT_EQ(screen.dialogs.opened.back().title,
              localizedKey("Selecciona las tomas ") + "bias" + localizedKey(" o sus carpetas"));
    EXPECT_TRUE(screen.dialogs.opened.back().files && screen.dialogs.opened.back().folders &&
                screen.dialogs.opened.back().multiple);
    screen.settle();
    EXPECT_FALSE(model.calibration().bias);
    EXPECT_EQ(model.calibration().biasFrames.size(), 3u);
    EXPECT_EQ(page.status("Bias").first, "3 tomas · se apilarán al empezar");
    EXPECT_EQ(page.status("Bias").second, "b1.fits\nb2.fits\nb3.fits");
    auto settings = model.calibration();
    settings.bias = product;  // both set, as an import may leave them
    // Writing back a changed copy keeps the three frames beside the new master, a state the slot's
    // own buttons do not reach above. The status then names the master, so it takes precedence
    // over the frames.
    model.setCalibration(settings);
    screen.pump();
    EXPECT_EQ(page.status("Bias").first, "product.fits");
    screen.click(page.slotButton("Bias", "Quitar Bias"));
    EXPECT_FALSE(model.calibration().bias);
    EXPECT_TRUE(model.calibration().biasFrames.empty());
    EXPECT_EQ(page.status("Bias").first, tr("Sin asignar"));

    // A folder without images leaves the slot as it was.
    std::filesystem::create_directories(page.files.folder / "empty");
    screen.dialogs.openAnswers.push_back({page.files.folder / "empty"});
    screen.click(page.slotButton("Bias", "Tomas…"));
    screen.settle();
    ASSERT_TRUE(model.error());
    // A copy, because the last step compares the message again after another click.
    const auto refusal = *model.error();
    EXPECT_TRUE(refusal.ends_with("no contiene FITS.")) << refusal;
    EXPECT_TRUE(model.calibration().biasFrames.empty());

    // A cancelled panel changes nothing, not even the message.
    screen.click(page.slotButton("Bias", "Máster…"));
    // No answer was queued for this click, as each earlier one was used up by its own panel, and
    // that is how a cancelled panel is played.
    screen.settle();
    EXPECT_EQ(model.error(), refusal);
}

}  // namespace
}  // namespace tarvo
