// Windows: a generic credential in the user's Credential Manager.
#include "core/credential_store.h"

#include <wincred.h>
#include <windows.h>

namespace tessivo {

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

[[noreturn]] void fail(const char* what) {
    throw CredentialStoreUnavailable(std::string("Credential Manager ") + what + " failed (error " +
                                     std::to_string(GetLastError()) + ")");
}

class WindowsCredentialStore : public CredentialStore {
public:
    explicit WindowsCredentialStore(const std::string& account) : target_(widen("Tessivo/" + account)) {}

    std::optional<std::string> read() override {
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
            if (GetLastError() == ERROR_NOT_FOUND) {
                return std::nullopt;
            }
            fail("lookup");
        }
        std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
        SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        CredFree(cred);
        return secret;
    }

    void write(const std::string& secret) override {
        if (secret.empty()) {
            if (!CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0) && GetLastError() != ERROR_NOT_FOUND) {
                fail("removal");
            }
            return;
        }
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target_.data();
        cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        std::wstring user = L"tessivo";
        cred.UserName = user.data();
        if (!CredWriteW(&cred, 0)) {
            fail("store");
        }
    }

private:
    std::wstring target_;
};

} // namespace

std::unique_ptr<CredentialStore> make_credential_store(const std::string& account, std::chrono::milliseconds) {
    return std::make_unique<WindowsCredentialStore>(account);
}

} // namespace tessivo
