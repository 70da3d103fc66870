#pragma once

#include <filesystem>
#include <vector>

namespace tarvo {

class MotionSettings;

// Follows the desktop's Reduce Motion setting through its settings portal,
// now and whenever it changes. Without a portal (or a session bus) the
// setting counts as off.
void followDesktopReduceMotion(MotionSettings& settings);

// Shows `files` selected in the desktop's file manager; where no file manager
// answers, opens the folder of each. False when neither could be done.
bool revealFiles(const std::vector<std::filesystem::path>& files);

}  // namespace tarvo
