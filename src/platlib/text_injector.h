#pragma once

#include <string>

namespace tessivo::platform {

// Puts text into the application that has the keyboard focus. Called from the
// dictation worker and from the GUI thread; each call blocks its caller while
// it works. The application controller owns the one instance.
class TextInjector {
public:
    virtual ~TextInjector() = default;

    // `text` is UTF-8. An empty text does nothing. Never throws: every failure is logged.
    virtual void inject(const std::string& text) = 0;
};

} // namespace tessivo::platform
