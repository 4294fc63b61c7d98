// Linux: the freedesktop Secret Service through libsecret.
#include "core/credential_store.h"

#include "core/named_thread.h"
#include "core/session_bus.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tessivo {

namespace {

constexpr const char* APPLICATION = "tessivo";

const SecretSchema* schema() {
    static const SecretSchema s = {"org.tessivo.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using CancellablePtr = std::unique_ptr<GCancellable, Unref>;

// The outcome of one libsecret call, shared between the caller and the
// thread that makes the call (which may outlive a caller that gave up).
struct Call {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> value;
    std::string error;
    CancellablePtr cancellable{g_cancellable_new()};
};

// GLib's default for the session bus connection that every caller in the
// process shares is to raise SIGTERM when the bus goes away under it. A lost
// or restarted bus must only make the store unavailable, never end the
// program with the user's recording and window. GLib keeps that connection
// only while someone holds it: the call holds it, told to stay quiet when it
// closes, until libsecret (which keeps its own reference) is done with it.
using BusPtr = std::unique_ptr<GDBusConnection, Unref>;
BusPtr quiet_session_bus(GCancellable* cancellable) {
    GError* raw = nullptr;
    BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw));
    ErrorPtr error(raw); // the libsecret call that follows reports a bus it cannot reach
    if (bus) {
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    }
    return bus;
}

// Runs `body` on its own thread and waits at most `timeout`: a bus or
// service that never answers must not hang the program. `body` returns the
// secret (or nullopt) and sets the GError on failure.
std::optional<std::string> bounded(const char* what, std::chrono::milliseconds timeout,
                                   std::function<std::optional<std::string>(GCancellable*, GError**)> body) {
    auto call = std::make_shared<Call>();
    start_named_thread("secret-store", [call, body = std::move(body)] {
        const BusPtr bus = quiet_session_bus(call->cancellable.get());
        GError* raw = nullptr;
        auto value = body(call->cancellable.get(), &raw);
        ErrorPtr error(raw);
        std::lock_guard lock(call->mutex);
        if (error) {
            call->error = error->message != nullptr ? error->message : "unknown error";
        } else {
            call->value = std::move(value);
        }
        call->done = true;
        call->done_cv.notify_all();
    });
    std::unique_lock lock(call->mutex);
    if (!call->done_cv.wait_for(lock, timeout, [&] { return call->done; })) {
        g_cancellable_cancel(call->cancellable.get());
        throw CredentialStoreUnavailable(std::string("Secret Service did not answer the ") + what + " within " +
                                         std::to_string(timeout.count()) + " ms");
    }
    if (!call->error.empty()) {
        throw CredentialStoreUnavailable(std::string("Secret Service ") + what + " failed: " + call->error);
    }
    return std::move(call->value);
}

// Throws when GLib would have to start a session bus of its own.
void require_session_bus() {
    if (auto problem = session_bus_problem()) {
        throw CredentialStoreUnavailable(*problem);
    }
}

class LibsecretCredentialStore : public CredentialStore {
public:
    LibsecretCredentialStore(std::string account, std::chrono::milliseconds timeout)
        : _account(std::move(account)), _timeout(timeout) {}

    std::optional<std::string> read() override {
        require_session_bus();
        return bounded("lookup", _timeout, [account = _account](GCancellable* c, GError** error) {
            gchar* secret = secret_password_lookup_sync(schema(), c, error, "application", APPLICATION, "account",
                                                        account.c_str(), nullptr);
            if (secret == nullptr) {
                return std::optional<std::string>();
            }
            std::optional<std::string> out(secret);
            secret_password_free(secret);
            return out;
        });
    }

    void write(const std::string& secret) override {
        require_session_bus();
        if (secret.empty()) {
            bounded("removal", _timeout, [account = _account](GCancellable* c, GError** error) {
                secret_password_clear_sync(schema(), c, error, "application", APPLICATION, "account", account.c_str(),
                                           nullptr);
                return std::optional<std::string>();
            });
            return;
        }
        bounded("store", _timeout, [account = _account, secret](GCancellable* c, GError** error) {
            const std::string label = "Tessivo " + account;
            gboolean ok =
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), c, error,
                                           "application", APPLICATION, "account", account.c_str(), nullptr);
            if (!ok && *error == nullptr) {
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the secret was not stored");
            }
            return std::optional<std::string>();
        });
    }

private:
    std::string _account;
    std::chrono::milliseconds _timeout;
};

} // namespace

std::unique_ptr<CredentialStore> make_credential_store(const std::string& account, std::chrono::milliseconds timeout) {
    return std::make_unique<LibsecretCredentialStore>(account, timeout);
}

} // namespace tessivo
