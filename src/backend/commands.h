// The commands of the service client (configuration and service
// information), and the pattern every service command follows.
#pragma once

#include <functional>
#include <optional>

#include "backend/client.h"
#include "commands/table.h"
#include "state/app_state.h"

namespace qv::backend {

// The application state a command works on, once it is registered.
Result<std::shared_ptr<state::AppState>> app_state(commands::Context& ctx);

// The service command pattern: the "{requested}" debug line (when given),
// the mock answer when the mock-service switch is on (when given), else the
// operation on a copy of the client; a service error answers its JSON text.
commands::Answer run_service_command(
    commands::Context& ctx, const char* requested, const std::function<ordered_json()>& mock,
    const std::function<BackendResult<ordered_json>(const BackendClient&)>& operation);

// A service result as a command answer.
commands::Answer to_answer(BackendResult<ordered_json> result);

void register_backend_commands(commands::CommandTable& table);

}  // namespace qv::backend
