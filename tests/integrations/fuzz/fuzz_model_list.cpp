// libFuzzer target: any model-list answer gives a bounded list of ids or a clean error.
#include "core/errors.h"
#include "core/net/cleanup_providers.h"
#include "core/net/json_request.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo;
    try {
        const auto ids = cleaner::detail::model_ids(
            json_request::parse(std::string_view(reinterpret_cast<const char*>(data), size)));
        if (ids.size() > cleaner::MAX_MODELS)
            std::abort();
        for (const auto& id : ids) {
            if (id.empty() || id.size() > cleaner::MAX_MODEL_ID_CHARS)
                std::abort();
        }
    } catch (const Error&) {
    }
    return 0;
}
