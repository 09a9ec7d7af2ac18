/*
 * Creates the SpeechMike part of the application state and later connects it. new_speechmike_part
 * fills the part and builds the manager around the device opened at start-up. start_speechmike
 * then loads the stored profile into the manager's actions, installs the action and connection
 * callbacks and starts the listener thread. start_speechmike dereferences part.manager, so it
 * needs a part made by new_speechmike_part.
 */
#include "speechmike/setup_hooks.h"

#include "settings/profile_maps.h"
#include "settings/readers.h"
#include "speechmike/callbacks.h"

namespace qv::speechmike {

std::shared_ptr<SpeechMikePart> new_speechmike_part(std::uint16_t vendor_id,
                                                    std::uint16_t product_id,
                                                    std::shared_ptr<SpeechMikeDevice> device,
                                                    std::shared_ptr<MockSpeechMike> mock) {
  auto part = std::make_shared<SpeechMikePart>();
  part->button_map = speechmike_button_map();
  part->vendor_id = vendor_id;
  part->product_id = product_id;
  part->mock = std::move(mock);
  // The button map is taken by value, so the manager gets its own copy and the part keeps another.
  part->manager = std::make_shared<SpeechMikeManager>(part->button_map, std::move(device));
  return part;
}

void start_speechmike(state::App& app, SpeechMikePart& part, bool mock_hardware) {
  auto store = app.store();
  // When the store cannot be opened, the profile reader gets a null store instead of failing here.
  configure_speechmike_actions(
      *part.manager, settings::profile_map_to_actions(
                         settings::read_speechmike_profile_map(store ? store->get() : nullptr)));
  TriggerActionCallback callback(app);
  // The part and the manager each receive a copy of the same callback object.
  part.trigger_callback = callback;
  part.manager->set_action_callback(callback);
  part.manager->set_connection_callback(speechmike_status_callback(app));
  ListenerConfig config;
  config.vendor_id = part.vendor_id;
  config.product_id = part.product_id;
  config.mock_hardware = mock_hardware;
  (void)part.manager->start_listener(config);  // without a thread there is no listener
}

}  // namespace qv::speechmike
