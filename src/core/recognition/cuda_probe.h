#pragma once

#include <string>

namespace tessivo::recognition {

// Number of CUDA devices the NVIDIA driver reports, asked at run time through
// the driver library (libcuda.so.1 / nvcuda.dll), so builds need no CUDA.
// A machine without the driver library, or whose driver finds no device,
// has 0. Throws tessivo::Error when the driver is present but the question
// fails (the message carries the driver's error code).
int cuda_device_count();

// The same, loading the driver from `library` (a file name or a full path).
int cuda_device_count(const std::string& library);

} // namespace tessivo::recognition
