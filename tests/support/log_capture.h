#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessivo::test {

// Collects every log line (without the time stamp: "[LEVEL] name: message")
// while it is alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // True when some line contains `fragment`.
    bool contains(const std::string& fragment) const;
    size_t count(const std::string& fragment) const;
    std::string text() const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> _sink;
};

} // namespace tessivo::test
