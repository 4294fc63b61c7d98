/*
 * Captures the running thread's call stack as readable lines and gives exceptions a printable type
 * name and trace. An Error stores its stack when constructed; exception_type_name and
 * exception_stack find it later by dynamic_cast, while other exceptions give a demangled type and
 * an empty trace. current_stack has one body for Windows, which looks up each address, and one for
 * other systems, which parses the text of backtrace_symbols.
 */
#include "core/errors.h"

#if defined(_WIN32)
#include <windows.h>

#include <dbghelp.h>

#include <mutex>
#else
#include <execinfo.h>
#endif
#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tessivo {

// current_stack drops its own frame and, with 2, the next two: this constructor's and its
// caller's, where they were not inlined.
Error::Error(const std::string& message) : std::runtime_error(message), _stack(current_stack(2)) {}

namespace {

std::string demangle(const char* name) {
#if defined(__GNUC__)
    int status = 0;
    // The demangler allocates its result with malloc, so it is released with free. A name it
    // cannot decode, such as a plain C function's, is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
#else
    return name; // MSVC's type names are readable as they are
#endif
}

#if !defined(_WIN32)

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; show the demangled function where there is one.
std::string pretty_frame(const char* raw) {
    std::string s(raw);
    auto open = s.find('(');
    // Searched from the parenthesis on, since the path before it may itself contain a plus, as in
    // "/opt/g++/app(".
    auto plus = s.find('+', open == std::string::npos ? 0 : open);
    // "app(+0x1f)" has an offset but no name, so the raw line is kept with its address.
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

#endif

} // namespace

#if defined(_WIN32)
// "module: function" where the debug help library knows the function, else "module+0xoffset".
std::vector<std::string> current_stack(int skip) {
    void* frames[62];
    const USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip + 1), 62, frames, nullptr);
    static std::mutex dbghelp_mutex; // the debug help library is single-threaded
    std::lock_guard lock(dbghelp_mutex);
    // Runs once, under the lock taken above. If it fails, every frame falls back to module and
    // offset.
    static const bool symbols = SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
    std::vector<std::string> out;
    for (USHORT i = 0; i < n; ++i) {
        const auto address = reinterpret_cast<DWORD64>(frames[i]);
        std::string module = "?";
        HMODULE handle = nullptr;
        if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCSTR>(frames[i]), &handle)) {
            char path[MAX_PATH] = {};
            const DWORD len = GetModuleFileNameA(handle, path, MAX_PATH);
            module.assign(path, len);
            const auto slash = module.find_last_of("\\/");
            if (slash != std::string::npos) {
                module = module.substr(slash + 1);
            }
        }
        // SYMBOL_INFO ends in a name array of one character; the extra 256 bytes are the room the
        // name is written into.
        alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256] = {};
        auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
        info->SizeOfStruct = sizeof(SYMBOL_INFO);
        info->MaxNameLen = 255;
        DWORD64 displacement = 0;
        if (symbols && SymFromAddr(GetCurrentProcess(), address, &displacement, info)) {
            out.push_back(module + ": " + demangle(info->Name));
        } else {
            // When no module was found the handle is null, so the line shows "?" and the full
            // address.
            const auto base = reinterpret_cast<DWORD64>(handle);
            char offset[32];
            std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(address - base));
            out.push_back(module + offset);
        }
    }
    return out;
}
#else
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
    // The strings share one allocation with the array, so this single free releases them all.
    std::free(symbols);
    return out;
}
#endif

std::string exception_type_name(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) {
        return own->type_name();
    }
    // typeid looks through the reference to the object's real type, not std::exception.
    return demangle(typeid(e).name());
}

std::vector<std::string> exception_stack(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) {
        return own->stack();
    }
    return {};
}

} // namespace tessivo
