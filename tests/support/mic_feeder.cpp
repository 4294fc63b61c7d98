/*
 * Feeds sound to a FIFO at the pace of a real microphone and waits for the streams that record it.
 * A thread takes 256 samples every 16 ms, from the queue first, then the background loop, then
 * silence, and writes them. One mutex guards the queue, the background and the flags, the other
 * the FIFO, so that a write that blocks does not hold up the calls that change what is played.
 */
#include "support/mic_feeder.h"

#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <stdexcept>

namespace tessivo::test {

namespace {
constexpr std::size_t SLICE = 256; // 16 ms per write
constexpr auto SLICE_TIME = std::chrono::microseconds(16000);
} // namespace

// Made on the first call and never destroyed, so its thread runs until the process ends. An unset
// or empty variable gives nullptr for good.
MicFeeder* MicFeeder::instance() {
    static MicFeeder* feeder = []() -> MicFeeder* {
        const char* path = std::getenv("TESSIVO_TEST_MIC_PIPE");
        return path != nullptr && *path != '\0' ? new MicFeeder(path) : nullptr;
    }();
    return feeder;
}

// Opening for writing waits until a reader has the FIFO open. SIGPIPE is ignored in the whole
// process, so a reader that goes away makes write() fail instead of ending the tests.
MicFeeder::MicFeeder(const std::string& fifo_path) {
    ::signal(SIGPIPE, SIG_IGN);
    _fd = ::open(fifo_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (_fd < 0) {
        throw std::runtime_error("cannot open the test microphone " + fifo_path);
    }
    _thread = std::thread([this] { _run(); });
}

MicFeeder::~MicFeeder() {
    {
        std::lock_guard lock(_mutex);
        _quit = true;
    }
    _thread.join();
    ::close(_fd);
}

void MicFeeder::set_background(std::vector<float> loop) {
    std::lock_guard lock(_mutex);
    _background = std::move(loop);
    // The old position could lie beyond the end of a shorter loop.
    _background_pos = 0;
}

void MicFeeder::play(const std::vector<float>& samples) {
    std::lock_guard lock(_mutex);
    _queued.insert(_queued.end(), samples.begin(), samples.end());
}

void MicFeeder::wait_until_played() {
    std::unique_lock lock(_mutex);
    // Satisfied when the last queued sample has been taken into a slice. While paused nothing is
    // taken, so waiting on a filled queue lasts until resume().
    _played.wait(lock, [&] { return _queued.empty(); });
}

void MicFeeder::pause() {
    {
        std::lock_guard lock(_mutex);
        _paused = true;
    }
    // What was written before the pause must not reach the next reader: wait
    // until the audio server has read the FIFO empty (with no capture stream
    // connected it drops what it reads). On a loaded machine that takes a while.
    std::lock_guard write_lock(_write_mutex);
    // Gives up after 3 seconds, for a FIFO that nobody reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int pending = 0;
    while (::ioctl(_fd, FIONREAD, &pending) == 0 && pending > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void MicFeeder::resume() {
    std::lock_guard lock(_mutex);
    _paused = false;
}

void MicFeeder::write_now(const std::vector<float>& samples) {
    _write(samples.data(), samples.size());
}

void MicFeeder::_write(const float* data, std::size_t count) {
    std::lock_guard lock(_write_mutex);
    const char* bytes = reinterpret_cast<const char*>(data);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t n = ::write(_fd, bytes, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Any other failure, such as a missing reader, drops the rest and lets the thread go on.
        if (n <= 0) {
            return;
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
}

void MicFeeder::_run() {
    std::vector<float> slice(SLICE);
    // Each round is timed from the one before, not from now, so small delays do not add up.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        bool write = false;
        {
            std::lock_guard lock(_mutex);
            if (_quit) {
                return;
            }
            if (!_paused) {
                write = true;
                // The source is chosen for each sample, so no gap opens when the queue ends inside
                // a slice: 300 queued samples fill one slice and 44 places of the next, and the
                // background the other 212.
                for (std::size_t i = 0; i < SLICE; ++i) {
                    if (!_queued.empty()) {
                        slice[i] = _queued.front();
                        _queued.pop_front();
                    } else if (!_background.empty()) {
                        slice[i] = _background[_background_pos];
                        _background_pos = (_background_pos + 1) % _background.size();
                    } else {
                        slice[i] = 0.0f;
                    }
                }
                if (_queued.empty()) {
                    _played.notify_all();
                }
            }
        }
        if (write) {
            _write(slice.data(), slice.size());
        }
        next += SLICE_TIME;
        const auto now = std::chrono::steady_clock::now();
        if (next < now - std::chrono::milliseconds(200)) {
            next = now; // fell far behind (a loaded machine): do not burst
        }
        std::this_thread::sleep_until(next);
    }
}

std::vector<float> sine(double hz, double seconds, double amplitude) {
    const auto n = static_cast<std::size_t>(std::lround(seconds * 16000.0));
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
    }
    return out;
}

std::vector<float> buzz(double seconds) {
    auto out = sine(120.0, seconds, 1.0);
    for (auto& v : out) {
        // Keeps only the sign of the sine, which makes the square wave.
        v = v >= 0.0f ? 0.4f : -0.4f;
    }
    return out;
}

namespace {
// Capture streams that are started: a stream is listed once it connects, and
// receives what the source delivers only once it is uncorked.
std::size_t uncorked_capture_streams() {
    const auto listed = run_process({"pactl", "list", "source-outputs"});
    // Counts as none started, so the caller asks again.
    if (listed.exit_status != 0) {
        return 0;
    }
    std::size_t n = 0;
    for (std::size_t at = listed.out.find("Corked: no"); at != std::string::npos;
         at = listed.out.find("Corked: no", at + 1)) {
        ++n;
    }
    return n;
}
} // namespace

bool wait_for_capture_streams(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto listed = run_process({"pactl", "list", "short", "source-outputs"});
        const auto lines = static_cast<std::size_t>(std::count(listed.out.begin(), listed.out.end(), '\n'));
        // The short list has one line per stream. With 0 expected there is nothing to check for
        // being started.
        if (listed.exit_status == 0 && lines == count && (count == 0 || uncorked_capture_streams() == count)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace tessivo::test
