/*
 * Reasserts a window's on-top state from a single-shot timer, which each pass starts again for as
 * long as wanted() holds.
 */
#include "ui/topmost_keeper.h"

#include "core/config.h"

#include <QWidget>
#include <QWindow>

#include <exception>

namespace tessivo::ui {

TopmostKeeper::TopmostKeeper(QWidget& window, const SharedConfig* config) : _window(window), _config(config) {
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { _reassert(); });
    _restart();
}

bool TopmostKeeper::wanted() const {
    return !_config || _config->snapshot().always_on_top;
}

void TopmostKeeper::set_always_on_top(bool enabled) {
    if (QWindow* handle = _window.windowHandle()) {
        handle->setFlag(Qt::WindowStaysOnTopHint, enabled);
    } else {
        _window.setWindowFlag(Qt::WindowStaysOnTopHint, enabled);
    }
    // The timer follows the configuration and not `enabled`, so a new setting must be stored there
    // before this call.
    _restart();
}

void TopmostKeeper::_restart() {
    _timer.stop();
    if (!wanted()) {
        return;
    }
    _timer.start(TOPMOST_REASSERT_MS);
}

void TopmostKeeper::_reassert() {
    // The setting may have changed since the timer was started; returning here leaves it stopped
    // until the next _restart().
    if (!wanted()) {
        return;
    }
    try {
        if (QWindow* handle = _window.windowHandle()) {
            handle->setFlag(Qt::WindowStaysOnTopHint, false);
            handle->setFlag(Qt::WindowStaysOnTopHint, true);
            handle->raise();
        }
        ++_reasserts;
    } catch (const std::exception&) {
    }
    _timer.start(TOPMOST_REASSERT_MS);
}

} // namespace tessivo::ui
