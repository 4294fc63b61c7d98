#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tessivo {

// Tells interested parties that a shared record changed. Listeners run on the
// thread that made the change, after the record's own lock is released, so a
// listener may read the record again. A listener stays registered for as long
// as its subscription object lives. Any thread.
class ChangeNotifier {
public:
    using Listener = std::function<void()>;
    using Subscription = std::shared_ptr<const Listener>;

    // Keep the returned object for as long as `listener` should be called.
    [[nodiscard]] Subscription subscribe(Listener listener) {
        auto owned = std::make_shared<const Listener>(std::move(listener));
        std::lock_guard lock(_mutex);
        std::erase_if(_listeners, [](const std::weak_ptr<const Listener>& l) { return l.expired(); });
        _listeners.push_back(owned);
        return owned;
    }

    void notify() const {
        std::vector<Subscription> live;
        {
            std::lock_guard lock(_mutex);
            for (const auto& l : _listeners) {
                if (auto s = l.lock()) {
                    live.push_back(std::move(s));
                }
            }
        }
        for (const auto& s : live) {
            (*s)();
        }
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::weak_ptr<const Listener>> _listeners;
};

} // namespace tessivo
