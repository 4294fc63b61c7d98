/*
 * Tests the dictation pipeline with a test microphone, a recording injector, scripted recognisers
 * and local chat servers, chiefly by comparing the queued messages with an expected sequence. The
 * fixture shares its config, corrections, statistics and injector with the pipelines it builds, so
 * a test can set them up beforehand and inspect them afterwards. A typical dictation toggles
 * recording on, waits for the capture stream, plays audio, toggles off and collects messages up to
 * a final one. Recognisers that hold inside transcribe keep a dictation busy until the test
 * releases them.
 */
#include "pipeline_harness.h"

#include "core/audio/amplitude_queue.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/recognition/audio_file.h"
#include "core/recognition/transcriber.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/mic_feeder.h"
#include "support/process.h"
#include "support/speech_model.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using namespace tessivo;
using pipeline::Message;
using pipeline::MODEL_MISSING_TEXT;
using pipeline::MsgKind;
using pipeline::Pipeline;
using pipeline::PipelineOptions;
using test::TestRecognizer;

namespace {

std::vector<std::string> describe_all(const std::vector<Message>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
        out.push_back(test::describe(m));
    }
    return out;
}

// A chat-completions stand-in on 127.0.0.1 answering every request with `reply`.
class ChatStandIn {
public:
    explicit ChatStandIn(std::string reply) {
        _peer.server.Post(
            "/openai/v1/chat/completions", [reply = std::move(reply)](const httplib::Request&, httplib::Response& res) {
                // The nested braces matter: the result is
                // {"choices":[{"message":{"role":"assistant","content":reply}}]}, with choices an
                // array of one object. With one pair fewer, the JSON library could read the list
                // as an object instead.
                nlohmann::json answer = {{"choices", {{{"message", {{"role", "assistant"}, {"content", reply}}}}}}};
                res.set_content(answer.dump(), "application/json");
            });
        _peer.start();
    }
    std::string url() const { return _peer.url("/openai/v1/chat/completions"); }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : _peer.received()) {
            out.push_back(r.body);
        }
        return out;
    }

private:
    test::LocalServer _peer;
};

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        _feeder = test::MicFeeder::instance();
        ASSERT_NE(_feeder, nullptr) << "no test microphone (run through ctest)";
        // The feeder is obtained from a shared instance, so background sound or a pause left by an
        // earlier test is cleared before each test.
        _feeder->set_background({});
        _feeder->resume();
    }

    // A pipeline whose recognisers come from `recognizers` in order (the last one repeats).
    std::unique_ptr<Pipeline> make_pipeline(std::vector<std::shared_ptr<TestRecognizer>> recognizers,
                                            PipelineOptions options = {}) {
        // The pool and the position live behind shared pointers because the factory lambda
        // outlives this function and may be copied; copies must go on counting from the same
        // position.
        auto pool = std::make_shared<std::vector<std::shared_ptr<TestRecognizer>>>(std::move(recognizers));
        auto next = std::make_shared<size_t>(0);
        // Each pipeline gets a fresh list. The lambda keeps its own reference, so building a
        // second pipeline does not mix the two lists.
        _made_devices = std::make_shared<std::vector<ComputeDevice>>();
        auto devices = _made_devices;
        options.make_recognizer = [pool, next, devices](const std::string&, ComputeDevice device) {
            devices->push_back(device);
            // With two recognisers the calls use index 0, then 1, then min(2, 1) = 1 again. The
            // pool must not be empty, as size() - 1 would wrap around and the index would run past
            // the end.
            auto r = (*pool)[std::min(*next, pool->size() - 1)];
            ++*next;
            return r;
        };
        // Tests that say nothing about the cache get a model that counts as present, which keeps
        // download messages out of their sequences.
        if (!options.model_is_cached) {
            options.model_is_cached = [](const std::string&) { return true; };
        }
        return std::make_unique<Pipeline>(_config, _injector, _corrections, _stats, std::move(options));
    }

    // Presses the hotkey, speaks `seconds` of tone into the microphone, presses again.
    void dictate(Pipeline& p, double seconds) {
        // The order gives the recording a known length: the tone starts only when the stream is
        // open, and the second press comes only after the tone has been played. A failed assertion
        // returns from this helper alone, so the calling test carries on.
        p.toggle();
        ASSERT_TRUE(test::wait_for_capture_streams(1));
        _feeder->play(test::sine(440.0, seconds, 0.4));
        _feeder->wait_until_played();
        p.toggle();
    }

    // Declared first, so the temporary home exists before the config and statistics objects are
    // built and is removed after they are gone.
    test::TempHome _home;
    test::MicFeeder* _feeder = nullptr;
    std::shared_ptr<SharedConfig> _config = std::make_shared<SharedConfig>();
    std::shared_ptr<test::RecordingInjector> _injector = std::make_shared<test::RecordingInjector>();
    std::shared_ptr<SharedDictionary> _corrections = std::make_shared<SharedDictionary>();
    std::shared_ptr<SharedStats> _stats = std::make_shared<SharedStats>();
    // Devices requested from the factory by the latest pipeline, in order; null until
    // make_pipeline() has run.
    std::shared_ptr<std::vector<ComputeDevice>> _made_devices;
};

// What a dictation leaves in the statistics.
struct Counted {
    std::int64_t transcriptions;
    std::int64_t words;
    std::int64_t errors;
};

// One row of the flow table: the settings and recogniser output that go in, and the messages,
// injected texts and counts that must come out.
struct FlowCase {
    const char* name;
    std::function<void(Config&)> setup;
    // Unused when recognition_error is set, because the failing recogniser returns no text.
    std::string recognized;
    Dictionary corrections;
    std::vector<std::string> expected;
    std::vector<std::string> injected;
    Counted counted;
    // Text that the body of the one chat request must contain; null means that no request may be
    // sent at all.
    const char* request_mentions = nullptr;
    const char* recognition_error = nullptr;                // recognition throws this instead
    std::optional<platform::InjectionResult> delivery = {}; // what the injector reports, if not "typed, whole"
};

// A recogniser that fails with `message`.
class FailingRecognizer : public TestRecognizer {
public:
    explicit FailingRecognizer(std::string message) : _message(std::move(message)) {}
    std::string transcribe(std::span<const float>, const std::optional<std::string>&, const std::string&) override {
        throw std::runtime_error(_message);
    }

private:
    std::string _message;
};

} // namespace

// Runs each row through a complete dictation with its own pipeline. The chat server is shared by
// the rows, while settings, statistics and injector are renewed for each, so no row depends on the
// one before.
TEST_F(PipelineTest, DictationFlowsPostTheirMessagesInOrder) {
    ChatStandIn service("Guten Tag, wie geht es dir heute?");
    // Six words, while the chat reply has seven. The word counts expected below, 6 without cleanup
    // and 7 with it, thus show that the delivered text is counted and not the recognised one.
    const std::string six = "good day how are you today";
    const std::vector<FlowCase> cases = {
        {"plain",
         [](Config&) {},
         "hello there world",
         {},
         {"STATE RECORDING", "STATE TRANSCRIBING", "TEXT hello there world", "STATE DONE"},
         {"hello there world"},
         {1, 3, 0}},
        {"auto_inject off still posts and counts",
         [](Config& c) { c.auto_inject = false; },
         "hello there world",
         {},
         {"STATE RECORDING", "STATE TRANSCRIBING", "TEXT hello there world", "STATE DONE"},
         {},
         {1, 3, 0}},
        {"nothing recognised",
         [](Config&) {},
         "  \n ",
         {},
         {"STATE RECORDING", "STATE TRANSCRIBING", "STATE IDLE Nothing detected"},
         {},
         {0, 0, 0}},
        {"corrections applied in order",
         [](Config&) {},
         "teh cat saw Teh dog",
         {{"teh", "the"}, {"the dog", "a fox"}},
         {"STATE RECORDING", "STATE TRANSCRIBING", "TEXT the cat saw A fox", "STATE DONE"},
         {"the cat saw A fox"},
         {1, 5, 0}},
        {"translation wins over cleanup being off",
         [](Config& c) {
             c.groq_api_key = "gsk-test";
             // Cleanup stays disabled here; the target language together with a key is enough to
             // send the request.
             c.translate_target_language = "German";
         },
         six,
         {},
         {"STATE RECORDING", "STATE TRANSCRIBING", "STATE CLEANING", "TEXT Guten Tag, wie geht es dir heute?",
          "STATE DONE"},
         {"Guten Tag, wie geht es dir heute?"},
         {1, 7, 0},
         "German"},
        {"cleanup",
         [](Config& c) {
             c.groq_api_key = "gsk-test";
             // Same key and reply as the translation row, but the request must now carry the
             // recognised text inside transcript tags.
             c.cleanup_enabled = true;
         },
         six,
         {},
         {"STATE RECORDING", "STATE TRANSCRIBING", "STATE CLEANING", "TEXT Guten Tag, wie geht es dir heute?",
          "STATE DONE"},
         {"Guten Tag, wie geht es dir heute?"},
         {1, 7, 0},
         "<transcript>good day how are you today</transcript>"},
        {"cleanup without a key is skipped",
         [](Config& c) { c.cleanup_enabled = true; },
         six,
         {},
         {"STATE RECORDING", "STATE TRANSCRIBING", "TEXT " + six, "STATE DONE"},
         {six},
         {1, 6, 0}},
        {"text that did not arrive whole is in the history and the user is told",
         [](Config&) {},
         "hello there world",
         {},
         {"STATE RECORDING", "STATE TRANSCRIBING", "TEXT hello there world", "ERROR Text not inserted: nobody took it"},
         {"hello there world"},
         {1, 3, 0},
         nullptr,
         nullptr,
         platform::InjectionResult{platform::DeliveryPath::pasted, false, "Text not inserted: nobody took it"}},
        {"recognition failure",
         [](Config&) {},
         "",
         {},
         {"STATE RECORDING", "STATE TRANSCRIBING", "ERROR model exploded"},
         {},
         {0, 0, 1},
         nullptr,
         "model exploded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        c.setup(cfg);
        _config->replace(cfg);
        // Corrections build on each other. In "teh cat saw Teh dog" the second rule, "the dog",
        // can match only after the first has mended "Teh", and the expected "A fox" keeps the
        // capital of the text it replaces.
        _corrections->replace(c.corrections);
        _stats->replace({});
        // Recorded texts accumulate in an injector, so each row needs a new one. It must be in
        // place before make_pipeline(), which hands the current pointer to the pipeline.
        _injector = std::make_shared<test::RecordingInjector>();
        if (c.delivery) {
            _injector->set_result(*c.delivery);
        }
        auto rec = c.recognition_error ? std::make_shared<FailingRecognizer>(c.recognition_error)
                                       : std::make_shared<TestRecognizer>(c.recognized);
        PipelineOptions opts;
        opts.cleaner_url = service.url();
        auto p = make_pipeline({rec}, opts);
        // Earlier rows have already left requests on the shared server, so this row is judged by
        // the difference from here.
        const size_t requests_before = service.bodies().size();
        test::LogCapture log;

        dictate(*p, 1.0);
        auto got = describe_all(test::collect_until(p->queue(), test::is_final));
        if (!got.empty() && got.back() != "STATE DONE" && got.back().rfind("TEXT", 0) == 0) {
            got.push_back(test::describe(test::collect_until(p->queue(), test::is_final).at(0)));
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(_injector->texts(), c.injected);
        // Read straight after the final message with no further wait, so the pipeline has to
        // update the statistics before it posts that message.
        const Stats s = _stats->snapshot();
        EXPECT_EQ(s.total_transcriptions, c.counted.transcriptions);
        EXPECT_EQ(s.total_words, c.counted.words);
        EXPECT_EQ(s.total_errors, c.counted.errors);
        if (c.counted.transcriptions > 0) {
            // One second of tone was played; the bound leaves a tenth for inexact start and stop.
            EXPECT_GE(s.total_audio_secs, 0.9);
        }
        if (c.recognition_error) {
            EXPECT_TRUE(log.contains(std::string("[ERROR] tessivo.pipeline: Pipeline error: ") + c.recognition_error))
                << log.text();
        }
        if (c.request_mentions) {
            auto bodies = service.bodies();
            // Exactly one request is expected, and the assertion also ensures that back() below
            // has an element to return.
            ASSERT_EQ(bodies.size(), requests_before + 1);
            EXPECT_NE(bodies.back().find(c.request_mentions), std::string::npos) << bodies.back();
        } else {
            EXPECT_EQ(service.bodies().size(), requests_before);
        }
        // FailingRecognizer throws before it stores its arguments, so there is nothing to compare
        // in that row.
        if (!c.recognition_error) {
            EXPECT_EQ(rec->last_task, "transcribe");
            EXPECT_EQ(rec->last_language, std::optional<std::string>("en"));
            // One second at 16 kHz is 16000 samples, so 15000 allows for a slightly shorter
            // capture.
            EXPECT_GE(rec->last_samples, 15000u);
        }
    }
}

TEST_F(PipelineTest, TranslateToEnglishAsksForTheTranslateTaskWithDetection) {
    _config->update([](Config& c) {
        c.translate_to_english = true;
        // The default language is "en", as the flow test shows. Clearing it is what makes the
        // recogniser receive no language and the log say null.
        c.language.reset();
    });
    auto rec = std::make_shared<TestRecognizer>("bonjour");
    auto p = make_pipeline({rec});
    test::LogCapture log;
    // The line checked below is logged at debug level. The level is raised just for this dictation
    // and put back before the checks, so that a failing one cannot leave it changed.
    logging::set_level(spdlog::level::debug);
    dictate(*p, 0.6);
    test::collect_until(p->queue(), test::is_final);
    logging::set_level(spdlog::level::info);
    EXPECT_EQ(rec->last_task, "translate");
    EXPECT_EQ(rec->last_language, std::nullopt);
    EXPECT_TRUE(log.contains("[DEBUG] tessivo.pipeline: Transcribing: language=null model=base device=auto"))
        << log.text();
}

// The microphone delivers only the tap's 0.1 s until the release has stopped
// the recorder, then the rest of the block in flight: a slow machine cannot
// lengthen the recording past the shortest one kept.
TEST_F(PipelineTest, ShortTapIsTooShortAndCountsNothing) {
    auto rec = std::make_shared<TestRecognizer>("never");
    auto p = make_pipeline({rec});
    test::LogCapture log;
    // Paused before recording starts, so the stream carries no more than the samples written by
    // hand below.
    _feeder->pause();
    p->toggle();
    ASSERT_TRUE(test::wait_for_capture_streams(1));
    _feeder->write_now(test::sine(440.0, 0.1, 0.4));
    p->toggle();
    // drain() takes the frames out of the queue, so an end marker seen in one poll would be gone
    // in the next; the flag remembers it.
    bool stopped = false;
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const auto& frame : p->amplitude_queue().drain()) {
                stopped = stopped || frame.end_marker;
            }
            return stopped;
        },
        10s));
    _feeder->resume();
    EXPECT_EQ(describe_all(test::collect_until(p->queue(), test::is_final)),
              (std::vector<std::string>{"STATE RECORDING", "STATE TRANSCRIBING", "STATE IDLE Too short — try again"}));
    // The length check has to come before recognition: a tap must never reach the model.
    EXPECT_EQ(rec->calls, 0);
    EXPECT_EQ(_stats->snapshot(), Stats{});
    EXPECT_TRUE(log.contains("[INFO] tessivo.pipeline: Empty audio — skipping transcription"));
}

TEST_F(PipelineTest, PressesWhileBusyAreIgnoredAndPushToTalkNeedsAPress) {
    // Holding the recogniser keeps the pipeline busy for exactly as long as the test needs,
    // without relying on timing.
    auto rec = std::make_shared<TestRecognizer>("held text", /*hold=*/true);
    auto p = make_pipeline({rec});
    test::LogCapture log;
    logging::set_level(spdlog::level::debug);

    p->push_to_talk_stop(); // release without a press
    // The queue must be empty at this point, which also lets the sequence collected at the end
    // start cleanly with RECORDING.
    EXPECT_TRUE(test::collect_for(p->queue(), 200ms).empty());

    p->push_to_talk_start();
    ASSERT_TRUE(test::wait_for_capture_streams(1));
    _feeder->play(test::sine(440.0, 0.6, 0.4));
    _feeder->wait_until_played();
    p->push_to_talk_stop();
    // Once transcribe has been entered the pipeline is certainly busy; pressing sooner would test
    // a different stage.
    ASSERT_TRUE(rec->wait_entered(10s));

    p->toggle();             // busy: logged and ignored
    p->push_to_talk_start(); // busy: ignored silently
    p->push_to_talk_stop();
    logging::set_level(spdlog::level::info);
    // Three calls were made while busy but one line is expected, since only toggle() logs the
    // refusal.
    EXPECT_EQ(log.count("[DEBUG] tessivo.pipeline: Pipeline busy — ignoring hotkey"), 1u) << log.text();

    rec->release();
    // The full sequence shows that the ignored presses posted nothing and did not start a second
    // recording.
    EXPECT_EQ(describe_all(test::collect_until(p->queue(), [](const Message& m) { return m.state == State::done; })),
              (std::vector<std::string>{"STATE RECORDING", "STATE TRANSCRIBING", "TEXT held text", "STATE DONE"}));
}

TEST_F(PipelineTest, NoMicrophoneEndsTheDictationWithoutCounting) {
    _config->update([](Config& c) { c.microphone_device_id = 4242; });
    auto p = make_pipeline({std::make_shared<TestRecognizer>("x")});
    p->toggle();
    // No capture stream is expected to open, so there is nothing to wait for as dictate() does; a
    // fixed pause gives the failed start time to happen.
    std::this_thread::sleep_for(300ms);
    p->toggle();
    auto got = describe_all(test::collect_until(p->queue(), test::is_final));
    // Guards the indexing below: without three messages, got[2] would read past the end.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "STATE TRANSCRIBING");
    // Only the beginning is compared, because the rest of the message depends on the audio system.
    // Searching backwards from position 0 can match nowhere but at the start.
    EXPECT_EQ(got[2].rfind("ERROR No microphone: ", 0), 0u) << got[2];
    // Equal to a default Stats, so a missing microphone is not even counted as an error.
    EXPECT_EQ(_stats->snapshot(), Stats{});
    // The next press records again.
    p->set_microphone_device(std::nullopt);
    dictate(*p, 0.5);
    EXPECT_EQ(describe_all(test::collect_until(p->queue(), test::is_final)).back(), "STATE DONE");
}

// Follows two overlapping dictations. The first hangs until the watchdog reports it and installs a
// CPU recogniser; the second is then held busy while the first finally returns. The late result
// must still be delivered and counted, yet must not end the newer dictation's busy state.
TEST_F(PipelineTest, WatchdogFreesThePipelineSwitchesToCpuAndTheLateWorkerHarmsNothing) {
    _config->update([](Config& c) {
        // Starts on the GPU so that the switch to the CPU is visible in the saved settings and in
        // the list of requested devices.
        c.device = ComputeDevice::cuda;
        c.gpu_accel_enabled = true;
    });
    auto stuck = std::make_shared<TestRecognizer>("late words here", /*hold=*/true);
    auto second = std::make_shared<TestRecognizer>("second dictation", /*hold=*/true);
    // The pool order fixes the roles: the first factory call gets the recogniser that hangs, and
    // the watchdog's replacement call gets the other.
    auto p = make_pipeline({stuck, second});
    test::LogCapture log;

    dictate(*p, 0.5);
    ASSERT_TRUE(stuck->wait_entered(10s));
    const auto started = std::chrono::steady_clock::now();
    // The default watchdog takes 25 seconds, so the usual 20-second limit of collect_until() would
    // give up too early.
    auto got = describe_all(test::collect_until(p->queue(), test::is_final, 40s));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got, (std::vector<std::string>{
                       "STATE RECORDING", "STATE TRANSCRIBING",
                       "ERROR Transcription timed out (GPU issue) — switched to CPU mode. Try again."}));
    // The clock starts only after transcribe has been entered, which may be later than the
    // watchdog's own start, so the bound lies below 25 seconds.
    EXPECT_GT(waited, 20s);
    EXPECT_TRUE(log.contains("[ERROR] tessivo.pipeline: Transcription stuck for >25s — falling back to CPU"));

    // The switch to the CPU is saved and a CPU recogniser replaces the stuck one.
    auto saved = nlohmann::ordered_json::parse(read_file(config_path()));
    EXPECT_EQ(saved["device"], "cpu");
    EXPECT_EQ(saved["gpu_accel_enabled"], false);
    EXPECT_EQ(_made_devices->back(), ComputeDevice::cpu);
    EXPECT_EQ(p->recognizer(), second);

    // The next press records again; that dictation is busy when the stuck worker returns.
    dictate(*p, 0.5);
    ASSERT_TRUE(second->wait_entered(10s));
    stuck->release();
    // The second recogniser is still held, so the first DONE can come only from the late worker.
    // Its text therefore appears after the RECORDING and TRANSCRIBING of the newer dictation.
    got = describe_all(test::collect_until(p->queue(), [](const Message& m) { return m.state == State::done; }));
    EXPECT_EQ(
        got, (std::vector<std::string>{"STATE RECORDING", "STATE TRANSCRIBING", "TEXT late words here", "STATE DONE"}));
    EXPECT_EQ(_stats->snapshot().total_transcriptions, 1);
    EXPECT_EQ(_injector->texts(), std::vector<std::string>{"late words here"});

    logging::set_level(spdlog::level::debug);
    // If the late worker had cleared the busy state on its way out, this press would start a third
    // recording instead of logging the refusal.
    p->toggle(); // the newer dictation is still busy
    logging::set_level(spdlog::level::info);
    EXPECT_TRUE(log.contains("Pipeline busy — ignoring hotkey"));
    second->release();
    got = describe_all(test::collect_until(p->queue(), test::is_final));
    // RECORDING and TRANSCRIBING of this dictation were taken in the previous collection, which
    // leaves two messages.
    EXPECT_EQ(got, (std::vector<std::string>{"TEXT second dictation", "STATE DONE"}));
    EXPECT_EQ(_stats->snapshot().total_transcriptions, 2);
}

TEST_F(PipelineTest, WatchdogOfAFinishedDictationDoesNothing) {
    auto rec = std::make_shared<TestRecognizer>("quick", /*hold=*/true);
    PipelineOptions opts;
    // Short enough to wait out, yet long enough for the dictation to finish first.
    opts.watchdog_timeout = 2s;
    auto p = make_pipeline({rec}, opts);
    test::LogCapture log;
    dictate(*p, 0.5);
    ASSERT_TRUE(rec->wait_entered(10s));
    std::this_thread::sleep_for(1s); // finishes about a second before the watchdog
    rec->release();
    test::collect_until(p->queue(), test::is_final);
    // One second has passed since transcription began, and 2.5 more make 3.5, well beyond the
    // 2-second watchdog. Had it fired, its message would fall inside this window.
    EXPECT_TRUE(test::collect_for(p->queue(), 2500ms).empty());
    EXPECT_FALSE(log.contains("falling back to CPU"));
    // A watchdog that acted would have asked the factory for a replacement, making two.
    EXPECT_EQ(_made_devices->size(), 1u);
}

TEST_F(PipelineTest, ASlowLocalModelIsWaitedForTheCardSaysSoAndTheWatchdogStaysOut) {
    // A local server still loading its model: the answer takes longer than a
    // cloud service's time-out and longer than the watchdog.
    test::LocalServer local;
    local.server.Post("/v1/chat/completions", [&local](const httplib::Request&, httplib::Response& res) {
        // The delay is chosen against three limits: 1.5 s is longer than the 300 ms patience and
        // the 500 ms watchdog set below, but far shorter than the 30 s local time-out.
        local.hold(1500ms);
        nlohmann::json answer = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Cleaned up."}}}}}}};
        res.set_content(answer.dump(), "application/json");
    });
    local.start();
    _config->update([&local](Config& c) {
        c.device = ComputeDevice::cuda;
        c.cleanup_enabled = true;
        c.cleanup_provider = CleanupProvider::local;
        c.cleanup_base_url = local.url("/v1");
        c.cleanup_model = "llama3.2";
        c.local_timeout_secs = 30;
    });
    PipelineOptions opts;
    opts.watchdog_timeout = 500ms;
    // After this long without an answer the pipeline posts CLEANING a second time, now with the
    // waiting text.
    opts.cleaner_patience = 300ms;
    auto p = make_pipeline({std::make_shared<TestRecognizer>("um so the meeting is moved")}, opts);
    test::LogCapture log;
    dictate(*p, 0.5);
    auto got = describe_all(test::collect_until(p->queue(), test::is_final));
    EXPECT_EQ(got, (std::vector<std::string>{"STATE RECORDING", "STATE TRANSCRIBING", "STATE CLEANING",
                                             std::string("STATE CLEANING ") + pipeline::CLEANUP_WAITING_TEXT,
                                             "TEXT Cleaned up.", "STATE DONE"}));
    EXPECT_EQ(_injector->texts(), std::vector<std::string>{"Cleaned up."});
    EXPECT_FALSE(log.contains("falling back to CPU")) << log.text();
    // The watchdog's fallback would have changed the device to the CPU, so an unchanged value
    // shows that it stayed out.
    EXPECT_EQ(_config->snapshot().device.value(), ComputeDevice::cuda);
    ASSERT_EQ(local.received().size(), 1u);
    // No key is configured, and the local server must not be sent an authorization header.
    EXPECT_EQ(local.received()[0].headers.count("Authorization"), 0u);
}

TEST_F(PipelineTest, DemoPlaysTheScriptWithItsTimingAndIgnoresPresses) {
    _config->update([](Config& c) { c.demo_mode = true; });
    auto rec = std::make_shared<TestRecognizer>("unused");
    auto p = make_pipeline({rec});
    const auto t0 = std::chrono::steady_clock::now();
    p->toggle();
    std::vector<std::pair<std::string, double>> timeline;
    // Half a second in, the demo is still in its 1.8-second recording phase. The presses that
    // follow must neither cut it short nor start another.
    std::this_thread::sleep_for(500ms);
    p->toggle();
    p->push_to_talk_start();
    p->push_to_talk_stop();
    // Note each message's arrival time as it comes.
    while (timeline.size() < 4 && std::chrono::steady_clock::now() - t0 < 10s) {
        if (auto m = p->queue().try_pop()) {
            timeline.emplace_back(test::describe(*m),
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (m->kind == MsgKind::text) {
                EXPECT_DOUBLE_EQ(m->seconds, 1.8);
            }
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_EQ(timeline.size(), 4u);
    EXPECT_EQ(timeline[0].first, "STATE RECORDING");
    EXPECT_EQ(timeline[1].first, "STATE TRANSCRIBING");
    EXPECT_EQ(timeline[2].first, "TEXT Schedule a meeting with the team for Thursday at 3 PM.");
    EXPECT_EQ(timeline[3].first, "STATE DONE");
    EXPECT_NEAR(timeline[1].second, 1.8, 0.25);
    // Measured from the press: 1.8 s of recording plus 1.2 s of transcribing makes 3.0 s.
    EXPECT_NEAR(timeline[2].second, 3.0, 0.3);
    // The demo bypasses the recogniser, the injector and the statistics altogether.
    EXPECT_EQ(rec->calls, 0);
    EXPECT_TRUE(_injector->texts().empty());
    EXPECT_EQ(_stats->snapshot(), Stats{});
}

TEST_F(PipelineTest, TwentyFirstDemoRepeatsTheFirstSentence) {
    _config->update([](Config& c) { c.demo_mode = true; });
    PipelineOptions opts;
    // Shortens both phases so that 21 runs finish quickly.
    opts.demo_record_time = 10ms;
    opts.demo_transcribe_time = 10ms;
    auto p = make_pipeline({std::make_shared<TestRecognizer>()}, opts);
    std::vector<std::string> texts;
    for (int i = 0; i < 21; ++i) {
        // A press alone is enough; the demo runs to its end without a release.
        p->push_to_talk_start();
        for (const auto& m : test::collect_until(p->queue(), [](const Message& m) { return m.state == State::done; })) {
            if (m.kind == MsgKind::text) {
                texts.push_back(m.text);
            }
        }
        std::this_thread::sleep_for(5ms); // the busy flag clears right after DONE
    }
    ASSERT_EQ(texts.size(), 21u);
    EXPECT_EQ(texts[1], "Send an email to John about the Q3 report.");
    EXPECT_EQ(texts[19], "Open a terminal and activate the virtual environment.");
    // The script has twenty sentences, so run 21, at index 20, wraps around to index 0.
    EXPECT_EQ(texts[20], texts[0]);
}

TEST_F(PipelineTest, PreloadShowsADownloadOnlyWhenTheModelIsMissing) {
    struct Case {
        bool cached;
        bool fails;
        std::vector<std::string> expected;
    };
    // Covers the four combinations of cached and failing. With a cached model a failed load shows
    // up in the log alone; with a missing one the card also ends on the missing-model text.
    for (const auto& c : std::vector<Case>{
             {true, false, {}},
             {true, true, {}},
             {false, false, {"STATE TRANSCRIBING Downloading model… (~1 min)", "STATE IDLE"}},
             {false,
              true,
              {"STATE TRANSCRIBING Downloading model… (~1 min)", std::string("STATE IDLE ") + MODEL_MISSING_TEXT}},
         }) {
        auto rec = std::make_shared<TestRecognizer>();
        if (c.fails) {
            rec->on_load = [] { throw std::runtime_error("hub down"); };
        }
        PipelineOptions opts;
        opts.model_is_cached = [&c](const std::string&) { return c.cached; };
        auto p = make_pipeline({rec}, opts);
        test::LogCapture log;
        p->preload_model();
        // The 100 ms window lets stray messages arrive, which matters for the rows that expect
        // none.
        EXPECT_EQ(describe_all(test::collect_for(p->queue(), 100ms)), c.expected);
        EXPECT_EQ(log.contains("[ERROR] tessivo.pipeline: Model preload failed: hub down"), c.fails);
        // A throwing hook leaves load() before the recogniser is marked as loaded.
        EXPECT_EQ(rec->ready(), !c.fails);
    }
}

TEST_F(PipelineTest, AMissingModelIsACalmStateAndADownloadIsNotTimedByTheWatchdog) {
    // Before the first-run choice: nothing is loaded or fetched.
    {
        auto rec = std::make_shared<TestRecognizer>();
        PipelineOptions opts;
        opts.model_is_cached = [](const std::string&) { return false; };
        auto p = make_pipeline({rec}, opts);
        // With false the pipeline only reports that the model is missing; the recogniser must stay
        // unloaded.
        p->preload_model(false);
        EXPECT_EQ(describe_all(test::collect_for(p->queue(), 100ms)),
                  std::vector<std::string>{std::string("STATE IDLE ") + MODEL_MISSING_TEXT});
        EXPECT_FALSE(rec->ready());
    }
    struct Case {
        const char* name;
        bool fails;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"download fails",
         true,
         {"STATE RECORDING", "STATE TRANSCRIBING", "STATE TRANSCRIBING Downloading model… (~1 min)",
          std::string("STATE IDLE ") + MODEL_MISSING_TEXT}},
        {"download outlasts the watchdog",
         false,
         {"STATE RECORDING", "STATE TRANSCRIBING", "STATE TRANSCRIBING Downloading model… (~1 min)", "TEXT hello world",
          "STATE DONE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = std::make_shared<TestRecognizer>();
        rec->on_load = [fails = c.fails] {
            // Stands for the download. At 1.5 s it outlasts the 1 s watchdog set below, so a
            // watchdog that counted loading time would fire in both rows.
            std::this_thread::sleep_for(1500ms);
            if (fails) {
                throw std::runtime_error("Could not reach the model hub");
            }
        };
        PipelineOptions opts;
        opts.model_is_cached = [](const std::string&) { return false; };
        opts.watchdog_timeout = 1s;
        auto p = make_pipeline({rec}, opts);
        test::LogCapture log;
        dictate(*p, 0.5);
        EXPECT_EQ(describe_all(test::collect_until(p->queue(), test::is_final, 20s)), c.expected);
        // Listening for longer than the watchdog's 1 s catches one that fires after the dictation
        // has ended.
        EXPECT_TRUE(test::collect_for(p->queue(), 1200ms).empty());
        EXPECT_FALSE(log.contains("falling back to CPU"));
        // A failed download ends in an idle state with a hint and is not counted as an error,
        // unlike a failed recognition.
        EXPECT_EQ(_stats->snapshot().total_errors, 0);
    }
}

TEST_F(PipelineTest, RealTranscriberLoadsOnPreloadAndFindsNothingInSilence) {
    const char* model = std::getenv("TESSIVO_TEST_MODEL_DIR");
    ASSERT_NE(model, nullptr);
    PipelineOptions opts;
    opts.make_recognizer = [model](const std::string& size, ComputeDevice device) {
        TranscriberOptions t;
        // The model folder comes from the environment, so the size in the config does not decide
        // which model is loaded.
        t.model_dir = model;
        return std::make_shared<Transcriber>(size, device, t);
    };
    opts.model_is_cached = [](const std::string&) { return true; };
    auto p = std::make_unique<Pipeline>(_config, _injector, _corrections, _stats, opts);
    p->preload_model();
    // Checked without waiting, so preload_model() must return only when loading is finished.
    EXPECT_TRUE(p->recognizer()->ready());
    EXPECT_TRUE(test::collect_for(p->queue(), 100ms).empty());

    p->toggle();
    ASSERT_TRUE(test::wait_for_capture_streams(1));
    // 32000 samples at 16 kHz. The recording is long enough to be transcribed, so the idle message
    // must come from the recogniser finding no text and not from the length check.
    _feeder->play(std::vector<float>(32000, 0.0f)); // two seconds of silence
    _feeder->wait_until_played();
    p->toggle();
    EXPECT_EQ(describe_all(test::collect_until(p->queue(), test::is_final, 60s)),
              (std::vector<std::string>{"STATE RECORDING", "STATE TRANSCRIBING", "STATE IDLE Nothing detected"}));
}

// Noise alone, through the whole dictation path with the trained model (VAD
// on, as the app decodes): no text, "Nothing detected", nothing typed.
TEST_F(PipelineTest, TrainedModelFindsNothingInNoise) {
    TESSIVO_REQUIRE_SPEECH_MODEL(model);
    test::TempDir clips;
    const char* source = std::getenv("TESSIVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const auto made =
        test::run_process({"/usr/bin/python3", std::string(source) + "/tests/speech/clips.py", clips.path().string()});
    // The clips are generated by a script; if it fails, its error output explains the missing
    // files.
    ASSERT_EQ(made.exit_status, 0) << made.err;
    auto c = _config->snapshot();
    c.model_size = model.string(); // a model folder as the model setting
    _config->replace(c);
    PipelineOptions opts;
    opts.make_recognizer = [](const std::string& size, ComputeDevice device) {
        // No options are passed here: the folder set as model_size above arrives as the size
        // argument.
        return std::make_shared<Transcriber>(size, device);
    };
    auto p = std::make_unique<Pipeline>(_config, _injector, _corrections, _stats, opts);
    p->preload_model();
    ASSERT_TRUE(p->recognizer()->ready());
    for (const char* noise : {"silence", "hiss", "mains_hum", "tones", "keyboard", "breathing"}) {
        auto audio = recognition::read_audio_file(clips.path() / (std::string(noise) + ".wav"));
        // 3 * 16000 = 48000 samples; longer clips are cut and shorter ones are filled up with
        // zeros.
        audio.resize(3 * 16000); // three seconds of it
        p->toggle();
        ASSERT_TRUE(test::wait_for_capture_streams(1));
        _feeder->play(audio);
        _feeder->wait_until_played();
        p->toggle();
        EXPECT_EQ(describe_all(test::collect_until(p->queue(), test::is_final, 60s)),
                  (std::vector<std::string>{"STATE RECORDING", "STATE TRANSCRIBING", "STATE IDLE Nothing detected"}))
            << noise;
        // Waits for the old stream to close. Otherwise the next round's wait for one stream could
        // be met by this one, and its audio would be played too early.
        ASSERT_TRUE(test::wait_for_capture_streams(0));
    }
    EXPECT_TRUE(_injector->texts().empty());
}

TEST_F(PipelineTest, PressesFromTwoThreadsNeverStartTwoRecordings) {
    auto p = make_pipeline({std::make_shared<TestRecognizer>("x")});
    std::atomic<bool> go{false};
    auto presser = [&] {
        // Both threads spin on the flag so that their presses fall as close together as possible;
        // starting a thread takes long enough to hide a race.
        while (!go) {
        }
        p->push_to_talk_start();
    };
    for (int round = 0; round < 40; ++round) {
        // Reset before the threads are created, or they would run straight through.
        go = false;
        std::thread a(presser), b(presser);
        go = true;
        a.join();
        b.join();
        auto got = describe_all(test::collect_for(p->queue(), 20ms));
        // Two winners would post RECORDING twice, and none would leave the list empty; either ends
        // the test with the round's number.
        ASSERT_EQ(got, std::vector<std::string>{"STATE RECORDING"}) << "round " << round;
        // A tap: too short, so the next round starts from idle quickly.
        p->push_to_talk_stop();
        auto end = describe_all(test::collect_until(p->queue(), test::is_final));
        ASSERT_EQ(end.back(), "STATE IDLE Too short — try again") << "round " << round;
        // A press that came before the pipeline was idle again would be ignored, and the next
        // round would find no RECORDING.
        std::this_thread::sleep_for(5ms);
    }
}

TEST_F(PipelineTest, CheckQueueDispatchesInOrderAndReschedulesItself) {
    // Stores the scheduled callbacks instead of running them, so the test decides when the next
    // check happens and can inspect the delay.
    struct LoopScheduler : pipeline::GuiScheduler {
        std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
        void schedule(std::chrono::milliseconds d, std::function<void()> fn) override {
            pending.emplace_back(d, std::move(fn));
        }
    };
    auto p = make_pipeline({std::make_shared<TestRecognizer>()});
    std::vector<std::string> seen;
    p->on_state_change = [&](State s, const std::string& sub) {
        // Turned back into a message so that describe() can format it like the queued ones.
        seen.push_back(test::describe(Message::state_msg(s, sub)));
    };
    p->on_transcript = [&](const std::string& t, double secs) {
        seen.push_back("TEXT " + t + " " + std::to_string(secs));
    };
    p->queue().post(Message::state_msg(State::recording));
    p->queue().post(Message::text_msg("hi", 1.5));
    p->queue().post(Message::error_msg("bad"));
    auto sched = std::make_shared<LoopScheduler>();
    p->check_queue(sched);
    // One call empties the whole queue. An error has no callback of its own: it arrives through
    // on_state_change as the failure state with its text. std::to_string prints 1.5 with six
    // decimals.
    EXPECT_EQ(seen, (std::vector<std::string>{"STATE RECORDING", "TEXT hi 1.500000", "STATE ERROR bad"}));
    ASSERT_EQ(sched->pending.size(), 1u);
    EXPECT_EQ(sched->pending[0].first, 100ms);
    p->queue().post(Message::state_msg(State::done));
    // Moved out before it is called, because running it appends to pending, and a growing vector
    // could move the function while it executes.
    auto again = std::move(sched->pending[0].second);
    sched->pending.clear();
    again();
    EXPECT_EQ(seen.back(), "STATE DONE");
    EXPECT_EQ(sched->pending.size(), 1u);
    sched->pending.clear(); // the rescheduled check holds the scheduler
}
