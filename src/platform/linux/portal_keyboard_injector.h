#pragma once

#include "platform/contracts/text_injector.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::platform::portal {

class PortalBus;

// The keysym that types one Unicode code point: Return for a newline, Tab for
// a tab, the legacy keysym where one exists ("é" -> eacute), otherwise the
// Unicode keysym 0x1000000 + code point. Nothing for other control characters.
std::optional<std::uint32_t> keysym_for(char32_t code_point);
// How a PortalKeyboardInjector reaches the portal and keeps its permission.
struct PortalKeyboardOptions {
    std::shared_ptr<PortalBus> bus;   // empty: the session bus
    std::filesystem::path token_file; // empty: "portal_restore_token" in the data folder
    std::chrono::milliseconds call_timeout{5000};
    // How long the desktop may take to answer Start (the user's permission dialog included).
    std::chrono::milliseconds answer_timeout{120000};
};

// Types text through the desktop's remote-desktop portal
// (org.freedesktop.portal.RemoteDesktop): one session with the keyboard,
// started at the first injection (the desktop may ask the user once), then a
// keysym press and release per character, in order. Where the portal offers
// persistence (version 2 and later) the restore token is kept in a private
// file so later starts are not asked again. inject is serialised and blocks its
// caller; the session is closed at destruction. Owned by the injector chain.
class PortalKeyboardInjector : public TextInjector {
public:
    using Options = PortalKeyboardOptions;

    explicit PortalKeyboardInjector(Options options = {});
    ~PortalKeyboardInjector() override;

    // Whether the portal on the session bus offers a remote-desktop keyboard.
    // Never throws; answers within `timeout`.
    static bool available(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    static bool available(PortalBus& bus, std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // Whether every character of `text` has a keysym this injector can send.
    static bool can_type(const std::string& text);

    InjectionResult inject(const std::string& text) override;

private:
    void _open_session();
    void _close_session();

    Options _options;
    std::mutex _mutex;
    std::shared_ptr<PortalBus> _bus;
    std::string _session;
};

// The restore token of the remote-desktop permission, in a file only the user
// can read (0600, folder 0700). read gives "" when there is none.
std::string read_restore_token(const std::filesystem::path& file);
void write_restore_token(const std::filesystem::path& file, const std::string& token);

} // namespace tessivo::platform::portal
