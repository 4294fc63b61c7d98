// A Secret Service that owns its bus name but never answers must not hang the
// caller: a private D-Bus bus and a silent name owner started by the test.
#include "core/credential_store.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

using namespace tessivo;
using namespace std::chrono_literals;

namespace {

const char* const SILENT_OWNER = R"(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
bus.request_name("org.freedesktop.secrets")
print("ready", flush=True)
sys.stdin.read()  # never reads the bus: calls stay unanswered until the test ends
)";

// A child process whose standard input stays open until destruction.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            test::exec_in_child(argv);
        }
        ::close(in[0]);
        ::close(out[1]);
        _stdin = in[1];
        _stdout = ::fdopen(out[0], "r");
    }
    ~Child() {
        ::close(_stdin);
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
        std::fclose(_stdout);
    }
    std::string read_line() {
        char buf[256] = {};
        return std::fgets(buf, sizeof buf, _stdout) ? std::string(buf) : std::string();
    }

private:
    pid_t _pid = -1;
    int _stdin = -1;
    FILE* _stdout = nullptr;
};

} // namespace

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
