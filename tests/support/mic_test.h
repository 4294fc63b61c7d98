#pragma once

#include "support/mic_feeder.h"

#include <gtest/gtest.h>

namespace tessivo::test {

// A test that records from the test audio server's virtual microphone. Skipped
// where there is none (the test program run outside ctest); otherwise each test
// starts with the feeder running and the microphone silent.
class MicTest : public ::testing::Test {
protected:
    void SetUp() override {
        _feeder = MicFeeder::instance();
        if (_feeder == nullptr) {
            GTEST_SKIP() << "no test audio server (run through ctest)";
        }
        _feeder->resume();
        _feeder->set_background({});
    }

    MicFeeder* _feeder = nullptr;
};

} // namespace tessivo::test
