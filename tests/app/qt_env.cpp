#include "ui/components/theme.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

// One QApplication for the whole test binary, created before any test runs.
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override { _app = new QApplication(_argc, _argv); }
    void TearDown() override {} // left alive: detached workers may still post to it

private:
    int _argc = 1;
    char _name[16] = "tessivo-tests";
    char* _argv[2] = {_name, nullptr};
    QApplication* _app = nullptr;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtApplication);

} // namespace
