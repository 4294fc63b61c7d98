// libFuzzer target: any config.json loads as settings (or defaults) and saves
// again, without a crash, a sanitizer report or unbounded time and memory.
#include "core/config.h"
#include "core/file_io.h"
#include "core/user_paths.h"
#include "support/fuzz/fuzz_home.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessivo::test::fuzz_in_private_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo;
    ensure_dir(config_path().parent_path());
    write_file_atomically(config_path(), std::string(reinterpret_cast<const char*>(data), size));
    save_config(load_config());
    return 0;
}
