// What the service says about itself and about the key in use: version,
// health, profiles and client information.
#pragma once

#include <string>

#include "backend/client.h"

namespace qv::backend {

inline constexpr std::uint64_t kVersionForUrlTimeoutSecs = 10;

// GET /version (body read as text first; no failure line).
BackendResult<ordered_json> get_backend_version(const BackendClient& client);
// GET /version on `base_url` (normalised) with a private client, no header
// at all and a 10 s limit.
BackendResult<ordered_json> get_backend_version_for_url(const std::string& base_url);
// GET /health, read as the version is.
BackendResult<ordered_json> backend_health_check(const BackendClient& client);
// GET /profiles: a JSON array, or a request error for anything else.
BackendResult<ordered_json> list_profiles(const BackendClient& client);
// GET /me.
BackendResult<ordered_json> get_client_info(const BackendClient& client);

// The answers of the mock service.
ordered_json mock_backend_version();
ordered_json mock_health_check();
ordered_json mock_profiles();
ordered_json mock_client_info();

}  // namespace qv::backend
