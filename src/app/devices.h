// The two triggers joined: the modifier listener gets the action callback
// the SpeechMike part holds, so a button press and a double tap share one
// debounce table; both listeners stop at exit.
#pragma once

#include "state/app.h"

namespace qv::app {

// Hands the application to the modifier listener and starts it.
void start_modifier_listener_for(state::App& app);
// The shared action callback and the stored map for the double tap.
void install_double_tap(state::App& app);
// Stops and joins both listener threads.
void stop_device_listeners(state::App& app);

}  // namespace qv::app
