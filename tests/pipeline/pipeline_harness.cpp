#include "pipeline_harness.h"

#include <fmt/format.h>

#include <thread>

namespace tessivo::test {

using namespace std::chrono_literals;

TestRecognizer::TestRecognizer(std::string text, bool hold) : text_(std::move(text)), hold_(hold) {}

void TestRecognizer::load() {
    if (on_load) {
        on_load();
    }
    std::lock_guard lock(mutex_);
    loaded_ = true;
}

bool TestRecognizer::ready() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

std::string TestRecognizer::transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                       const std::string& task) {
    std::unique_lock lock(mutex_);
    last_samples = samples.size();
    last_language = language;
    last_task = task;
    ++calls;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    return text_;
}

void TestRecognizer::release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    cv_.notify_all();
}

bool TestRecognizer::wait_entered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return entered_; });
}

platform::InjectionResult RecordingInjector::inject(const std::string& text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
    return result_;
}

void RecordingInjector::set_result(platform::InjectionResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
}

std::vector<std::string> RecordingInjector::texts() {
    std::lock_guard lock(mutex_);
    return texts_;
}

std::string describe(const pipeline::Message& m) {
    static const char* names[] = {"IDLE", "RECORDING", "TRANSCRIBING", "CLEANING", "DONE", "ERROR"};
    switch (m.kind) {
    case pipeline::MsgKind::STATE:
        return fmt::format("STATE {}{}{}", names[static_cast<int>(m.state)], m.text.empty() ? "" : " ", m.text);
    case pipeline::MsgKind::TEXT:
        return fmt::format("TEXT {}", m.text);
    case pipeline::MsgKind::FAILURE:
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
            if (done(*m)) {
                return out;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return out;
}

std::vector<pipeline::Message> collect_for(pipeline::MessageQueue& queue, std::chrono::milliseconds window) {
    return collect_until(
        queue, [](const pipeline::Message&) { return false; }, window);
}

bool is_final(const pipeline::Message& m) {
    return m.kind == pipeline::MsgKind::FAILURE ||
           (m.kind == pipeline::MsgKind::STATE &&
            (m.state == State::DONE || m.state == State::FAILURE || (m.state == State::IDLE && !m.text.empty())));
}

} // namespace tessivo::test
