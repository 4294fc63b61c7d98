#include <QApplication>

#include <gtest/gtest.h>

namespace {

// One QApplication for the whole test binary, created on the main thread
// before any test runs. It is left alive at the end: detached workers may
// still post to it while the process exits.
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override { _app = new QApplication(_argc, _argv); }

private:
    int _argc = 1;
    char _name[16] = "tessivo-tests";
    char* _argv[2] = {_name, nullptr};
    QApplication* _app = nullptr;
};

[[maybe_unused]] auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new QtApplication);

} // namespace
