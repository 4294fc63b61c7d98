/*
 * Wraps a change callback so that it runs directly when the notifier fires on the GUI thread and
 * as a queued event otherwise.
 */
#include "ui/live_updates.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

namespace tessivo::ui {

ChangeNotifier::Subscription follow_on_gui_thread(ChangeNotifier& notifier, QObject* context,
                                                  std::function<void()> on_change) {
    QPointer<QObject> guard(context);
    return notifier.subscribe([guard, on_change = std::move(on_change)] {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            return;
        }
        if (QThread::currentThread() == app->thread()) {
            if (guard) {
                on_change();
            }
            return;
        }
        // The guard is tested inside the queued function, because context may be destroyed between
        // the change and the moment the event runs.
        QMetaObject::invokeMethod(
            app,
            [guard, on_change] {
                if (guard) {
                    on_change();
                }
            },
            Qt::QueuedConnection);
    });
}

} // namespace tessivo::ui
