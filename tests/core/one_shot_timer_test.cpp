#include "core/one_shot_timer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace tessivo {
namespace {

using namespace std::chrono_literals;

// A later start() replaces a callback still waiting and cancel() drops it; a
// callback may start the timer again (the demo dictation chains two steps so).
TEST(OneShotTimer, ReplacesCancelsAndRestartsFromItsCallback) {
    int replaced = 0, cancelled = 0;
    std::promise<int> chained;
    {
        auto timer = make_one_shot_timer("test-timer");
        timer->start(60s, [&] { ++replaced; });
        timer->start(0ms, [&, t = timer.get()] { t->start(1ms, [&] { chained.set_value(2); }); });
        EXPECT_EQ(chained.get_future().get(), 2);
        timer->start(60s, [&] { ++cancelled; });
        timer->cancel();
    } // joins; what was replaced or cancelled never runs
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(cancelled, 0);
}

// The owner of a timer can go with the last callback that holds it: the timer
// is then destroyed on its own thread, which must neither hang nor crash.
TEST(OneShotTimer, OwnerReleasedByItsOwnCallback) {
    struct Owner {
        std::unique_ptr<OneShotTimer> timer = make_one_shot_timer("test-owner");
        std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
        ~Owner() { gone->set_value(); }
    };
    for (int i = 0; i < 20; ++i) {
        auto owner = std::make_shared<Owner>();
        auto gone = owner->gone->get_future();
        owner->timer->start(0ms, [keep = owner] {});
        owner.reset(); // the waiting callback is now the only holder
        gone.wait();
    }
}

} // namespace
} // namespace tessivo
