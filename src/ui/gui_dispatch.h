#pragma once

#include "core/pipeline/gui_scheduler.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

// Hand-off from any thread to the GUI thread. Every background result reaches
// a window through here: the work is queued to one context object that lives
// as long as the process, and a target that has gone in the meantime drops it.
namespace tessivo::ui {

// Creates the process-lifetime context on the calling (GUI) thread. Call once
// after the QApplication exists; later calls do nothing.
void init_gui_dispatch();

// Any thread: runs `fn` on the GUI thread as soon as the event loop gets to it.
void post_to_gui(std::function<void()> fn);

// Any thread: the same, but `fn` is dropped when `target` has been destroyed
// by the time it would run (checked on the GUI thread). `target` must be alive
// during the call: a worker whose window the GUI thread may close meanwhile
// posts without one and checks the QPointer it was given inside `fn` (making a
// guard from a raw pointer on the worker would read a destroyed object).
void post_to_gui(QObject* target, std::function<void()> fn);

// The pipeline's scheduler on GUI-thread single-shot timers.
class QtGuiScheduler : public pipeline::GuiScheduler {
public:
    void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
};

} // namespace tessivo::ui
