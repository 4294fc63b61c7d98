// macOS: a generic password item in the user's login Keychain.
#include "core/credential_store.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

namespace tessivo {

namespace {

struct CfRelease {
    void operator()(CFTypeRef ref) const {
        if (ref != nullptr) {
            CFRelease(ref);
        }
    }
};
// Core Foundation reference types are already pointers, so the pointer is stripped before
// unique_ptr adds its own: CfPtr<CFStringRef> holds exactly a CFStringRef and drops one reference
// when it ends. Wrap only references this code owns, such as the result of a Create or Copy call.
template <class T> using CfPtr = std::unique_ptr<std::remove_pointer_t<T>, CfRelease>;

// Passes the length along with the bytes, so the text needs no terminator; the final false says
// that no byte order mark is expected. The caller owns the new string.
CfPtr<CFStringRef> cf_string(const std::string& text) {
    return CfPtr<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

// Turns a Keychain status into the exception type that the interface promises. The message carries
// only the operation and the number, not the secret.
[[noreturn]] void fail(const char* what, OSStatus status) {
    throw CredentialStoreUnavailable(std::string("Keychain ") + what + " failed (status " + std::to_string(status) +
                                     ")");
}

class MacOSCredentialStore : public CredentialStore {
public:
    explicit MacOSCredentialStore(const std::string& account)
        : _service(cf_string("Tessivo")), _account(cf_string(account)) {}

    std::optional<std::string> read() override {
        auto query = base_query();
        CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
        CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
        CFTypeRef result = nullptr;
        OSStatus status = SecItemCopyMatching(query.get(), &result);
        // Takes ownership before the status is looked at, so that the early return and the throw
        // below also release the result.
        CfPtr<CFTypeRef> owned(result);
        if (status == errSecItemNotFound) {
            return std::nullopt;
        }
        // A success that delivers no object counts as a failure too, as there would be nothing to
        // read below.
        if (status != errSecSuccess || result == nullptr) {
            fail("lookup", status);
        }
        // The query asks for the data alone, which makes the result a CFData and this cast valid.
        // The string copies the bytes before `owned` releases them.
        auto data = static_cast<CFDataRef>(result);
        return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                           static_cast<size_t>(CFDataGetLength(data)));
    }

    void write(const std::string& secret) override {
        auto query = base_query();
        if (secret.empty()) {
            OSStatus status = SecItemDelete(query.get());
            // Removing an entry that is not there already gives the wanted state, so clearing
            // twice is no error.
            if (status != errSecSuccess && status != errSecItemNotFound) {
                fail("removal", status);
            }
            return;
        }
        CfPtr<CFDataRef> data(
            CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(secret.data()), static_cast<CFIndex>(secret.size())));
        CfPtr<CFMutableDictionaryRef> update(
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        // Holds only the attribute to change; which item to change is told by the query.
        CFDictionarySetValue(update.get(), kSecValueData, data.get());
        // Update comes first because SecItemAdd refuses an item that already exists. Only when
        // nothing matches does the same query, extended by the data, become the description of the
        // new item, so a later read() finds it under the same class, service and account.
        OSStatus status = SecItemUpdate(query.get(), update.get());
        if (status == errSecItemNotFound) {
            CFDictionarySetValue(query.get(), kSecValueData, data.get());
            status = SecItemAdd(query.get(), nullptr);
        }
        if (status != errSecSuccess) {
            fail("store", status);
        }
    }

private:
    // Builds a new dictionary on each call because read() and write() add keys of their own to it.
    // The dictionary retains its values, so it shares _service and _account with this object.
    CfPtr<CFMutableDictionaryRef> base_query() const {
        CfPtr<CFMutableDictionaryRef> q(
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(q.get(), kSecClass, kSecClassGenericPassword);
        CFDictionarySetValue(q.get(), kSecAttrService, _service.get());
        CFDictionarySetValue(q.get(), kSecAttrAccount, _account.get());
        return q;
    }

    CfPtr<CFStringRef> _service;
    CfPtr<CFStringRef> _account;
};

} // namespace

std::unique_ptr<CredentialStore> make_credential_store(const std::string& account, std::chrono::milliseconds) {
    return std::make_unique<MacOSCredentialStore>(account);
}

} // namespace tessivo
