#pragma once
// How the installer library tells its caller what went wrong. Where the
// Windows build showed a message box, this library writes one line on
// standard error and, when the installer registered one, calls its error
// callback with the same caption and text.
#include <atomic>
#include <string_view>

extern "C" {
// caption: what kind of failure ("Exception" for a database error, else the
// name of the failing function); text: what failed. Both are valid only
// during the call.
typedef void (*SetupErrorCallback)(const char* caption, const char* text);
}

namespace qmsetup {

inline constexpr const char* kDatabaseErrorCaption = "Exception";

// Where the library's failures go. The library's root holds the one the
// installer's callback is given to and hands it to every call.
class SetupErrors {
public:
    // nullptr removes the callback.
    void SetCallback(SetupErrorCallback callback) { callback_ = callback; }
    void Report(std::string_view caption, std::string_view text) const;

private:
    std::atomic<SetupErrorCallback> callback_{nullptr};
};

} // namespace qmsetup
