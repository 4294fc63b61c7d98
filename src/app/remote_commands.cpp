/*
 * Connects command strings arriving on another thread with an application that lives on the GUI
 * thread. A wrapper around the pipeline's state callback keeps the latest state in a shared
 * atomic, which answers "status" without touching the GUI. Other commands are posted to the GUI
 * thread, so their "ok" means queued, not carried out.
 */
#include "app/remote_commands.h"

#include "app/app.h"
#include "ui/gui_dispatch.h"

#include <atomic>
#include <memory>

namespace tessivo::app {

std::string state_name(State state) {
    switch (state) {
    case State::idle:
    case State::done: // the dictation has ended; a new one can start
        return "idle";
    case State::recording:
        return "recording";
    case State::transcribing:
        return "transcribing";
    case State::cleaning:
        return "cleaning";
    case State::failure:
        return "error";
    }
    return "unknown";
}

std::function<std::string(const std::string& command)> remote_command_handler(App& app) {
    // Shared by the callback and the handler, so it lives as long as either of them. Until the
    // first report it reads idle.
    auto current = std::make_shared<std::atomic<State>>(State::idle);
    auto& pipeline = app.pipeline();
    // The existing callback is captured before the assignment replaces it, and still runs after
    // the store.
    pipeline.on_state_change = [current, previous = pipeline.on_state_change](State state, const std::string& sub) {
        current->store(state);
        if (previous) {
            previous(state, sub);
        }
    };
    return [&app, current](const std::string& command) -> std::string {
        if (command == "status") {
            return "ok " + state_name(current->load());
        }
        // The widget is the target: once the user has quit, commands are dropped.
        ui::post_to_gui(app.widget(), [&app, command] {
            if (command == "show") {
                if (auto* card = app.widget()) {
                    card->show();
                    card->raise();
                }
                return;
            }
            // "show" has returned by now, so it works even while dictation is blocked.
            if (app.dictation_blocked()) {
                return;
            }
            if (command == "toggle") {
                app.pipeline().toggle();
            } else if (command == "start") {
                app.pipeline().push_to_talk_start();
            } else if (command == "stop") {
                app.pipeline().push_to_talk_stop();
            }
        });
        return "ok";
    };
}

} // namespace tessivo::app
