#pragma once

#include "core/pipeline/state.h"

#include <functional>
#include <string>

namespace tessivo::app {

class App;

// The commands of the control socket for the running program. The returned
// handler runs on the socket's thread: "status" answers from the last state
// the pipeline reported, every other command is handed to the GUI thread
// ("toggle" as the hotkey in toggle mode, "start" and "stop" as the press and
// release of push-to-talk, "show" raises the card). Call on the GUI thread
// before the event loop starts; `app` must outlive the handler.
std::function<std::string(const std::string& command)> remote_command_handler(App& app);

// The state as "tessivo --status" prints it: "idle" (also after a finished
// dictation), "recording", "transcribing", "cleaning" or "error".
std::string state_name(State state);

} // namespace tessivo::app
