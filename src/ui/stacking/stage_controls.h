#pragma once

// The former names of controls that now live in ui/design, kept while the
// remaining stacking screens move over to them.

#include "ui/design/disclosure.h"
#include "ui/design/elided_text.h"
#include "ui/design/glyphs.h"
#include "ui/design/localized.h"
#include "ui/design/segmented_picker.h"
#include "ui/design/theme.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvo {

inline QColor warningColour() { return SorvelTheme::warning(); }

inline QString formatted(std::string_view key, std::initializer_list<std::string> values) {
    return localizedText(key, std::vector<FormatValue>(values.begin(), values.end()));
}

}  // namespace tarvo
