/*
 * Runs one worker loop that takes queued texts front to back and passes them to the wrapped
 * injector. Both entry points feed the same queue, so a blocking inject waits behind texts handed
 * over earlier. The mutex guards the queue and the stop flag.
 */
#include "platform/delivery_queue.h"

#include "core/logging.h"
#include "core/named_thread.h"

#include <future>

namespace tessivo::platform {

DeliveryQueue::DeliveryQueue(std::shared_ptr<TextInjector> injector) : _injector(std::move(injector)) {
    _thread = named_thread("text-delivery", [this] { _run(); });
}

DeliveryQueue::~DeliveryQueue() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

InjectionResult DeliveryQueue::inject(const std::string& text) {
    if (text.empty())
        return {};
    // Shared because std::function needs a copyable target and a promise can only be moved.
    auto promise = std::make_shared<std::promise<InjectionResult>>();
    auto result = promise->get_future();
    inject_later(text, [promise](const InjectionResult& r) { promise->set_value(r); });
    return result.get();
}

void DeliveryQueue::inject_later(const std::string& text, Done done) {
    {
        std::lock_guard lock(_mutex);
        _queue.emplace_back(text, std::move(done));
    }
    _wake.notify_all();
}

void DeliveryQueue::_run() {
    while (true) {
        std::pair<std::string, Done> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
            // Stopping alone does not end the loop: with two texts left, both are delivered before
            // the empty queue lets it return.
            if (_queue.empty())
                return;
            job = std::move(_queue.front());
            _queue.pop_front();
        }
        // The injector runs unlocked, so other threads can queue texts during a slow delivery.
        InjectionResult result;
        try {
            result = _injector->inject(job.first);
        } catch (const std::exception& e) {
            logging::get("tessivo.platform")->warn("Text injection failed: {}", e.what());
            result = {DeliveryPath::none, false, "Text not inserted. Copy it from the history."};
        }
        if (job.second)
            job.second(result);
    }
}

} // namespace tessivo::platform
