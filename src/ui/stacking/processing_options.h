#pragma once

#include "models/stacking_session.h"
#include "ui/design/binding.h"

#include <utility>

class QWidget;

namespace tarvo {

class StackingView;

// A field of the shared calibration settings, bound to the session: each
// change replaces the settings whole, as the session expects.
template <class T>
Link<T> setting(StackingSession& model, T StackCalibration::*field) {
    return {[&model, field] { return model.calibration().*field; },
            [&model, field](const T& value) {
                auto settings = model.calibration();
                settings.*field = value;
                model.setCalibration(std::move(settings));
            }};
}

// The lower blocks of the calibration stage: where the masters go, what the
// lights' headers declare with the settings they suggest, and the options
// of the run.
QWidget* outputFolderRow(StackingView& view);
QWidget* inputAdvicePanel(StackingView& view);
QWidget* automaticDarkPanel(StackingView& view);
QWidget* cosmeticCorrectionPanel(StackingView& view);
QWidget* processingOptionsPanel(StackingView& view);

}  // namespace tarvo
