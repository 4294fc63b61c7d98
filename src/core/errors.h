#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tessivo {

// Base of the project's own failures. Records the stack at the point of
// construction so a logged failure can be followed by its trace.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    const std::vector<std::string>& stack() const noexcept { return _stack; }
    // Type name as shown in logs and crash reports ("NoMicrophoneError").
    virtual const char* type_name() const noexcept { return "Error"; }

private:
    std::vector<std::string> _stack;
};

// No microphone, or no audio system at all.
class NoMicrophoneError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "NoMicrophoneError"; }
};

// The user cancelled a download.
class DownloadCancelled : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "DownloadCancelled"; }
};

// The operating system or architecture has no package for this feature.
class UnsupportedPlatform : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "UnsupportedPlatform"; }
};

// The stack frames of the running thread, innermost first, skipping `skip` frames.
std::vector<std::string> current_stack(int skip = 0);

// Type name of any exception: the project's own name, or the demangled C++ type.
std::string exception_type_name(const std::exception& e);

// The recorded stack of a failure, or an empty list when it carries none.
std::vector<std::string> exception_stack(const std::exception& e);

} // namespace tessivo
