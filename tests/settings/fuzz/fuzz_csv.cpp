// libFuzzer target: the CSV reader of the dictionary import takes any text,
// and what it reads is written and read back unchanged.
#include "core/errors.h"
#include "ui/settings/csv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo;
    try {
        const auto records = csv::read(std::string_view(reinterpret_cast<const char*>(data), size));
        if (csv::read(csv::write(records)) != records) {
            std::abort();
        }
    } catch (const Error&) {
    }
    return 0;
}
