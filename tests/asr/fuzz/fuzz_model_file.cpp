// libFuzzer target: the model.bin reader must reject any malformed input with AsrError and never
// read out of bounds, crash or hang.

#include <cstddef>
#include <cstdint>

#include "asr/model/model_file.h"
#include "asr/whisper_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo::asr;
    try {
        ModelFile f = ModelFile::parse({data, size}, "model.bin");
        for (const auto& [name, v] : f.variables()) {
            if (v.numel() > 4096)
                continue;
            try {
                if (v.numel() == 1)
                    (void)f.scalar_int(name);
                (void)f.to_float(name);
            } catch (const AsrError&) {
            }
        }
    } catch (const AsrError&) {
    }
    return 0;
}
