#pragma once

class QWidget;

namespace tessivo::platform {

// Sets Qt's stay-on-top flag on the widget's top-level window. A window that
// is already shown keeps its native window and stays shown. GUI thread only.
void set_stays_on_top(QWidget& window);

} // namespace tessivo::platform
