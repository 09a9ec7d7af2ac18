#include <filesystem>
#include <fstream>

#include "shell/gtk/assets.h"
#include "shell/gtk/gtk_shell_internal.h"

namespace qv::shell {

namespace {

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* shell = static_cast<TraySpec*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
  if (id != nullptr && shell->on_menu) shell->on_menu(id);
}

}  // namespace

Result<void> GtkShell::create_tray(const TraySpec& spec) {
  if (indicator_ != nullptr) return Err("the status-bar icon exists already");
  tray_ = spec;
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray_.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), "qv-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), &tray_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  // The icon: the page icon of the interface, as the bitmap the build made
  // of it, written where the indicator host can read it.
  std::string icon_dir = runtime_dir_ + "/" + context_->identifier + "-icons";
  std::string icon_name = "quillovox";
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  if (auto icon = serve_asset(*context_, "/quillovox.png"); icon && !ec) {
    std::ofstream(icon_dir + "/" + icon_name + ".png", std::ios::binary | std::ios::trunc)
        << icon->bytes;
  }
  indicator_ =
      app_indicator_new_with_path(context_->identifier.c_str(), icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (indicator_ == nullptr) return Err("AppIndicator could not be created");
  // AppIndicator has no tooltip: the title is what panels show on hover.
  app_indicator_set_title(indicator_, tray_.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return Ok();
}

}  // namespace qv::shell
