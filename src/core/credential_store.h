#pragma once

#include "core/errors.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tessivo {

// No credential store can be reached: no D-Bus session, no Secret Service,
// a locked store, or a call that did not answer in time.
class CredentialStoreUnavailable : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "CredentialStoreUnavailable"; }
};

// One secret of this application in the platform's credential store: the
// Secret Service (libsecret) on Linux, Credential Manager on Windows, the
// Keychain on macOS. Any thread; every call is bounded in time. Messages of
// the errors it throws never contain the secret.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored secret, or nullopt when the store holds none.
    // Throws CredentialStoreUnavailable.
    virtual std::optional<std::string> read() = 0;

    // Stores `secret`, replacing an older one; an empty secret removes the
    // entry. Throws CredentialStoreUnavailable.
    virtual void write(const std::string& secret) = 0;
};

inline constexpr std::chrono::milliseconds CREDENTIAL_STORE_TIMEOUT{5000};

// The platform's store for the entry named `account` ("groq_api_key").
std::unique_ptr<CredentialStore> make_credential_store(const std::string& account,
                                                       std::chrono::milliseconds timeout = CREDENTIAL_STORE_TIMEOUT);

} // namespace tessivo
