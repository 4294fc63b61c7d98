// libFuzzer target: any answer of the update server gives an offer, nothing,
// or a clean error.
#include "core/errors.h"
#include "core/logging.h"
#include "core/net/json_request.h"
#include "core/net/updater.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessivo::logging::setup(false);
    tessivo::logging::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo;
    try {
        (void)updater::detail::read_manifest(
            json_request::parse(std::string_view(reinterpret_cast<const char*>(data), size)), "0.3.2");
    } catch (const Error&) {
    }
    return 0;
}
