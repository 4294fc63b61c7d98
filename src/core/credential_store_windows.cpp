// Windows: a generic credential in the user's Credential Manager.
#include "core/credential_store.h"

#include "core/windows_text.h"

// <windows.h> first: <wincred.h> builds on its types.
#include <windows.h>

#include <wincred.h>

namespace tessivo {

namespace {

using windows::widen;

// Call it directly after the API call that failed: the error text is fetched here, and another
// system call in between could replace the thread's last error.
[[noreturn]] void fail(const char* what) {
    throw CredentialStoreUnavailable(std::string("Credential Manager ") + what +
                                     " failed: " + windows::last_error_text());
}

class WindowsCredentialStore : public CredentialStore {
public:
    // Target name and type together identify the entry: the account "groq_api_key" is kept under
    // "Tessivo/groq_api_key".
    explicit WindowsCredentialStore(const std::string& account) : _target(widen("Tessivo/" + account)) {}

    std::optional<std::string> read() override {
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(_target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
            if (GetLastError() == ERROR_NOT_FOUND) {
                return std::nullopt;
            }
            fail("lookup");
        }
        // The blob is counted bytes without a terminator, so the size must be passed. It is copied
        // out, then the system's buffer is wiped before CredFree gives the memory back.
        std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
        SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        CredFree(cred);
        return secret;
    }

    void write(const std::string& secret) override {
        if (secret.empty()) {
            // A missing entry is already the wanted result of a removal.
            if (!CredDeleteW(_target.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND) {
                fail("removal");
            }
            return;
        }
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = _target.data();
        cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
        // The structure's field is not const, but CredWriteW only reads the bytes; they are stored
        // as they stand in the string, without conversion to wide characters.
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
        // Keeps the entry across logons of this user on this computer, without roaming to others.
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        // UserName wants a writable pointer, hence a named buffer that lives until CredWriteW
        // returns.
        std::wstring user = L"tessivo";
        cred.UserName = user.data();
        // Replaces an existing credential of the same target and type, so no separate update step
        // is needed.
        if (!CredWriteW(&cred, 0)) {
            fail("store");
        }
    }

private:
    std::wstring _target;
};

} // namespace

std::unique_ptr<CredentialStore> make_credential_store(const std::string& account, std::chrono::milliseconds) {
    return std::make_unique<WindowsCredentialStore>(account);
}

} // namespace tessivo
