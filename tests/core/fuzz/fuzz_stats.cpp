// libFuzzer target: any stats.json loads as counters (or defaults) and saves again.
#include "core/file_io.h"
#include "core/stats.h"
#include "core/user_paths.h"
#include "support/fuzz/fuzz_home.h"

#include <cstddef>
#include <cstdint>
#include <string>

// libFuzzer calls this once, before the first input, so each path below is taken after the switch
// to the private home.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tessivo::test::fuzz_in_private_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo;
    const auto path = stats::stats_path();
    ensure_dir(path.parent_path());
    write_file_atomically(path, std::string(reinterpret_cast<const char*>(data), size));
    Stats s = stats::load();
    // Counting onto whatever was loaded also runs the arithmetic on values that came from the
    // input.
    stats::record_transcription(s, 3, 1.5);
    stats::save(s);
    return 0;
}
