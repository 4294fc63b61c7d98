#include "support/log_capture.h"

#include "core/logging.h"

#include <spdlog/details/null_mutex.h>

namespace tessivo::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        // Drop "HH:MM:SS " so tests compare the stable part.
        lines_.push_back(line.size() > 9 ? line.substr(9) : line);
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logging::add_sink(sink_); }
LogCapture::~LogCapture() { logging::remove_sink(sink_); }
std::vector<std::string> LogCapture::lines() const { return sink_->lines(); }
void LogCapture::clear() { sink_->clear(); }

bool LogCapture::contains(const std::string& fragment) const { return count(fragment) > 0; }

size_t LogCapture::count(const std::string& fragment) const {
    size_t n = 0;
    for (const auto& l : lines()) {
        n += l.find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::string LogCapture::text() const {
    std::string out;
    for (const auto& l : lines()) {
        out += l + "\n";
    }
    return out;
}

} // namespace tessivo::test
