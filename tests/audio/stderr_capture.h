/*
 * Points descriptor 2 at a temporary file while a callable runs, restores it on return and on
 * throw, and hands back what was written.
 */
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace tessivo::test {

// Everything written to file descriptor 2 while `body` runs.
inline std::string stderr_of(const std::function<void()>& body) {
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    const int saved = ::dup(2);
    ::dup2(::fileno(sink), 2);
    try {
        body();
    } catch (...) {
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        std::fclose(sink);
        throw;
    }
    // Flushed while descriptor 2 still leads to the sink, or buffered text would land on the real
    // stderr.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    std::rewind(sink);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) {
        text.append(buf, n);
    }
    std::fclose(sink);
    return text;
}

} // namespace tessivo::test
