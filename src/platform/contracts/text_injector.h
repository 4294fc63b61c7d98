#pragma once

#include <string>

namespace tessivo::platform {

// How a text reached the focused application.
enum class DeliveryPath {
    none,             // nothing to deliver (empty text) or nothing could be delivered
    typed,            // synthetic keystrokes
    pasted,           // through the clipboard and the paste keystroke
    typed_then_pasted // typing stopped part-way; the rest was pasted
};

const char* to_string(DeliveryPath path);

// What became of one injection.
struct InjectionResult {
    DeliveryPath path = DeliveryPath::none;
    // False when the text may not have arrived whole; `problem` then says so in
    // words for the user.
    bool complete = true;
    std::string problem;
};

// Puts text into the application that has the keyboard focus. Called from the
// dictation worker and from the GUI thread; each call blocks its caller while
// it works. The application controller owns the one instance.
class TextInjector {
public:
    virtual ~TextInjector() = default;

    // `text` is UTF-8. An empty text does nothing. Never throws: every failure is
    // logged, and one the user must know about is reported in the result.
    virtual InjectionResult inject(const std::string& text) = 0;
};

inline const char* to_string(DeliveryPath path) {
    switch (path) {
    case DeliveryPath::none:
        return "none";
    case DeliveryPath::typed:
        return "typed";
    case DeliveryPath::pasted:
        return "pasted";
    case DeliveryPath::typed_then_pasted:
        return "typed, then pasted";
    }
    return "?";
}

} // namespace tessivo::platform
