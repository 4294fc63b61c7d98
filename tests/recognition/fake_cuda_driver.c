/* Stand-in for the NVIDIA driver library (no GPU here): answers the two calls
   the device probe makes, as FAKE_CUDA_INIT_RESULT / FAKE_CUDA_DEVICES say. */
#include <stdlib.h>

int cuInit(unsigned int flags) { // NOLINT(readability-identifier-naming): the driver's own name
    (void)flags;
    const char* r = getenv("FAKE_CUDA_INIT_RESULT");
    return r ? atoi(r) : 0;
}

int cuDeviceGetCount(int* count) { // NOLINT(readability-identifier-naming): the driver's own name
    const char* n = getenv("FAKE_CUDA_DEVICES");
    *count = n ? atoi(n) : 0;
    return 0;
}
