#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessivo::test {

// Plays samples into the test audio server's virtual microphone: the FIFO of its
// pipe source (float32 little-endian, mono, 16 kHz), named by TESSIVO_TEST_MIC_PIPE.
// A thread writes in real time: queued samples first, else the background loop
// (silence unless set). The pipe source delivers only what is written, so a
// paused feeder leaves readers waiting, and `write_now` then hands them exact
// amounts.
class MicFeeder {
public:
    // The feeder of this test process, or nullptr when no test audio server is set up.
    static MicFeeder* instance();

    explicit MicFeeder(const std::string& fifo_path);
    ~MicFeeder();
    MicFeeder(const MicFeeder&) = delete;
    MicFeeder& operator=(const MicFeeder&) = delete;

    void set_background(std::vector<float> loop); // empty: silence
    void play(const std::vector<float>& samples); // once, in real time
    void wait_until_played();
    // Stops the writing thread and returns once the audio server has read
    // everything written so far.
    void pause();
    void resume();
    // Writes at once, paused or not.
    void write_now(const std::vector<float>& samples);

private:
    void _run();
    void _write(const float* data, std::size_t count);

    int _fd = -1;
    std::mutex _mutex;
    std::condition_variable _played;
    std::deque<float> _queued;
    std::vector<float> _background;
    std::size_t _background_pos = 0;
    bool _paused = false;
    bool _quit = false;
    std::mutex _write_mutex;
    std::thread _thread;
};

// A sine of `seconds` at `hz` with peak `amplitude`, at 16 kHz.
std::vector<float> sine(double hz, double seconds, double amplitude);
// A buzz rich in harmonics (a 120 Hz square wave) at 16 kHz: the voice filter
// takes it for voiced sound, where it drops a pure tone, and the random-weight
// model decodes it at temperature 0 as quickly as it would a tone.
std::vector<float> buzz(double seconds);

// Waits until the test audio server has `count` capture streams (source
// outputs) connected and started; false after `timeout`.
bool wait_for_capture_streams(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace tessivo::test
