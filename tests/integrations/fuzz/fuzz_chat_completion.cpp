// libFuzzer target: any chat-completions answer gives its text or a clean error.
#include "core/errors.h"
#include "core/net/cleaner.h"
#include "core/net/json_request.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo;
    try {
        (void)cleaner::detail::completion_text(
            json_request::parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const Error&) {
    }
    return 0;
}
