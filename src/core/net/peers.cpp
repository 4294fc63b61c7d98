/*
 * Turns address macros set at build time into strings for the rest of the program. Each stored
 * value is built on the first call of its function, and later calls return a reference to the same
 * string. Base addresses lose their trailing slashes on the way in, while the host names and the
 * terminal address are kept as given.
 */
#include "core/net/peers.h"

namespace tessivo::peers {

// The values are never destroyed, so detached threads may read them at exit.
namespace {
// Removes repeated slashes too, so a path that begins with "/" can be appended without doubling
// it. The empty check must come first, because back() on an empty string is undefined.
std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}
} // namespace

const std::string& groq_base_url() {
    static const std::string& value = *new std::string(without_trailing_slash(TESSIVO_GROQ_BASE_URL));
    return value;
}

const std::string& groq_console_host() {
    static const std::string& value = *new std::string(TESSIVO_GROQ_CONSOLE_HOST);
    return value;
}

const std::string& openai_base_url() {
    static const std::string& value = *new std::string(without_trailing_slash(TESSIVO_OPENAI_BASE_URL));
    return value;
}

const std::string& openrouter_base_url() {
    static const std::string& value = *new std::string(without_trailing_slash(TESSIVO_OPENROUTER_BASE_URL));
    return value;
}

const std::string& update_base_url() {
    static const std::string& value = *new std::string(without_trailing_slash(TESSIVO_UPDATE_BASE_URL));
    return value;
}

const std::string& package_index_url() {
    static const std::string& value = *new std::string(without_trailing_slash(TESSIVO_PACKAGE_INDEX_URL));
    return value;
}

const std::string& website_host() {
    static const std::string& value = *new std::string(TESSIVO_WEBSITE_HOST);
    return value;
}

std::string website_url() {
    // Built anew on each call and returned by value; the host must therefore carry no scheme.
    return "https://" + website_host();
}

const std::string& terminal_url() {
    static const std::string& value = *new std::string(TESSIVO_TERMINAL_URL);
    return value;
}

} // namespace tessivo::peers
