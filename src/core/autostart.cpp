#include "core/autostart.h"

#include "core/errors.h"
#include "core/file_io.h"
#include "core/user_paths.h"

#include <cctype>
#include <system_error>

namespace tessivo::autostart {

namespace {

// An argument of an Exec line: quoted when it holds anything but plain
// characters, with ", `, $ and \ escaped inside the quotes; a literal % is
// written as %% (field codes start with it).
std::string exec_argument(const std::string& arg) {
    bool plain = !arg.empty();
    for (char c : arg) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_')) {
            plain = false;
        }
    }
    std::string out;
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
        } else if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    if (plain) {
        return out;
    }
    // Inside a desktop entry's value a backslash is itself escaped once more.
    std::string value;
    for (char c : "\"" + out + "\"") {
        value += c;
        if (c == '\\') {
            value += '\\';
        }
    }
    return value;
}

} // namespace

bool supported() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

std::filesystem::path entry_path() {
    return user_config_dir().parent_path() / "autostart" / ENTRY_NAME;
}

bool enabled() {
    std::error_code ec;
    return supported() && std::filesystem::is_regular_file(entry_path(), ec);
}

std::string entry_text(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tessivo\n"
           "Comment=Voice input for any application\n"
           "Exec=" +
           exec_argument(executable.string()) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void set_enabled(bool on, const std::filesystem::path& executable) {
    if (!supported()) {
        throw Error("Starting at login is not available on this system");
    }
    const std::filesystem::path path = entry_path();
    if (!on) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) {
            throw Error("Could not remove " + path.string() + ": " + ec.message());
        }
        return;
    }
    if (executable.empty() || !executable.is_absolute()) {
        throw Error("The program's own path is not known, so it cannot be started at login");
    }
    std::error_code ec;
    if (!std::filesystem::exists(path.parent_path(), ec)) {
        ensure_dir(path.parent_path()); // a new folder is private; an existing shared one is left as it is
    }
    write_file_atomically(path, entry_text(executable));
}

} // namespace tessivo::autostart
