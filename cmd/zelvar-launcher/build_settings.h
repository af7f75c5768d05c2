// The three build settings, fixed into the executable when it is built
// (CMake cache variables ZELVAR_VERSION, ZELVAR_PUBLIC_KEY and
// ZELVAR_DEFAULT_UPDATE_URL). Nothing else sets them.
#pragma once

namespace zelvar::settings {

// Free text for the banner; a release carries a 7-digit source revision.
extern const char kVersion[];
// The Ed25519 public key that verifies manifests, base64 with padding.
extern const char kPublicKey[];
// The distribution's base URL, ending with "/".
extern const char kDefaultUpdateURL[];

}  // namespace zelvar::settings
