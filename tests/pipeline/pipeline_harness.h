#pragma once

#include "core/config.h"
#include "core/dictionary.h"
#include "core/pipeline/pipeline.h"
#include "core/recognition/speech_recognizer.h"
#include "core/stats.h"
#include "platform/contracts/text_injector.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::test {

// A recogniser that returns a fixed text, optionally after being released.
class TestRecognizer : public SpeechRecognizer {
public:
    explicit TestRecognizer(std::string text = "hello world", bool hold = false);
    void load() override;
    bool ready() const override;
    std::string transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                           const std::string& task) override;

    void release();                                       // lets a held transcribe return
    bool wait_entered(std::chrono::milliseconds timeout); // a transcribe call has begun
    std::function<void()> on_load;                        // runs inside load (may throw)
    std::string last_task;
    std::optional<std::string> last_language;
    size_t last_samples = 0;
    int calls = 0;

private:
    std::string _text;
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    bool _hold;
    bool _entered = false;
    bool _loaded = false;
};

// Records what would have been typed.
class RecordingInjector : public platform::TextInjector {
public:
    platform::InjectionResult inject(const std::string& text) override;
    std::vector<std::string> texts();
    // What every injection reports (by default: typed, whole).
    void set_result(platform::InjectionResult result);

private:
    std::mutex _mutex;
    std::vector<std::string> _texts;
    platform::InjectionResult _result{platform::DeliveryPath::typed, true, {}};
};

// The message sequence as compact strings: "STATE RECORDING", "STATE IDLE Too short — try again",
// "TEXT hello world 1.5", "ERROR message".
std::string describe(const pipeline::Message& m);

// Takes messages from `queue` until `done` holds for the last one taken (or the time-out);
// returns everything taken.
std::vector<pipeline::Message> collect_until(pipeline::MessageQueue& queue,
                                             const std::function<bool(const pipeline::Message&)>& done,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Everything that arrives within `window`.
std::vector<pipeline::Message> collect_for(pipeline::MessageQueue& queue, std::chrono::milliseconds window);

bool is_final(const pipeline::Message& m); // DONE, FAILURE, or IDLE with a sub-text

} // namespace tessivo::test
