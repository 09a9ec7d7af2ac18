// The SpeechMike's share of the setup hook.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "speechmike/manager.h"
#include "state/app.h"

namespace qv::speechmike {

// Builds the SpeechMike part around the device opened at start (none when it
// is absent: the listener keeps trying).
std::shared_ptr<SpeechMikePart> new_speechmike_part(std::uint16_t vendor_id,
                                                    std::uint16_t product_id,
                                                    std::shared_ptr<SpeechMikeDevice> device,
                                                    std::shared_ptr<MockSpeechMike> mock);
// The stored SpeechMike actions, the two callbacks and the listener thread.
void start_speechmike(state::App& app, SpeechMikePart& part, bool mock_hardware);

}  // namespace qv::speechmike
