/*
 * Types text by having the desktop's RemoteDesktop portal press and release one keysym per
 * character. inject() decodes the UTF-8, maps the code points with keysym_for(), opens a session
 * through _open_session() if none is kept, and sends the key events in order. The session is
 * reused for later texts until a call fails or the injector is destroyed. Where the portal
 * supports persistence, a restore token is kept in a file and presented when the next session is
 * opened. _mutex guards the session and is held while one opens and while keys are sent, so two
 * texts cannot mix.
 */
#include "platform/linux/portal_keyboard_injector.h"

#include "core/errors.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/user_paths.h"
#include "platform/linux/portal_bus.h"
#include "platform/linux/x11_keyboard.h"

#include <xkbcommon/xkbcommon.h>

namespace tessivo::platform::portal {

namespace {

constexpr const char* INTERFACE = "org.freedesktop.portal.RemoteDesktop";
// A bit in the portal's device masks, so it is tested with & and not compared for equality.
constexpr guint32 KEYBOARD = 1;
constexpr guint32 PERSIST_UNTIL_REVOKED = 2;
constexpr std::uint64_t MAX_TOKEN_BYTES = 4096;

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.platform");
}

std::filesystem::path default_token_file() {
    return user_data_dir() / "portal_restore_token";
}

} // namespace

// Gives nothing for code points that no key types. Newline and tab are mapped first because the
// control range check would reject them; a carriage return is not mapped and is rejected.
std::optional<std::uint32_t> keysym_for(char32_t code_point) {
    if (code_point == '\n') {
        return XKB_KEY_Return;
    }
    if (code_point == '\t') {
        return XKB_KEY_Tab;
    }
    // Rejects the C0 and C1 controls with DEL, values past the end of Unicode, and the surrogates,
    // which are not characters on their own.
    if (code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0) || code_point > 0x10ffff ||
        (code_point >= 0xd800 && code_point <= 0xdfff)) {
        return std::nullopt;
    }
    const xkb_keysym_t sym = xkb_utf32_to_keysym(code_point);
    if (sym != XKB_KEY_NoSymbol) {
        return sym;
    }
    // Unicode keysyms are the code point plus 0x01000000, so U+1F600 would become 0x0101F600.
    return 0x01000000u + code_point;
}

// Applies the same two tests as inject(), so a text accepted here is not turned down there for its
// content. Empty text passes.
bool PortalKeyboardInjector::can_type(const std::string& text) {
    std::vector<x11::CodePoint> code_points;
    if (!x11::decode_utf8(text, code_points)) {
        return false;
    }
    for (const auto& c : code_points) {
        if (!keysym_for(c.value)) {
            return false;
        }
    }
    return true;
}

// An empty result means there is no token to present. A missing or unreadable file gives that too,
// so _open_session() carries on without one.
std::string read_restore_token(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return "";
    }
    try {
        std::string token = read_file(file, MAX_TOKEN_BYTES);
        // Takes off the newline that write_restore_token() appends, as the portal must get the
        // token exactly as it issued it.
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
            token.pop_back();
        }
        return token;
    } catch (const std::exception& e) {
        log()->warn("Cannot read the remote-desktop permission token: {}", e.what());
        return "";
    }
}

// Lets errors through to the caller; _open_session() only logs them.
void write_restore_token(const std::filesystem::path& file, const std::string& token) {
    ensure_dir(file.parent_path());
    write_file_atomically(file, token + "\n");
}

PortalKeyboardInjector::PortalKeyboardInjector(Options options) : _options(std::move(options)) {
    if (_options.token_file.empty()) {
        _options.token_file = default_token_file();
    }
}

PortalKeyboardInjector::~PortalKeyboardInjector() {
    // Waits for an inject() in progress, since _close_session() needs _mutex held.
    std::lock_guard lock(_mutex);
    _close_session();
}

bool PortalKeyboardInjector::available(std::chrono::milliseconds timeout) {
    try {
        return available(*PortalBus::session(), timeout);
    } catch (const std::exception&) {
        // PortalBus::session() throws when there is no session bus, which here simply means not
        // available.
        return false;
    }
}

bool PortalKeyboardInjector::available(PortalBus& bus, std::chrono::milliseconds timeout) {
    VariantPtr types = bus.property(INTERFACE, "AvailableDeviceTypes", timeout);
    // The property is a bit mask of device types. A null result means it could not be read.
    return types && g_variant_is_of_type(types.get(), G_VARIANT_TYPE_UINT32) &&
           (g_variant_get_uint32(types.get()) & KEYBOARD) != 0;
}

// The caller holds _mutex. _bus is kept, so the next session uses the same connection.
void PortalKeyboardInjector::_close_session() {
    if (!_session.empty() && _bus) {
        _bus->close_session(_session);
    }
    _session.clear();
}

// Runs with _mutex held and an empty _session. It creates a session, selects the keyboard, starts
// the session and checks what was granted, in that order. _session is set only at the end, so
// after an exception the next inject() begins afresh.
void PortalKeyboardInjector::_open_session() {
    if (!_bus) {
        _bus = _options.bus ? _options.bus : PortalBus::session();
    }
    PortalBus& bus = *_bus;
    const std::optional<unsigned> version = bus.interface_version(INTERFACE, _options.call_timeout);
    if (!version) {
        throw Error("the desktop portal offers no remote-desktop keyboard");
    }
    SessionResponse created = bus.create_session(INTERFACE, "keyboard", _options.answer_timeout);
    if (created.code != RESPONSE_SUCCESS) {
        throw Error("the desktop refused a remote-desktop session");
    }
    const std::string& session = created.handle;
    // Closes the new session on each throw between here and the disarming below. It refers to
    // created.handle, which is declared earlier and therefore outlives it.
    struct CloseOnFailure {
        PortalBus& bus;
        const std::string& session;
        bool armed = true;
        ~CloseOnFailure() {
            if (armed) {
                bus.close_session(session);
            }
        }
    } close_on_failure{bus, session};

    // Persistence came with version 2 of the interface; an older portal would
    // refuse the unknown options.
    const bool persists = *version >= 2;
    // The same token goes into the options and to request(), which derives from it the path where
    // the answer arrives.
    const std::string select_token = PortalBus::new_token("select");
    GVariantBuilder select;
    g_variant_builder_init(&select, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&select, "{sv}", "handle_token", g_variant_new_string(select_token.c_str()));
    g_variant_builder_add(&select, "{sv}", "types", g_variant_new_uint32(KEYBOARD));
    if (persists) {
        g_variant_builder_add(&select, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
        const std::string token = read_restore_token(_options.token_file);
        // Without a saved token the option is left out altogether.
        if (!token.empty()) {
            g_variant_builder_add(&select, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
        }
    }
    PortalResponse selected = bus.request(INTERFACE, "SelectDevices",
                                          g_variant_new("(o@a{sv})", session.c_str(), g_variant_builder_end(&select)),
                                          select_token, _options.answer_timeout);
    if (selected.code != RESPONSE_SUCCESS) {
        throw Error("the desktop refused keyboard access");
    }

    const std::string start_token = PortalBus::new_token("start");
    PortalResponse started =
        bus.request(INTERFACE, "Start", g_variant_new("(os@a{sv})", session.c_str(), "", request_options(start_token)),
                    start_token, _options.answer_timeout);
    if (started.code == RESPONSE_CANCELLED) {
        throw Error("keyboard access was not allowed");
    }
    if (started.code != RESPONSE_SUCCESS) {
        throw Error("the desktop could not start the remote-desktop session");
    }
    VariantPtr devices = lookup(started.results.get(), "devices", "u");
    // A successful Start does not by itself mean the keyboard was granted, so the granted mask is
    // checked as well.
    if (!devices || (g_variant_get_uint32(devices.get()) & KEYBOARD) == 0) {
        throw Error("keyboard access was not allowed");
    }
    if (persists) {
        // A token in the answer replaces the one in the file, ready for the next session.
        if (auto token = lookup_string(started.results.get(), "restore_token")) {
            try {
                write_restore_token(_options.token_file, *token);
            } catch (const std::exception& e) {
                // A token that cannot be saved does not spoil the running session, so typing goes
                // ahead.
                log()->warn("Cannot keep the remote-desktop permission token: {}", e.what());
            }
        }
    }
    // From here _session owns the handle, and _close_session() is what closes it.
    close_on_failure.armed = false;
    _session = session;
    log()->info("Typing through the desktop's remote-desktop portal (version {})", *version);
}

// The whole text is decoded and mapped before the portal is contacted, so text with an untypable
// character fails with nothing typed and no session opened.
InjectionResult PortalKeyboardInjector::inject(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    std::vector<x11::CodePoint> code_points;
    if (!x11::decode_utf8(text, code_points)) {
        log()->warn("Portal keyboard injection failed: the text is not valid UTF-8");
        return {DeliveryPath::none, false, "Text not inserted: it is not valid UTF-8"};
    }
    std::vector<std::uint32_t> keysyms;
    for (const auto& c : code_points) {
        const auto sym = keysym_for(c.value);
        if (!sym) {
            log()->warn("Portal keyboard injection failed: U+{:04X} has no key", static_cast<unsigned>(c.value));
            return {DeliveryPath::none, false, "Text not inserted: it holds a control character no key types"};
        }
        keysyms.push_back(*sym);
    }
    // Held until the end, so a second caller also waits while the desktop's answer is pending in
    // _open_session().
    std::lock_guard lock(_mutex);
    try {
        if (_session.empty()) {
            _open_session();
        }
    } catch (const std::exception& e) {
        log()->warn("Portal keyboard injection failed: {}", e.what());
        return {DeliveryPath::none, false, std::string("Text not inserted: ") + e.what()};
    }
    // A press and a release per character, sent in order.
    std::vector<VariantPtr> calls;
    calls.reserve(keysyms.size() * 2);
    for (std::uint32_t sym : keysyms) {
        for (guint32 state : {1u, 0u}) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            // The portal takes the keysym as a signed integer; Unicode keysyms go up to 0x0110FFFF
            // and fit. take_variant() sinks the floating tuple, so the vector owns it.
            calls.push_back(take_variant(g_variant_new("(o@a{sv}iu)", _session.c_str(), g_variant_builder_end(&options),
                                                       static_cast<gint32>(sym), state)));
        }
    }
    std::string error;
    const size_t done =
        _bus->call_in_order(DESKTOP_PATH, INTERFACE, "NotifyKeyboardKeysym", calls, _options.call_timeout, error);
    if (done < calls.size()) {
        // Counts the characters whose press and release both succeeded: 5 successful calls give 2.
        const size_t sent = done / 2;
        log()->warn("Portal keyboard injection failed after {} of {} characters: {}", sent, keysyms.size(), error);
        // The session may be gone (the user revoked it): the next text starts a new one.
        _close_session();
        if (sent == 0) {
            return {DeliveryPath::none, false, "Text not inserted: the desktop stopped accepting keys"};
        }
        // The path stays typed although the result is a failure, because some characters have
        // already reached the target.
        return {DeliveryPath::typed, false, "Text only partly inserted: the desktop stopped accepting keys"};
    }
    return {DeliveryPath::typed, true, ""};
}

} // namespace tessivo::platform::portal
