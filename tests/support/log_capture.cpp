/*
 * Keeps log lines in memory for tests to search. The constructor adds a sink to the program's
 * logging and the destructor takes it out again; in between, each message is formatted, stripped
 * of its newline and time, and stored. Searches work on a copy of the lines, so logging may go on
 * meanwhile.
 */
#include "support/log_capture.h"

#include "core/logging.h"

#include <spdlog/details/null_mutex.h>

namespace tessivo::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return _lines;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        _lines.clear();
    }

protected:
    // The base class calls this with mutex_ held, the same mutex that lines() and clear() take.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        // Drop "HH:MM:SS " so tests compare the stable part.
        _lines.push_back(line.size() > 9 ? line.substr(9) : line);
    }
    void flush_() override {}

private:
    std::vector<std::string> _lines;
};

LogCapture::LogCapture() : _sink(std::make_shared<Sink>()) {
    logging::add_sink(_sink);
}
LogCapture::~LogCapture() {
    logging::remove_sink(_sink);
}
std::vector<std::string> LogCapture::lines() const {
    return _sink->lines();
}
void LogCapture::clear() {
    _sink->clear();
}

bool LogCapture::contains(const std::string& fragment) const {
    return count(fragment) > 0;
}

size_t LogCapture::count(const std::string& fragment) const {
    size_t n = 0;
    // Counts lines, not occurrences: a line holding the fragment twice adds 1.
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
