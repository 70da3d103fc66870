#pragma once

#include "platform/localized_text.h"

#include <QString>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvo {

// The texts of the stacking screens, in the user's language.
namespace StackingText {

// A text that is no format, looked up in the localisation table.
inline QString tr(std::string_view key) { return QString::fromStdString(localizedKey(key)); }

inline QString number(int64_t value) { return QString::number(value); }
inline QString qt(const std::string& text) { return QString::fromStdString(text); }
// The path as the user reads it.
inline QString path(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }
inline QString fileName(const std::filesystem::path& path) { return QString::fromStdString(displayName(path)); }

}  // namespace StackingText

}  // namespace tarvo
