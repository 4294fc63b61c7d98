#include "platform/stays_on_top.h"

#include <QWidget>
#include <QWindow>

namespace tessivo::platform {

void set_stays_on_top(QWidget& window) {
    QWidget& top = *window.window();
    Qt::WindowFlags flags = top.windowFlags() | Qt::WindowStaysOnTopHint;
    if (QWindow* handle = top.windowHandle()) {
        // Changing the flags of the existing native window keeps it shown where
        // QWidget::setWindowFlags would hide it.
        top.overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        top.setWindowFlags(flags);
    }
}

} // namespace tessivo::platform
