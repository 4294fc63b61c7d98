// libFuzzer target: any history.json loads (or gives an empty list and is kept
// as .bak), and what was loaded is saved and loaded back unchanged.
#include "core/file_io.h"
#include "core/history_store.h"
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
    const auto path = history_path();
    write_file_atomically(path, std::string(reinterpret_cast<const char*>(data), size));
    HistoryStore store(path, [] { return std::int64_t{50}; });
    store.load();
    const auto loaded = store.entries();
    store.add("a new transcript");
    store.flush();
    HistoryStore again(path);
    again.load();
    const auto reread = again.entries();
    if (reread.size() != loaded.size() + 1 || reread.front().text != "a new transcript") {
        std::abort(); // what was loaded must survive the next save
    }
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (reread[i + 1].text != loaded[i].text || reread[i + 1].word_count != loaded[i].word_count) {
            std::abort();
        }
    }
    return 0;
}
