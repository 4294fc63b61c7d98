#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Asks the download server for the newest published version. One blocking
// call, any thread, never throws, keeps no state.
namespace tessivo::updater {

inline constexpr const char* VERSION_PATH = "/version/korrin/tessivo";

// A newer version the user can be offered.
struct UpdateInfo {
    std::string latest_version;
    std::string release_notes;
    std::string download_url;
    bool is_critical = false;

    bool operator==(const UpdateInfo&) const = default;
};

// The download server's address followed by VERSION_PATH.
std::string version_url();

// The offer when the server names a version newer than `current_version`
// with a usable download address; nothing otherwise (also on any failure).
std::optional<UpdateInfo> check_for_update(const std::string& current_version,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                                           const std::string& url = version_url());

namespace detail {
// The offer in the server's answer (see check_for_update); throws
// tessivo::Error when the answer is not a usable manifest.
std::optional<UpdateInfo> read_manifest(const nlohmann::ordered_json& document, const std::string& current_version);
} // namespace detail

// Up to three integers of a dotted version; {0} when it does not parse or is not a string.
std::vector<long long> parse_version(const nlohmann::ordered_json& value);
std::vector<long long> parse_version(const std::string& value);
inline std::vector<long long> parse_version(const char* value) {
    return parse_version(std::string(value));
}

// An http or https address (scheme in any case) with a non-empty network location.
bool is_valid_download_url(const nlohmann::ordered_json& value);

} // namespace tessivo::updater
