// libFuzzer target: any dictionary.json loads (or gives an empty mapping),
// and what was loaded is saved and loaded back unchanged.
#include "core/dictionary.h"
#include "core/file_io.h"
#include "core/user_paths.h"
#include "support/fuzz/fuzz_home.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessivo::test::fuzz_in_private_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo;
    const auto path = dictionary::dictionary_path();
    ensure_dir(path.parent_path());
    write_file_atomically(path, std::string(reinterpret_cast<const char*>(data), size));
    const Dictionary loaded = dictionary::load();
    dictionary::save(loaded);
    if (!(dictionary::load() == loaded)) {
        std::abort(); // a saved dictionary must read back as it was
    }
    return 0;
}
