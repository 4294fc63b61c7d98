#pragma once

#include "core/change_notifier.h"

#include <QObject>

#include <functional>

namespace tessivo::ui {

// Subscribes `on_change` to a shared record's notifier so that it runs on the
// GUI thread: at once when the change was made there (so no window is left
// holding a stale copy while the event that made the change is handled), and
// through a queued call when a worker thread made it. Nothing runs once
// `context` is gone. Keep the returned subscription for as long as `context` lives.
ChangeNotifier::Subscription follow_on_gui_thread(ChangeNotifier& notifier, QObject* context,
                                                  std::function<void()> on_change);

} // namespace tessivo::ui
