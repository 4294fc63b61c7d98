/*
 * Runs one dictation from a simulated key press to text in a test window, using the hotkey
 * listener and text injector that the platform factory makes and a recogniser that returns fixed
 * text. The first press starts recording, the feeder plays speech into the microphone and the
 * second press ends it. The test then collects queue messages up to a final one and reads the
 * window.
 */
#include "pipeline_harness.h"

#include "platform/contracts/hotkey_listener.h"
#include "platform/factory.h"
#include "support/mic_feeder.h"
#include "support/temp_home.h"
#include "support/test_audio.h"
#include "support/x11_test_window.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tessivo;

TEST(PipelineEndToEnd, HotkeySpeechAndInjectionIntoTheFocusedWindow) {
    test::TempHome home;
    auto* feeder = test::MicFeeder::instance();
    ASSERT_NE(feeder, nullptr);
    test::TestWindow window;

    auto config = std::make_shared<SharedConfig>();
    auto stats = std::make_shared<SharedStats>();
    std::shared_ptr<platform::TextInjector> injector = platform::make_text_injector();
    auto recognizer = std::make_shared<test::TestRecognizer>("Dictated into the window");
    pipeline::PipelineOptions opts;
    opts.make_recognizer = [recognizer](const std::string&, ComputeDevice) { return recognizer; };
    opts.model_is_cached = [](const std::string&) { return true; };
    pipeline::Pipeline p(config, injector, std::make_shared<SharedDictionary>(), stats, opts);

    auto listener = platform::make_hotkey_listener(HotkeyMode::toggle);
    // The callback refers to the local pipeline, so the listener must not outlive it; being
    // declared later, it is destroyed first.
    listener->register_hotkey(config->snapshot().hotkey, [&p] { p.toggle(); });
    listener->start();

    const auto speech = test::espeak("Dictated into the window");
    test::xdotool({"key", "ctrl+shift+space"});
    // Speech played before the stream is open could be missing from the recording.
    ASSERT_TRUE(test::wait_for_capture_streams(1));
    feeder->play(speech);
    feeder->wait_until_played();
    test::xdotool({"key", "ctrl+shift+space"});

    auto got = test::collect_until(p.queue(), test::is_final, 30s);
    std::vector<std::string> seen;
    for (const auto& m : got) {
        seen.push_back(test::describe(m));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"STATE RECORDING", "STATE TRANSCRIBING", "TEXT Dictated into the window",
                                              "STATE DONE"}));
    EXPECT_EQ(window.wait_for("Dictated into the window"), "Dictated into the window");
    // The recording held the whole utterance.
    EXPECT_GE(recognizer->last_samples, speech.size());
    // Dictated, into, the, window: four words.
    EXPECT_EQ(stats->snapshot().total_words, 4);
    listener->stop();
}
