#pragma once

#include "support/temp_home.h"

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tessivo::test {

// The kinds of application a dictation is delivered into in the tests.
enum class TargetKind {
    xterm, // a terminal: what the program running in it reads from the terminal
    qt,    // a Qt multi-line text field
    gtk,   // a GTK 3 multi-line text view
};

const char* target_name(TargetKind kind);

// One real application with the keyboard focus that records exactly the text it
// receives. Started in a UTF-8 locale whatever the test's own locale is.
class TextTarget {
public:
    explicit TextTarget(TargetKind kind);
    ~TextTarget();
    TextTarget(const TextTarget&) = delete;
    TextTarget& operator=(const TextTarget&) = delete;

    TargetKind kind() const { return _kind; }
    // Forgets what was received so far and gives the window the keyboard focus again.
    void clear();
    // Gives the window the keyboard focus (and waits until it has it).
    void focus();
    std::string received() const;
    // Qt target only: puts plain text, HTML and an image on the clipboard.
    void offer_rich_clipboard();
    // Waits until exactly `expected` has arrived, or until `timeout` passes, or
    // until what arrived stopped changing for a while and is not a start of
    // `expected`; returns what arrived.
    std::string wait_for(const std::string& expected,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

private:
    void _command(const std::string& line, const std::string& answer);
    std::string _read_line();

    TargetKind _kind;
    TempDir _dir;
    std::string _output;
    pid_t _pid = -1;
    int _in = -1;  // the target's standard input (Qt and GTK targets)
    int _out = -1; // the target's standard output
    std::string _window;
};

} // namespace tessivo::test
