#pragma once

namespace tessivo {

inline constexpr const char* APP_VERSION = "0.3.2";

// Replaced by the build pipeline (TESSIVO_APP_BUILD) for distributed builds.
inline constexpr const char* APP_BUILD = TESSIVO_APP_BUILD;

} // namespace tessivo
