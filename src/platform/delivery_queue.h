#pragma once

#include "platform/contracts/text_injector.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessivo::platform {

// Hands texts to another injector one after another, in the order they were
// given, on a thread of its own ("text-delivery"): two dictations delivered back
// to back arrive in order and whole, and the GUI thread hands a text over
// without waiting for it. Any thread may call it; the application controller
// owns it.
class DeliveryQueue : public TextInjector {
public:
    using Done = std::function<void(const InjectionResult&)>;

    explicit DeliveryQueue(std::shared_ptr<TextInjector> injector);
    // Delivers what is queued, then ends the thread.
    ~DeliveryQueue() override;
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // Queues the text and waits until it has been delivered.
    InjectionResult inject(const std::string& text) override;
    // Queues the text and returns at once; `done` (if given) runs on the
    // delivery thread with the result.
    void inject_later(const std::string& text, Done done = {});

private:
    void _run();

    std::shared_ptr<TextInjector> _injector;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::pair<std::string, Done>> _queue;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace tessivo::platform
