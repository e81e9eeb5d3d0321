#pragma once

// The compiled build settings, defined in the source file that the build generates from its cache variables
// BREVON_SERVER_VERSION, BREVON_APPCAST_URL and BREVON_UPDATE_PUBLIC_KEY (empty: not set by the build).

namespace brevon::updates::internal {

extern const char* const kCompiledServerVersion;
extern const char* const kCompiledAppcastURL;
extern const char* const kCompiledUpdatePublicKeyHex;

}  // namespace brevon::updates::internal
