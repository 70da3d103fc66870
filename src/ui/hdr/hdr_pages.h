#pragma once

// The builders of the HDR screen's pages and their parts. Each builds its
// widgets once and binds them to the screen's model through the screen's Ui.

#include "hdr/fusion.h"

#include <QString>

class QWidget;

namespace tarvo {

class HDRModel;
class HDRView;
enum class HDRStage;

// The footer of a framed page: back button, project menu, message or status
// line, and the page's forward or export buttons.
QWidget* hdrFooter(HDRView& view, HDRStage stage);
// True when the shown preview was drawn with the controls as they are.
bool previewMatchesControls(const HDRModel& model);

// The masters page: the long and short slots, the intermediates and the status area.
QWidget* masterSelection(HDRView& view);

// The adjustment page and its fusion group.
QWidget* adjustmentPage(HDRView& view);
QWidget* fusionControls(HDRView& view);

// The display tone: the top of the controls panel, and the row shared by both panels.
QWidget* hdrPreviewControls(HDRView& view);
QWidget* commonToneControls(HDRView& view);

// The two panels, the framing and view pickers, the comparison row and the readout.
QWidget* previewPanels(HDRView& view);
QWidget* comparisonControls(HDRView& view);
QWidget* adjustmentComparison(HDRView& view);
QWidget* readoutLine(HDRView& view);

// The notes on the loaded fusion, the settings summary and the exposure legend.
QWidget* sessionNotes(HDRView& view);
QString hdrSettingsLabel(const HDRModel& model, const FusionOptions& options);
QString leftPanelTitle(const HDRModel& model);
QString rightPanelTitle(const HDRModel& model);
QWidget* exposureLegend(HDRView& view);

// The export page and the picker of the look the previews imitate.
QWidget* exportPage(HDRView& view);
QWidget* previewLookPicker(HDRView& view);

}  // namespace tarvo
