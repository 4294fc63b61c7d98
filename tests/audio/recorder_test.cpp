// The recorder against the test audio server. A paused feeder makes the pipe
// source deliver exactly the blocks a test writes, so block counts and the
// moment of stop are deterministic.
#include "core/audio/recorder.h"

#include "core/logging.h"
#include "support/log_capture.h"
#include "support/mic_test.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>

namespace tessivo::audio {
namespace {

using namespace std::chrono_literals;

// Waits until the queue holds at least `count` elements.
bool wait_for_frames(AmplitudeQueue& queue, std::size_t count, std::chrono::milliseconds timeout = 5s) {
    return test::eventually([&] { return queue.size() >= count; }, timeout);
}

// `count` blocks, block i filled with (i + 1) / 100.
std::vector<float> numbered_blocks(std::size_t count, std::size_t first = 0) {
    std::vector<float> out;
    for (std::size_t i = first; i < first + count; ++i) {
        out.insert(out.end(), CHUNK_SIZE, static_cast<float>(i + 1) / 100.0f);
    }
    return out;
}

class RecorderTest : public test::MicTest {
protected:
    void SetUp() override {
        test::MicTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        logging::set_level(spdlog::level::debug);
        ASSERT_TRUE(test::wait_for_capture_streams(0)) << "a capture of an earlier test is still connected";
    }
    void TearDown() override {
        if (_feeder != nullptr) {
            _feeder->resume();
        }
    }

    // Starts and waits until the capture stream runs: what the microphone
    // delivers from then on is recorded. (The audio server lists the stream
    // before the capture thread has started it; samples written in between are
    // lost, which a paused feeder's exact amounts cannot afford.)
    void start_and_connect(Recorder& recorder) {
        const std::string started = "[DEBUG] tessivo.recorder: Capture stream started";
        const std::size_t before = _log.count(started);
        recorder.start();
        ASSERT_TRUE(test::eventually([&] { return _log.count(started) > before; }, 10s))
            << "the capture stream did not start";
        ASSERT_TRUE(test::wait_for_capture_streams(1)) << "the capture stream did not connect";
    }

    test::LogCapture _log;
};

TEST_F(RecorderTest, StopWithoutStartGivesNothingAndOneEndMarker) {
    Recorder recorder;
    EXPECT_TRUE(recorder.stop().empty());
    const auto items = recorder.amplitude_queue().drain();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].end_marker);
}

TEST_F(RecorderTest, ToneComesBackWithItsBandLevelsOnTheQueue) {
    Recorder recorder;
    start_and_connect(recorder);
    const auto tone = test::sine(1000, 1.0, 0.5);
    _feeder->play(tone);
    _feeder->wait_until_played();
    std::this_thread::sleep_for(200ms);
    const std::vector<float> samples = recorder.stop();

    ASSERT_GE(samples.size(), tone.size());
    EXPECT_EQ(samples.size() % CHUNK_SIZE, 0u);
    const auto loud = std::count_if(samples.begin(), samples.end(), [](float s) { return std::fabs(s) > 0.45f; });
    EXPECT_GT(loud, static_cast<long>(tone.size() / 4)) << "the tone is not in the recording";
    EXPECT_LE(*std::max_element(samples.begin(), samples.end()), 0.5001f);

    // stop puts the end marker before the block in flight is done, so that
    // block's frame may follow it.
    const auto items = recorder.amplitude_queue().drain();
    ASSERT_GE(items.size(), 2u);
    EXPECT_TRUE(items[items.size() - 1].end_marker || items[items.size() - 2].end_marker);
    EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const AmplitudeFrame& f) { return f.end_marker; }), 1);
    EXPECT_EQ(items.size() - 1, samples.size() / CHUNK_SIZE) << "one band frame per captured block";
    std::size_t tone_frames = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& levels = items[i].levels;
        if (!items[i].end_marker && *std::max_element(levels.begin(), levels.end()) > 1.0f) {
            ++tone_frames;
            EXPECT_EQ(std::max_element(levels.begin(), levels.end()) - levels.begin(), 16) << "frame " << i;
        }
    }
    EXPECT_GE(tone_frames, 14u);
    EXPECT_TRUE(_log.contains("[DEBUG] tessivo.recorder: Recording started"));
    EXPECT_TRUE(_log.contains(
        fmt::format("[DEBUG] tessivo.recorder: Recording stopped — {:.2f}s captured", samples.size() / 16000.0)));
}

// The block being read when stop is called is still appended; 4 blocks
// (0.256 s) are too short to keep, 5 blocks (0.32 s) are kept whole, in order.
TEST_F(RecorderTest, BlockInFlightAtStopIsKeptAndShortRecordingsAreDropped) {
    struct Case {
        std::size_t before_stop;
        std::size_t kept_blocks;
    } cases[] = {{3, 0}, {4, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before_stop << " blocks before stop");
        _log.clear();
        ASSERT_TRUE(test::wait_for_capture_streams(0));
        _feeder->pause();
        Recorder recorder;
        start_and_connect(recorder);
        _feeder->write_now(numbered_blocks(c.before_stop));
        ASSERT_TRUE(wait_for_frames(recorder.amplitude_queue(), c.before_stop));

        auto stopped = std::async(std::launch::async, [&] { return recorder.stop(); });
        ASSERT_TRUE(wait_for_frames(recorder.amplitude_queue(), c.before_stop + 1)); // stop's end marker
        _feeder->write_now(numbered_blocks(1, c.before_stop));
        const std::vector<float> samples = stopped.get();
        _feeder->resume();

        ASSERT_EQ(samples.size(), c.kept_blocks * CHUNK_SIZE);
        for (std::size_t i = 0; i < c.kept_blocks; ++i) {
            EXPECT_FLOAT_EQ(samples[i * CHUNK_SIZE], (i + 1) / 100.0f) << "block " << i;
            EXPECT_FLOAT_EQ(samples[i * CHUNK_SIZE + CHUNK_SIZE - 1], (i + 1) / 100.0f) << "block " << i;
        }
        EXPECT_EQ(_log.contains("[INFO] tessivo.recorder: Recording too short (0.26s) — discarding"),
                  c.kept_blocks == 0);
    }
}

TEST_F(RecorderTest, SecondStartWhileCapturingChangesNothing) {
    Recorder recorder;
    start_and_connect(recorder);
    _feeder->play(test::sine(1000, 0.6, 0.5));
    ASSERT_TRUE(wait_for_frames(recorder.amplitude_queue(), 3));
    const std::size_t queued = recorder.amplitude_queue().size();

    recorder.start();
    EXPECT_EQ(_log.count("[WARNING] tessivo.recorder: Recorder already running — ignoring start()"), 1u);
    EXPECT_GE(recorder.amplitude_queue().size(), queued) << "the queue must not be emptied";
    EXPECT_TRUE(test::wait_for_capture_streams(1, 300ms)) << "still one capture";

    _feeder->wait_until_played();
    std::this_thread::sleep_for(200ms);
    EXPECT_GE(recorder.stop().size(), 9600u) << "the recording goes on across the ignored start";
}

// A clock the test moves by hand, to reach the 120 s limit in a second.
struct ManualClock {
    const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_us{0};
    Recorder::Clock clock() {
        return [this] { return base + std::chrono::microseconds(offset_us.load()); };
    }
    void set(double seconds) { offset_us = std::llround(seconds * 1e6); }
};

TEST_F(RecorderTest, CaptureStopsByItselfOnceMoreThanTheMaximumHasPassed) {
    ManualClock time;
    Recorder recorder(std::nullopt, time.clock());
    start_and_connect(recorder);
    auto& queue = recorder.amplitude_queue();
    for (double at : {119.9, 120.0}) { // not yet "more than" the limit
        time.set(at);
        ASSERT_TRUE(wait_for_frames(queue, queue.size() + 3));
        EXPECT_FALSE(_log.contains("Max recording duration reached")) << "stopped at " << at << " s";
    }
    time.set(120.001);
    EXPECT_TRUE(test::wait_for_capture_streams(0)) << "the capture did not end by itself";
    EXPECT_EQ(_log.count("[WARNING] tessivo.recorder: Max recording duration reached — auto-stopping"), 1u);
    const std::size_t frames = queue.size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(queue.size(), frames) << "no blocks after the automatic stop";

    // The recording is handed over by stop as usual: every captured block.
    EXPECT_EQ(recorder.stop().size(), frames * CHUNK_SIZE);
}

TEST_F(RecorderTest, DeviceThatCannotBeOpenedFailsStopThenTheNextDeviceWorks) {
    Recorder recorder(9999);
    recorder.start();
    try {
        recorder.stop();
        ADD_FAILURE() << "stop did not raise the capture failure";
    } catch (const NoMicrophoneError& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid device"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(_log.contains("[ERROR] tessivo.recorder: Recording error: "));

    recorder.set_input_device(std::nullopt);
    start_and_connect(recorder);
    std::this_thread::sleep_for(500ms);
    std::vector<float> samples;
    EXPECT_NO_THROW(samples = recorder.stop()) << "the earlier failure must not stick";
    EXPECT_GE(samples.size(), 5 * CHUNK_SIZE);
}

// A capture whose device stops delivering cannot hold stop for more than 5 s;
// the recorder is usable again once the stuck read returns.
TEST_F(RecorderTest, StopGivesUpOnAStuckCaptureAfterFiveSeconds) {
    Recorder recorder;
    _feeder->pause();
    start_and_connect(recorder);
    _feeder->write_now(numbered_blocks(6));
    ASSERT_TRUE(wait_for_frames(recorder.amplitude_queue(), 6));

    const auto before = std::chrono::steady_clock::now();
    const std::vector<float> samples = recorder.stop();
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited.count(), 4.9);
    EXPECT_LT(waited.count(), 7.0);
    ASSERT_EQ(samples.size(), 6 * CHUNK_SIZE);
    EXPECT_FLOAT_EQ(samples.back(), 0.06f);

    _feeder->resume(); // the stuck read returns and the old capture ends
    ASSERT_TRUE(test::wait_for_capture_streams(0));
    std::this_thread::sleep_for(100ms);
    _log.clear();
    start_and_connect(recorder);
    EXPECT_FALSE(_log.contains("already running"));
    std::this_thread::sleep_for(500ms);
    const std::vector<float> fresh = recorder.stop();
    EXPECT_GE(fresh.size(), 5 * CHUNK_SIZE);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0.06f), 0) << "blocks of the earlier recording came back";
}

} // namespace
} // namespace tessivo::audio
