#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// What an open panel asks for.
struct OpenRequest {
    std::string title;
    std::string prompt;                   // the confirming button's label
    std::vector<std::string> extensions;  // lower case, without the dot; empty takes any file
    bool files = true;
    bool folders = false;
    bool multiple = false;
    std::optional<std::filesystem::path> folder;  // where it opens
};

struct SaveRequest {
    std::string title;
    std::string prompt;
    std::string suggestedName;
    std::vector<std::string> extensions;
    std::optional<std::filesystem::path> folder;
};

// One button of an alert, answered by identity: toolkits reorder buttons.
struct AlertButton {
    std::string id;
    std::string label;
    bool isDefault = false;
    bool isCancel = false;
};

struct AlertRequest {
    std::string title;
    std::string message;
    std::vector<AlertButton> buttons;
};

// Who asks to show a file: the user, who is told where it is when nothing
// can show it, or the program after saving, whose status line says so already.
enum class RevealAsk { byUser, afterSaving };

// The dialogs a workflow model may open, on the main thread. Every answer
// may be a refusal: nothing chosen, the panel cancelled.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::vector<std::filesystem::path> open(const OpenRequest& request) = 0;
    virtual std::optional<std::filesystem::path> save(const SaveRequest& request) = 0;
    // The id of the button chosen; the cancel button's when the alert is dismissed.
    virtual std::string alert(const AlertRequest& request) = 0;
    // Asks the desktop to show the file in its file manager; false when the
    // file is missing. Where nothing can show it, a user who asked is told
    // where it is.
    virtual bool reveal(const std::filesystem::path& file, RevealAsk ask) = 0;
};

}  // namespace tarvo
