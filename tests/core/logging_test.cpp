/*
 * Checks the text of log lines as LogCapture receives them, and the quoting of strings by quote().
 * The logging tests go through a named logger and compare level name, logger name and message; the
 * failure test also expects a trace after the message.
 */
#include "core/errors.h"
#include "core/logging.h"
#include "core/quote.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <regex>

using tessivo::test::LogCapture;

TEST(Logging, LineLayoutAndLevelNames) {
    LogCapture capture;
    tessivo::logging::set_level(spdlog::level::debug);
    auto log = tessivo::logging::get("tessivo.test");
    log->debug("d {}", 1);
    log->info("i");
    log->warn("w");
    log->error("e");
    log->critical("c");
    // The logger was fetched while debug was on, so the missing "hidden" line shows that a level
    // change reaches loggers already handed out.
    tessivo::logging::set_level(spdlog::level::info);
    log->debug("hidden");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[DEBUG] tessivo.test: d 1", "[INFO] tessivo.test: i",
                                                         "[WARNING] tessivo.test: w", "[ERROR] tessivo.test: e",
                                                         "[CRITICAL] tessivo.test: c"}));
}

TEST(Logging, FailureIsFollowedByItsTrace) {
    LogCapture capture;
    try {
        throw tessivo::NoMicrophoneError("no device");
    } catch (const std::exception& e) {
        tessivo::logging::log_exception(*tessivo::logging::get("tessivo.test"), spdlog::level::err, e,
                                        std::string("Pipeline error: ") + e.what());
    }
    auto text = capture.text();
    // rfind with position 0 matches only at the very start, so nothing may come before the error
    // line.
    EXPECT_EQ(text.rfind("[ERROR] tessivo.test: Pipeline error: no device\nTraceback", 0), 0u) << text;
    // The type appears without its namespace, at the start of a line of its own.
    EXPECT_NE(text.find("\nNoMicrophoneError: no device"), std::string::npos) << text;
    EXPECT_NE(text.find("  at "), std::string::npos) << text;
}

// Single quotes are the default. Text with a single quote and no double quote, such as it's, is
// put in double quotes instead; with both kinds, single quotes stay and the inner one is escaped.
TEST(Repr, QuotesLikeThePythonForm) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"abc", "'abc'"},
                                           {"it's", "\"it's\""},
                                           {"a'b\"c", "'a\\'b\"c'"},
                                           {"line\nnext\t\\", "'line\\nnext\\t\\\\'"},
                                           {"\x01", "'\\x01'"},
                                           {"héllo", "'héllo'"}}) {
        EXPECT_EQ(tessivo::quote(c.in), c.out) << c.in;
    }
}
