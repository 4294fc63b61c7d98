/*
 * Runs work from any thread on the GUI thread by queuing it to one context object that lives
 * there, with timers bound to the same object. Exceptions derived from std::exception are logged
 * at this boundary instead of travelling into Qt's event loop.
 */
#include "ui/gui_dispatch.h"

#include "core/logging.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <exception>

namespace tessivo::ui {

namespace {

// Never destroyed: posts from threads abandoned at exit must not find it gone.
QObject* context() {
    static QObject* ctx = [] {
        auto* object = new QObject();
        // The object belongs to the thread that creates it, and moveToThread has to be called from
        // that thread; with no application yet, it stays there.
        if (QCoreApplication* app = QCoreApplication::instance()) {
            object->moveToThread(app->thread());
        }
        return object;
    }();
    return ctx;
}

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logging::log_exception(*logging::get("tessivo.gui"), spdlog::level::err, e, "GUI task failed");
    }
}

} // namespace

void init_gui_dispatch() {
    (void)context();
}

void post_to_gui(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        context(), [fn = std::move(fn)] { run_guarded(fn); }, Qt::QueuedConnection);
}

void post_to_gui(QObject* target, std::function<void()> fn) {
    QPointer<QObject> guard(target);
    QMetaObject::invokeMethod(
        context(),
        [guard, fn = std::move(fn)] {
            if (guard) {
                run_guarded(fn);
            }
        },
        Qt::QueuedConnection);
}

void QtGuiScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    // Timers belong to the GUI thread: a call from elsewhere is handed over first.
    auto arm = [delay, fn = std::move(fn)]() mutable {
        QTimer::singleShot(delay, context(), [fn = std::move(fn)] { run_guarded(fn); });
    };
    // On the GUI thread the delay starts now; from elsewhere it starts only when the queued call
    // runs.
    if (QThread::currentThread() == context()->thread()) {
        arm();
    } else {
        post_to_gui(std::move(arm));
    }
}

} // namespace tessivo::ui
