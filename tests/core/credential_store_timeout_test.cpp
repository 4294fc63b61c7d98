// A Secret Service that owns its bus name but never answers must not hang the
// caller: a private D-Bus bus and a silent name owner started by the test.
#include "core/credential_store.h"
#include "private_bus.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace tessivo;
using tessivo::test::Child;
using tessivo::test::SILENT_OWNER;
using namespace std::chrono_literals;

TEST(CredentialStoreTimeout, SilentServiceIsGivenUpOn) {
    test::TempDir dir;
    const std::string address = "unix:path=" + (dir.path() / "bus").string();
    auto bus = test::run_process({"dbus-daemon", "--session", "--address=" + address, "--fork", "--print-pid"});
    ASSERT_EQ(bus.exit_status, 0) << bus.err;
    const pid_t bus_pid = std::stoi(bus.out);
    {
        Child owner({"/usr/bin/python3", "-c", SILENT_OWNER, address});
        ASSERT_EQ(owner.read_line(), "ready\n");
        test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);

        auto store = make_credential_store("probe", 500ms);
        for (int call = 0; call < 2; ++call) {
            try {
                call == 0 ? (void)store->read() : store->write("secret-value-1");
                ADD_FAILURE() << "a silent service answered";
            } catch (const CredentialStoreUnavailable& e) {
                EXPECT_NE(std::string(e.what()).find("did not answer"), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find("secret-value-1"), std::string::npos);
            }
        }
    }
    ::kill(bus_pid, SIGTERM);
}
