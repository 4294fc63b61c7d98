#include "support/mic_feeder.h"

#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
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

MicFeeder* MicFeeder::instance() {
    static MicFeeder* feeder = []() -> MicFeeder* {
        const char* path = std::getenv("TESSIVO_TEST_MIC_PIPE");
        return path != nullptr && *path != '\0' ? new MicFeeder(path) : nullptr;
    }();
    return feeder;
}

MicFeeder::MicFeeder(const std::string& fifo_path) {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::open(fifo_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error("cannot open the test microphone " + fifo_path);
    }
    thread_ = std::thread([this] { _run(); });
}

MicFeeder::~MicFeeder() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    thread_.join();
    ::close(fd_);
}

void MicFeeder::set_background(std::vector<float> loop) {
    std::lock_guard lock(mutex_);
    background_ = std::move(loop);
    background_pos_ = 0;
}

void MicFeeder::play(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    queued_.insert(queued_.end(), samples.begin(), samples.end());
}

void MicFeeder::wait_until_played() {
    std::unique_lock lock(mutex_);
    played_.wait(lock, [&] { return queued_.empty(); });
}

void MicFeeder::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void MicFeeder::resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
}

void MicFeeder::write_now(const std::vector<float>& samples) {
    _write(samples.data(), samples.size());
}

void MicFeeder::_write(const float* data, std::size_t count) {
    std::lock_guard lock(write_mutex_);
    const char* bytes = reinterpret_cast<const char*>(data);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t n = ::write(fd_, bytes, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
}

void MicFeeder::_run() {
    std::vector<float> slice(SLICE);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        bool write = false;
        {
            std::lock_guard lock(mutex_);
            if (quit_) {
                return;
            }
            if (!paused_) {
                write = true;
                for (std::size_t i = 0; i < SLICE; ++i) {
                    if (!queued_.empty()) {
                        slice[i] = queued_.front();
                        queued_.pop_front();
                    } else if (!background_.empty()) {
                        slice[i] = background_[background_pos_];
                        background_pos_ = (background_pos_ + 1) % background_.size();
                    } else {
                        slice[i] = 0.0f;
                    }
                }
                if (queued_.empty()) {
                    played_.notify_all();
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

bool wait_for_capture_streams(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto listed = run_process({"pactl", "list", "short", "source-outputs"});
        const auto lines = static_cast<std::size_t>(std::count(listed.out.begin(), listed.out.end(), '\n'));
        if (listed.exit_status == 0 && lines == count) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace tessivo::test
