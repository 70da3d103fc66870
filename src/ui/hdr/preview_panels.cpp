/*
 * Builds the two preview panels, the controls that choose what they show, and the lines of
 * measurements below them. A click on a picture goes to the model's selectFocus(), and the refresh
 * that follows lets the bindings fetch the new readout, marker and texts. Pictures and readouts
 * stay in the model's preview set and are reached by pointer; the bindings ask for them afresh on
 * every evaluation, so a replaced set leaves no stale pointer in use. Choices that concern just
 * the page, showReadout and reviewHalos, live in view.state() instead.
 */
#include "platform/locale.h"
#include "platform/localized_text.h"
#include "ui/design/controls.h"
#include "ui/design/glyphs.h"
#include "ui/design/localized.h"
#include "ui/design/preview_picture.h"
#include "ui/design/segmented_picker.h"
#include "ui/design/theme.h"
#include "ui/design/type.h"
#include "ui/hdr/hdr_pages.h"
#include "ui/hdr/hdr_view.h"
#include "ui/hdr/hdr_widgets.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>

#include <cmath>
#include <numeric>

namespace tarvo {

namespace {

constexpr int previewCanvasMinimumHeight = 80;

// Gives the picture for the right panel under the current mode, or null when there are no previews
// or the set lacks that optional picture. The pointer leads into the model's own set, so callers
// use it at once and do not keep it.
const PreviewImage* rightImage(const HDRModel& model) {
    const auto* set = model.previews();
    if (!set) return nullptr;
    // Turns an optional into a pointer to its content. It takes and returns by reference and
    // address, so no picture is copied.
    const auto some = [](const std::optional<PreviewImage>& image) { return image ? &*image : nullptr; };
    switch (model.previewMode()) {
        case PreviewMode::hdr:
            return &set->hdr;
        case PreviewMode::original:
            return some(set->original);
        case PreviewMode::shortExposure:
            return some(set->shortImage);
        case PreviewMode::mask:
            return some(set->mask);
        case PreviewMode::difference:
            return some(set->difference);
        case PreviewMode::contributions:
            return some(set->contributions);
    }
    // Reached when the mode holds a value outside the cases above. A new PreviewMode needs its own
    // case, or its panel stays on the placeholder.
    return nullptr;
}

// One titled panel, its title above its picture; `image` gives the picture of the shown preview.
struct Panel {
    QWidget* title;
    QWidget* canvas;
};

// Makes a title and a canvas as separate widgets, so that previewPanels can put them in different
// grid rows. `image` is a reference parameter, but the bindings outlive this call; they therefore
// capture their own copy of the function.
Panel preview(HDRView& view, std::function<QString()> title, const std::function<const PreviewImage*()>& image,
              const QColor& accent, const QString& name) {
    auto& ui = view.ui();
    auto& model = view.model();
    const QFont font = SorvelType::semibold(SorvelType::subheadline());
    // A long title breaks onto a second line rather than take the other panel's width.
    auto* text = label(QString(), hdrText(font, accent, true));
    auto* glyph = symbolLabel(QStringLiteral("viewfinder"), text);
    ui.watch(text, std::move(title), [text](const QString& shown) { text->setText(shown); });

    auto* canvas =
        new PreviewCanvas(SorvelTheme::withOpacity(accent, 0.3), "Vista previa", QStringLiteral("viewfinder"));
    canvas->setObjectName(name);
    // At the smallest window the unfolded controls leave the previews little:
    // they shrink this far before the controls scroll.
    canvas->setMinimumHeight(previewCanvasMinimumHeight);
    // The coordinates are fractions of the shown image, so the click means the same place whatever
    // size the canvas has.
    canvas->setClicked([&view](double x, double y) {
        view.model().selectFocus(x, y);
        view.refresh();
    });
    // A new render replaces the picture at once; the same one is not copied again.
    ui.watch(
        canvas,
        [&model, image] {
            const auto* shown = image();
            // Both halves of the key are needed. The revision catches a new render even if its
            // picture lies at the same address, and the address catches a change of mode within
            // one render: going from hdr to mask keeps revision 7, say, but moves the pointer. The
            // pointer serves for comparison alone and is not read through.
            return std::pair(model.displayed() ? model.displayed()->revision : 0, static_cast<const void*>(shown));
        },
        [canvas, image](const auto&) {
            // The picture is fetched again rather than taken from the key, which carries an
            // untyped address. A null result sets an empty QImage, and the canvas falls back to
            // its placeholder.
            const auto* shown = image();
            canvas->setImage(shown ? pictureOf(*shown) : QImage());
        });
    ui.watch(
        canvas, [&model] { return model.viewport() == PreviewZoom::close; },
        [canvas](bool close) { canvas->setSharp(close); });
    ui.watch(
        canvas,
        [&view, &model]() -> std::optional<std::pair<double, double>> {
            const auto* set = model.previews();
            // The marker needs the toggle on and a measured readout. Without either, nullopt takes
            // the old marker off the canvas.
            if (!view.state().showReadout || !set || !set->readout) return std::nullopt;
            return set->readout->marker;
        },
        [canvas](const std::optional<std::pair<double, double>>& marker) { canvas->setMarker(marker); });
    return {glyph, canvas};
}

}  // namespace

// The left panel is bound to longImage in every mode; just the right one follows the preview mode.
// Both use the same click handling, so either picture can set the focus.
QWidget* previewPanels(HDRView& view) {
    const auto& model = view.model();
    const auto left = preview(
        view, [&model] { return leftPanelTitle(model); },
        [&model]() -> const PreviewImage* { return model.previews() ? &model.previews()->longImage : nullptr; },
        SorvelTheme::parchment(), QStringLiteral("leftPreview"));
    const auto right = preview(
        view, [&model] { return rightPanelTitle(model); }, [&model] { return rightImage(model); }, SorvelTheme::gold(),
        QStringLiteral("rightPreview"));
    // Both panels share the row alike and take its whole height; their
    // titles stand in a row of their own, so the pictures stay level when
    // one title takes two lines.
    auto* panels = new QWidget;
    auto* layout = new QGridLayout(panels);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(12);
    layout->setVerticalSpacing(8);
    int at = 0;
    for (const Panel& panel : {left, right}) {
        // Bottom alignment keeps a one-line title next to its picture when the other title takes
        // two lines.
        layout->addWidget(panel.title, 0, at, Qt::AlignBottom);
        layout->addWidget(panel.canvas, 1, at);
        layout->setColumnStretch(at, 1);
        ++at;
    }
    // All spare height goes to the picture row; the title row takes what its text needs.
    layout->setRowStretch(1, 1);
    return panels;
}

// Both pickers work in two directions: a click writes to the model, and a watch writes the model's
// value back. The second path matters because other code changes these values too, such as the
// halo button in adjustmentComparison.
QWidget* comparisonControls(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    auto* framing = new SegmentedPicker(DisplayText("Encuadre").text(), [&view](int tag) {
        view.model().setViewport(static_cast<PreviewZoom>(tag));
        view.refresh();
    });
    framing->setObjectName(QStringLiteral("framing"));
    framing->setChoices({{static_cast<int>(PreviewZoom::field), DisplayText("Campo HD").text()},
                         {static_cast<int>(PreviewZoom::detail), DisplayText("Detalle HD").text()},
                         {static_cast<int>(PreviewZoom::close), DisplayText("Núcleo").text()}});
    framing->setFixedWidth(250);
    ui.watch(
        framing, [&model] { return model.viewport(); },
        [framing](PreviewZoom zoom) { framing->setSelected(static_cast<int>(zoom)); });

    auto* mode = new SegmentedPicker(DisplayText("Vista del panel derecho").text(), [&view](int tag) {
        // The tag is an index into allPreviewModes, not the enum's own value, so it must come from
        // the choices built below.
        view.model().setPreviewMode(allPreviewModes[static_cast<size_t>(tag)]);
        view.refresh();
    });
    mode->setObjectName(QStringLiteral("rightView"));
    // The contributions mode is offered just while the session has intermediates. Skipping it
    // leaves the tags of the other choices alone, since each tag is the index in the full list and
    // not the position among the choices on show.
    ui.watch(
        mode, [&model] { return model.session() && !model.session()->intermediates.empty(); },
        [mode](bool contributions) {
            std::vector<SegmentedPicker::Choice> choices;
            for (size_t i = 0; i < allPreviewModes.size(); ++i) {
                if (allPreviewModes[i] == PreviewMode::contributions && !contributions) continue;
                choices.push_back(
                    {static_cast<int>(i), QString::fromStdString(localizedKey(rawValue(allPreviewModes[i])))});
            }
            mode->setChoices(std::move(choices));
            // The picker has a fixed width, so it is widened when the extra choice is present.
            mode->setFixedWidth(contributions ? 370 : 315);
        });
    ui.watch(
        mode, [&model] { return model.previewMode(); },
        [mode](PreviewMode shown) {
            // Looks up the mode's index, which is the tag its choice was given.
            for (size_t i = 0; i < allPreviewModes.size(); ++i)
                if (allPreviewModes[i] == shown) mode->setSelected(static_cast<int>(i));
        });
    return row(12, {framing, mode, spacer()});
}

QWidget* adjustmentComparison(HDRView& view) {
    auto& ui = view.ui();
    auto& model = view.model();
    auto* readout = ui.toggle("Lectura local", link([&view] { return view.state().showReadout; },
                                                    [&view](bool on) { view.state().showReadout = on; }));
    // A local readout cannot be toggled in the whole-field framing; any other framing enables it.
    ui.enabledWhen([&model] { return model.viewport() != PreviewZoom::field; }, readout);

    auto* halos = borderedButton("Revisar halos", [&view] {
        auto& state = view.state();
        auto& m = view.model();
        state.reviewHalos = !state.reviewHalos;
        // Entering the review sets up everything it needs: readout on, adjustment comparison off,
        // closest framing and the difference picture. Leaving it puts back just the hdr mode;
        // framing, readout and comparison stay as they are then.
        if (state.reviewHalos) {
            state.showReadout = true;
            m.setCompareAdjustment(false);
            m.setViewport(PreviewZoom::close);
            m.setPreviewMode(PreviewMode::difference);
        } else {
            m.setPreviewMode(PreviewMode::hdr);
        }
        view.refresh();
    });
    halos->setObjectName(QStringLiteral("halos"));
    // The button's text follows the state rather than the click. The accessible name is set along
    // with it, or a screen reader would go on announcing the old action.
    ui.watch(
        halos, [&view] { return view.state().reviewHalos; },
        [halos](bool reviewing) {
            const DisplayText title = reviewing ? "Salir de revisión de halos" : "Revisar halos";
            halos->setText(withoutMnemonics(title.text()));
            halos->setAccessibleName(title.text());
        });

    auto* compare = ui.toggle("Comparar ajustes HDR", link([&model] { return model.compareAdjustment(); },
                                                           [&model](bool on) { model.setCompareAdjustment(on); }));
    setPlainToolTip(compare,
                    DisplayText("Muestra un HDR de referencia a la izquierda con el mismo estirado de vista.").text());
    auto* pin = borderedButton("Fijar ajuste actual como referencia", [&view] {
        view.model().pinReference();
        view.refresh();
    });
    // Pinning is possible only while shownOptions() equals options(), so the reference cannot be
    // taken when the sliders have moved away from what is on screen.
    ui.enabledWhen([&model] { return model.shownOptions() == model.options(); }, pin);
    ui.shownWhen([&model] { return model.compareAdjustment(); }, pin);
    // The buttons are cast because a braced list in a range-for needs one element type.
    for (auto* widget : {readout, static_cast<QWidget*>(halos), compare, static_cast<QWidget*>(pin)})
        widget->setFont(SorvelType::callout());
    return row(12, {readout, halos, spacer(0), compare, pin});
}

namespace {

// The long share is not stored; it is what the others leave of 100. With short at 30 and
// intermediates at 10 and 15 it is 100 - 30 - 25 = 45.
QString readoutNumbers(const FusionReadout& readout) {
    const double intermediate =
        std::accumulate(readout.intermediatePercentages.begin(), readout.intermediatePercentages.end(), 0.0);
    double longShare = 100 - readout.shortPercent - intermediate;
    // The negated test also catches NaN, for which every comparison is false; `longShare < 0`
    // would let it through. Rounding in the shares can bring the difference slightly below zero.
    if (!(longShare >= 0)) longShare = 0;  // negative, or no number
    return localizedText("%d px · larga %.1f %% · corta %.1f %% · cobertura corta %.1f %%",
                         {static_cast<int>(readout.samples), longShare, readout.shortPercent, readout.coveragePercent});
}

// Lists the affected names per exposure and returns an empty string when there are none, which
// readoutLine uses to hide the line. Names R and G for the long and B for the short give "larga
// R/G · corta B" after the opening words.
QString plateauWarning(const FusionReadout& readout) {
    QStringList items;
    const auto item = [&items](const char* which, const std::vector<std::string>& names) {
        if (names.empty()) return;
        QStringList joined;
        for (const auto& name : names) joined << QString::fromStdString(name);
        items << DisplayText(which).text() + QStringLiteral(" ") + joined.join(QStringLiteral("/"));
    };
    item("larga", readout.longPlateaus);
    item("corta", readout.shortPlateaus);
    if (items.isEmpty()) return {};
    return DisplayText("Posible recorte en ").text() + items.join(QStringLiteral(" · "));
}

QString intermediateShares(const HDRModel& model, const FusionReadout& readout) {
    if (!model.session()) return {};
    const auto& exposures = model.session()->intermediates;
    QStringList items;
    // Exposures and percentages are matched by index. The loop stops at the shorter list, so three
    // exposures with two percentages give two items and no read past the end.
    for (size_t i = 0; i < exposures.size() && i < readout.intermediatePercentages.size(); ++i)
        items << localizedText("%@ s ", {localeNumber(exposures[i].exposure, 3)}) +
                     localizedText("%.1f %%", {readout.intermediatePercentages[i]});
    return items.join(QStringLiteral(" · "));
}

// The value watched for the star line. Equality covers text and flag, so a change in either one
// counts as a new line.
struct StarLine {
    QString text;
    bool uneven = false;
    friend bool operator==(const StarLine&, const StarLine&) = default;
};

StarLine starLine(const FusionReadout* readout) {
    if (!readout || !readout->starWidths)
        return {DisplayText("Haz clic en una estrella aislada para estimar el diámetro en ambas tomas.").text()};
    const auto [longWidth, shortWidth] = *readout->starWidths;
    const double larger = std::max(longWidth, shortWidth);
    const double smaller = std::min(longWidth, shortWidth);
    // The widths count as uneven when the larger exceeds the smaller by more than 18 %: 5.0 and
    // 4.0 px give 1.25 and are flagged, 4.5 and 4.0 px give 1.125 and are not. A smaller width of
    // zero is ruled out first, which avoids the division.
    return {localizedText("Diámetro estelar estimado · larga %.2f px · corta %.2f px", {longWidth, shortWidth}),
            smaller > 0 && larger / smaller > 1.18};
}

// Changes the text colour alone; the rest of the label's palette is copied and kept.
void setColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

}  // namespace

// The hint and the measurements exclude each other, as both hang on whether a readout exists. The
// star line is separate and appears just during the halo review.
QWidget* readoutLine(HDRView& view) {
    auto& ui = view.ui();
    const auto& model = view.model();
    const auto readout = [&model]() -> const FusionReadout* {
        const auto* set = model.previews();
        return set && set->readout ? &*set->readout : nullptr;
    };
    const QFont font = SorvelType::caption();
    auto* hint = label("Haz clic en uno de los paneles para medir una zona de 21 × 21 px.", captionStyle());
    ui.shownWhen([readout] { return readout() == nullptr; }, hint);

    auto* numbers = ui.text([readout] { return readout() ? readoutNumbers(*readout()) : QString(); },
                            hdrText(font, SorvelTheme::text()));
    numbers->setObjectName(QStringLiteral("readoutNumbers"));
    auto* plateaus = ui.text([readout] { return readout() ? plateauWarning(*readout()) : QString(); },
                             hdrText(SorvelType::caption(), SorvelTheme::warning()));
    setPlainToolTip(plateaus,
                    DisplayText("Meseta brillante local en el máster apilado. Es un indicio de recorte.").text());
    // The condition looks at the label's own text, filled by the binding above, so the rule for an
    // empty warning stays in plateauWarning.
    ui.shownWhen([plateaus] { return !plateaus->text().isEmpty(); }, plateaus);
    auto* shares = ui.text([&model, readout] { return readout() ? intermediateShares(model, *readout()) : QString(); },
                           hdrText(font, SorvelTheme::text()));
    ui.shownWhen([shares] { return !shares->text().isEmpty(); }, shares);

    auto* stars = label(QString(), hdrText(SorvelType::caption(), SorvelTheme::muted(), true));
    stars->setObjectName(QStringLiteral("starWidths"));
    // Hidden or not, this binding can be evaluated without a readout, so starLine accepts null and
    // answers with the prompt to click a star.
    ui.watch(
        stars, [readout] { return starLine(readout()); },
        [stars](const StarLine& line) {
            stars->setText(line.text);
            setColour(stars, line.uneven ? SorvelTheme::warning() : SorvelTheme::muted());
        });
    ui.shownWhen([&view, readout] { return view.state().reviewHalos && readout(); }, stars);

    auto* measured = ui.shownWhen([readout] { return readout() != nullptr; },
                                  column(4, {row(12, {numbers, plateaus, spacer()}), shares}));
    return column(4, {hint, measured, stars});
}

}  // namespace tarvo
