#pragma once

#include "core/choices.h"
#include "core/pipeline/gui_scheduler.h"
#include "core/pipeline/message_queue.h"
#include "core/pipeline/state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessivo {
class SharedConfig;
class SharedDictionary;
class SharedStats;
class SpeechRecognizer;
namespace audio {
class AmplitudeQueue;
}
namespace platform {
class TextInjector;
}
} // namespace tessivo

namespace tessivo::pipeline {

inline constexpr int WATCHDOG_TIMEOUT_SECS = 25;
// The idle card's text while the configured model is not on this machine.
inline constexpr const char* MODEL_MISSING_TEXT = "Model not downloaded yet — Settings › Model";
// The card's text while cleanup waits longer than a cloud service would take.
inline constexpr const char* CLEANUP_WAITING_TEXT = "Waiting for the language model…";

// Everything the pipeline builds or calls besides its shared records; the
// defaults are what the program uses, tests replace single pieces.
struct PipelineOptions {
    // A new, unloaded recogniser for a model size and a resolved device.
    std::function<std::shared_ptr<SpeechRecognizer>(const std::string& model_size, ComputeDevice device)>
        make_recognizer;
    // Whether a model size is in the model cache.
    std::function<bool(const std::string& model_size)> model_is_cached;
    // Cleanup and translation service address and time-out (empty: the settings').
    std::string cleaner_url;
    std::optional<std::chrono::milliseconds> cleaner_timeout;
    // How long cleanup runs before the card says that it is waiting (when its
    // time-out is longer, as for a local server).
    std::chrono::milliseconds cleaner_patience{5000};
    std::chrono::milliseconds watchdog_timeout{WATCHDOG_TIMEOUT_SECS * 1000};
    std::chrono::milliseconds demo_record_time{1800};
    std::chrono::milliseconds demo_transcribe_time{1200};
};

// The state machine behind every dictation. Hotkey thread, GUI thread and the
// workers call in; everything the user must see goes through the message
// queue, drained on the GUI thread by check_queue. Owned by the controller
// for the life of the process; detached workers keep its state alive.
class Pipeline {
public:
    Pipeline(std::shared_ptr<SharedConfig> config, std::shared_ptr<platform::TextInjector> injector,
             std::shared_ptr<SharedDictionary> corrections = nullptr, std::shared_ptr<SharedStats> stats = nullptr,
             PipelineOptions options = {});
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The recorder's band-level queue, for the spectrum display.
    audio::AmplitudeQueue& amplitude_queue();

    void toggle();
    void push_to_talk_start();
    void push_to_talk_stop();
    // Loads the current model ahead of the first dictation (background thread),
    // downloading a missing one when `download` holds. A model that is still
    // missing afterwards is shown as the calm MODEL_MISSING_TEXT, not an error.
    void preload_model(bool download = true);
    // A new, unloaded recogniser for `model_size` on the configuration's device.
    void set_model_size(const std::string& model_size);
    void set_microphone_device(std::optional<std::int64_t> device_id);
    // The mapping a dictation applies from now on.
    void set_corrections(std::shared_ptr<SharedDictionary> corrections);
    // The current recogniser (the one the next dictation takes).
    std::shared_ptr<SpeechRecognizer> recognizer() const;

    // GUI thread: dispatches every waiting message to the callbacks, then
    // asks `scheduler` to run check_queue again in 100 ms.
    void check_queue(const std::shared_ptr<GuiScheduler>& scheduler);

    // Called on the GUI thread only (by check_queue).
    std::function<void(State, const std::string&)> on_state_change;
    std::function<void(const std::string&, double)> on_transcript;

    // The queue itself (tests read it directly).
    MessageQueue& queue();

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
};

} // namespace tessivo::pipeline
