// libFuzzer target: any description of a revision from the model hub gives
// the commit and the model files, or a clean error.
#include "core/recognition/model_hub.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo;
    try {
        (void)recognition::detail::read_revision(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
    }
    return 0;
}
