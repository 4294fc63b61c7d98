/*
 * Gives pipeline tests controllable doubles and a way to read the message queue as text. The
 * doubles guard their state with a mutex because the pipeline's worker and the test thread both
 * use them, and the collecting functions poll the queue until a condition or a deadline is met.
 */
#include "pipeline_harness.h"

#include <fmt/format.h>

#include <thread>

namespace tessivo::test {

using namespace std::chrono_literals;

TestRecognizer::TestRecognizer(std::string text, bool hold) : _text(std::move(text)), _hold(hold) {}

// The hook runs before the lock is taken, so a slow one does not block ready(), and one that
// throws leaves _loaded false.
void TestRecognizer::load() {
    if (on_load) {
        on_load();
    }
    std::lock_guard lock(_mutex);
    _loaded = true;
}

bool TestRecognizer::ready() const {
    std::lock_guard lock(_mutex);
    return _loaded;
}

std::string TestRecognizer::transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                       const std::string& task) {
    std::unique_lock lock(_mutex);
    last_samples = samples.size();
    last_language = language;
    last_task = task;
    ++calls;
    _entered = true;
    _cv.notify_all();
    // Waiting gives up the mutex, so wait_entered() can see _entered and release() can clear _hold
    // while this call is held.
    _cv.wait(lock, [&] { return !_hold; });
    return _text;
}

void TestRecognizer::release() {
    std::lock_guard lock(_mutex);
    _hold = false;
    _cv.notify_all();
}

// _entered is never reset, so this reports the first call and returns at once after that.
bool TestRecognizer::wait_entered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, timeout, [&] { return _entered; });
}

platform::InjectionResult RecordingInjector::inject(const std::string& text) {
    std::lock_guard lock(_mutex);
    _texts.push_back(text);
    return _result;
}

void RecordingInjector::set_result(platform::InjectionResult result) {
    std::lock_guard lock(_mutex);
    _result = std::move(result);
}

std::vector<std::string> RecordingInjector::texts() {
    std::lock_guard lock(_mutex);
    return _texts;
}

std::string describe(const pipeline::Message& m) {
    // Indexed by the numeric value of State, so the order must match the enumerators.
    static const char* names[] = {"IDLE", "RECORDING", "TRANSCRIBING", "CLEANING", "DONE", "ERROR"};
    switch (m.kind) {
    case pipeline::MsgKind::state:
        return fmt::format("STATE {}{}{}", names[static_cast<int>(m.state)], m.text.empty() ? "" : " ", m.text);
    case pipeline::MsgKind::text:
        return fmt::format("TEXT {}", m.text);
    case pipeline::MsgKind::failure:
        return fmt::format("ERROR {}", m.text);
    }
    return "?";
}

std::vector<pipeline::Message> collect_until(pipeline::MessageQueue& queue,
                                             const std::function<bool(const pipeline::Message&)>& done,
                                             std::chrono::milliseconds timeout) {
    std::vector<pipeline::Message> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        while (auto m = queue.try_pop()) {
            out.push_back(*m);
            // Stops at the matching message and leaves later ones queued for the next call.
            if (done(*m)) {
                return out;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    // On time-out the caller gets whatever arrived, possibly nothing.
    return out;
}

std::vector<pipeline::Message> collect_for(pipeline::MessageQueue& queue, std::chrono::milliseconds window) {
    return collect_until(
        queue, [](const pipeline::Message&) { return false; }, window);
}

bool is_final(const pipeline::Message& m) {
    return m.kind == pipeline::MsgKind::failure ||
           (m.kind == pipeline::MsgKind::state &&
            (m.state == State::done || m.state == State::failure || (m.state == State::idle && !m.text.empty())));
}

} // namespace tessivo::test
