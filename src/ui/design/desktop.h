#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace tarvo {

class MotionSettings;

// Follows the desktop's Reduce Motion setting through its settings portal,
// now and whenever it changes. Without a portal (or a session bus) the
// setting counts as off.
void followDesktopReduceMotion(MotionSettings& settings);

// Shows `files` selected in the desktop's file manager; where no file manager
// answers, opens the folder of each. The file manager is asked on a thread of
// the pool, since it may take seconds to answer or never do; `done` then runs
// on the main thread, told whether either way showed the files.
void revealFiles(const std::vector<std::filesystem::path>& files, std::function<void(bool shown)> done);

}  // namespace tarvo
