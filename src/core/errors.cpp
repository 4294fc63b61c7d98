#include "core/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tessivo {

Error::Error(const std::string& message) : std::runtime_error(message), stack_(current_stack(2)) {}

namespace {

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; show the demangled function where there is one.
std::string pretty_frame(const char* raw) {
    std::string s(raw);
    auto open = s.find('(');
    auto plus = s.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
        return s;
    }
    std::string binary = s.substr(0, open);
    auto slash = binary.rfind('/');
    if (slash != std::string::npos) {
        binary = binary.substr(slash + 1);
    }
    return binary + ": " + demangle(s.substr(open + 1, plus - open - 1).c_str());
}

} // namespace

std::vector<std::string> current_stack(int skip) {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::vector<std::string> out;
    char** symbols = ::backtrace_symbols(frames, n);
    if (symbols == nullptr) {
        return out;
    }
    for (int i = skip + 1; i < n; ++i) {
        out.push_back(pretty_frame(symbols[i]));
    }
    std::free(symbols);
    return out;
}

std::string exception_type_name(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) {
        return own->type_name();
    }
    return demangle(typeid(e).name());
}

std::vector<std::string> exception_stack(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) {
        return own->stack();
    }
    return {};
}

} // namespace tessivo
