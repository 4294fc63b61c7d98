// A session bus that goes away while a Secret Service call waits must make
// the store unavailable, never end the program. The lookup here is the first
// bus call of this program (its own test binary), as the program's first
// credential read opens the process's shared bus connection.
#include "core/credential_store.h"
#include "private_bus.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tessivo;
using namespace tessivo::test;
using namespace std::chrono_literals;

TEST(CredentialStoreLostBus, ProgramRunsOnAndTheStoreIsUnavailable) {
    TempDir dir;
    PrivateBus bus(dir.path());
    Child owner({"/usr/bin/python3", "-c", SILENT_OWNER, bus.address});
    ASSERT_EQ(owner.read_line(), "ready\n");
    // Reports each call that reaches the Secret Service's object, once it
    // watches the bus (it gives up its own name then).
    Child monitor({"dbus-monitor", "--address", bus.address, "type='method_call',path='/org/freedesktop/secrets'"});
    auto monitor_sees = [&](const std::string& start, const std::string& part) {
        for (std::string line = monitor.read_line(); !line.empty(); line = monitor.read_line()) {
            if (line.rfind(start, 0) == 0 && line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(monitor_sees("signal", "member=NameLost"));
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address);

    // The bus goes away while the lookup waits for the silent service.
    std::thread stopper([&] {
        if (monitor_sees("method call", "")) {
            bus.stop();
        }
    });
    auto store = make_credential_store("probe", 60s);
    try {
        (void)store->read();
        ADD_FAILURE() << "a lookup on a lost bus found a secret";
    } catch (const CredentialStoreUnavailable& e) {
        EXPECT_EQ(std::string(e.what()).find("did not answer"), std::string::npos) << e.what();
    }
    monitor.stop(); // a call that never reached the service leaves the stopper waiting
    stopper.join();

    // The program (this test) goes on, and the store stays unavailable.
    EXPECT_THROW((void)store->read(), CredentialStoreUnavailable);
}
