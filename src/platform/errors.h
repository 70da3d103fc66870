#pragma once

#include "platform/localized_text.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvo {

// What the user can act on: a file that cannot be used, a setting that does
// not fit. An HDRError may drop one light; it never ends a run by itself.
class HDRError : public std::exception {
public:
    explicit HDRError(LocalizedText text);
    template <class... Args>
    explicit HDRError(std::string_view key, const Args&... args) : HDRError(LocalizedText(key, args...)) {}
    static HDRError verbatim(std::string_view text) { return HDRError(LocalizedText::verbatim(text)); }

    const LocalizedText& text() const { return text_; }
    // The Spanish rendering, for logs.
    const std::string& message() const { return message_; }
    // The rendering in the user's language, for alerts and status lines.
    std::string errorDescription() const { return text_.localized(); }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    LocalizedText text_;
    std::string message_;
};

// The file system's own failure, naming the file it concerns.
std::system_error fileError(int error, const std::filesystem::path& path, std::string_view operation);
[[noreturn]] void throwFileError(int error, const std::filesystem::path& path, std::string_view operation);

// The cause of a file system failure in the user's words ("no queda espacio
// en el disco"), or the system's own text for causes a user seldom meets.
std::string fileErrorCause(const std::error_code& code);

// What to tell the user of a failure, in their language: an HDRError's own
// text, a file error with its file and its cause in words, memory running out.
std::string failureDescription(const std::exception_ptr& failure);

}  // namespace tarvo
