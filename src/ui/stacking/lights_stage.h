#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QWidget;

namespace tarvo {

class StackingSession;
class StackingView;

// The lights stage: the buttons that add lights, their groups by exposure
// and filter, and the acquisition sessions whose filter the user names.
QWidget* lightInputs(StackingView& view);

// The ids of the model's acquisition sessions, in its order: the rows of
// every list of sessions.
std::vector<std::string> sessionIds(const StackingSession& model);

// The lights, over all groups, taken in the acquisition session `sessionId`.
int64_t lightCount(const StackingSession& model, const std::string& sessionId);

// Lets the user choose lights (or folders of them) and hands them to the model.
void addLights(StackingView& view, bool folders);

}  // namespace tarvo
