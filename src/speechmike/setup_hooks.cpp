#include "speechmike/setup_hooks.h"

#include "hotkeys/modifier_listener.h"
#include "settings/readers.h"
#include "speechmike/callbacks.h"

namespace qv::speechmike {

namespace {

ProfileMap stored_map(state::App& app, ProfileMap (*reader)(const settings::Store*)) {
  auto store = app.store();
  return reader(store ? store->get() : nullptr);
}

}  // namespace

std::shared_ptr<SpeechMikePart> new_speechmike_part(std::uint16_t vendor_id,
                                                    std::uint16_t product_id,
                                                    std::shared_ptr<SpeechMikeDevice> device,
                                                    std::shared_ptr<MockSpeechMike> mock) {
  auto part = std::make_shared<SpeechMikePart>();
  part->button_map = speechmike_button_map();
  part->vendor_id = vendor_id;
  part->product_id = product_id;
  part->mock = std::move(mock);
  part->manager = std::make_shared<SpeechMikeManager>(part->button_map, std::move(device));
  return part;
}

void start_modifier_listener_for(state::App& app) {
  hotkeys::set_modifier_listener_app(&app);
  hotkeys::start_modifier_listener();
}

void start_speechmike(state::App& app, SpeechMikePart& part, bool mock_hardware) {
  configure_speechmike_actions(*part.manager, profile_map_to_actions(stored_map(
                                                  app, settings::read_speechmike_profile_map)));
  TriggerActionCallback callback(app);
  part.trigger_callback = callback;
  part.manager->set_action_callback(callback);
  part.manager->set_connection_callback(speechmike_status_callback(app));
  ListenerConfig config;
  config.vendor_id = part.vendor_id;
  config.product_id = part.product_id;
  config.mock_hardware = mock_hardware;
  (void)part.manager->start_listener(config);  // without a thread there is no listener
}

void install_double_tap(state::App& app) {
  auto st = app.state();
  if (st && st->speechmike && st->speechmike->trigger_callback) {
    hotkeys::set_modifier_action_callback(st->speechmike->trigger_callback);
  }
  hotkeys::apply_double_tap_profile_map(
      profile_map_to_actions(stored_map(app, settings::read_double_tap_profile_map)));
}

void stop_device_listeners(state::App& app) {
  hotkeys::stop_modifier_listener();
  auto st = app.state();
  if (st && st->speechmike && st->speechmike->manager) st->speechmike->manager->stop_listener();
}

}  // namespace qv::speechmike
