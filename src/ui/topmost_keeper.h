#pragma once

#include <QTimer>

class QWidget;

namespace tessivo {
class SharedConfig;
}

namespace tessivo::ui {

// Keeps a window above the windows that claimed the top after it: while the
// configuration wants it on top (always, without a configuration), every
// TOPMOST_REASSERT_MS its on-top state is turned off and on again and it is
// raised. GUI thread only; a member of the window it keeps on top, which must
// outlive it, as must the configuration.
class TopmostKeeper {
public:
    static constexpr int TOPMOST_REASSERT_MS = 15000;

    // Starts the timer when the configuration wants the window on top.
    TopmostKeeper(QWidget& window, const SharedConfig* config);
    TopmostKeeper(const TopmostKeeper&) = delete;
    TopmostKeeper& operator=(const TopmostKeeper&) = delete;

    // Whether the configuration wants the window on top.
    bool wanted() const;
    // Sets the window's on-top state and starts the timer again (or stops it).
    void set_always_on_top(bool enabled);

    QTimer& timer() { return _timer; }
    int reasserts() const { return _reasserts; }

private:
    void _restart();
    void _reassert();

    QWidget& _window;
    const SharedConfig* _config;
    QTimer _timer;
    int _reasserts = 0;
};

} // namespace tessivo::ui
