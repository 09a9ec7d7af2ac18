#include "shell/gtk/engine.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

#include "core/process.h"
#include "platform/file_manager.h"

namespace qv::shell {

namespace {

// WebKit's allocator (libpas) returns freed pages from a thread that wakes
// every 100 ms for 10 s after any allocation; the pages' 2.5 s capability
// poll keeps it from ever sleeping, which makes it most of this process's
// wake-ups while idle. Two seconds between passes is ample for a process
// that mostly waits. The period is an exported variable of the library:
// changed only when it is there, is a double and holds a sane value.
void slow_allocator_scavenger() {
  constexpr double kPeriodMs = 2000;
  void* found = dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds");
  if (found == nullptr) return;
  Dl_info info;
  void* entry = nullptr;
  if (dladdr1(found, &info, &entry, RTLD_DL_SYMENT) == 0) return;
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  if (symbol == nullptr || symbol->st_size != sizeof(double) ||
      ELF64_ST_TYPE(symbol->st_info) != STT_OBJECT) {
    return;
  }
  auto* period = static_cast<double*>(found);
  if (*period > 0 && *period < kPeriodMs) *period = kPeriodMs;
}

}  // namespace

void tune_engine() {
  // XWayland as well: the platform layer speaks X11.
  set_engine_env("GDK_BACKEND", "x11", false);
  // Without a session bus, GLib and libdbus (the key store, the
  // accessibility bridge) would start one for the display with
  // dbus-launch; an address they cannot use makes them go without.
  if (!platform::session_bus_address()) {
    set_engine_env("DBUS_SESSION_BUS_ADDRESS", platform::kNoSessionBus, true);
  }
  // The web process inherits these; a value the user set stays. Its two
  // small pages, rasterised on the processor and drawn without the DMA-BUF
  // renderer, need no GL compositor: that saves it about 200 MB without a
  // GPU, where GL is itself software, and they change too rarely for the
  // speed to show.
  set_engine_env("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", true);
  set_engine_env("WEBKIT_DISABLE_DMABUF_RENDERER", "1", true);
  // Without that renderer the render device goes unused, but WebKit still
  // looks it up through EGL in this process before it starts the web
  // process: naming one spares this process the whole GL stack (about
  // 20 MB) and the launch its set-up. Left alone when the user turned the
  // renderer back on: WebKit then picks the device itself.
  const char* dmabuf_off = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (dmabuf_off != nullptr && std::strcmp(dmabuf_off, "0") != 0) {
    set_engine_env("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", true);
  }
  // Both processes' script heaps are small: one marking thread collects
  // them without waking seven helpers at every collection.
  set_engine_env("JSC_numberOfGCMarkers", "1", true);
  // The pages' scripts are small and mostly wait on the user: the baseline
  // compiler runs them fast enough, and the optimising tiers' code and
  // compile work cost the web process about 8 MB for nothing a user sees.
  set_engine_env("JSC_useDFGJIT", "0", true);
  slow_allocator_scavenger();
}

WebKitWebContext* new_web_context(const std::string& data_dir) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory",
      (data_dir + "/cache").c_str(), nullptr);
  // The web process measures its own footprint by reading all its memory
  // maps, which costs about 20 ms; every two minutes instead of WebKit's 30 s
  // is soon enough for two small pages that barely grow.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, 120);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  return context;
}

WebKitWebView* new_web_view(WebKitWebContext* context, WebKitWebView* related,
                            WebKitUserContentManager* content) {
  WebKitWebView* web =
      related != nullptr
          ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                         "user-content-manager", content, nullptr))
          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(web);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  return web;
}

GtkWidget* new_view_window(const state::WindowConfig& config, WebKitWebView* web) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), config.skip_taskbar);
  if (config.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(web), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  }
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(web, &clear);
  }
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  // The badge has no shadow: undecorated X11 windows get none from the
  // window manager, and GTK draws none without client-side decorations.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web));
  return window;
}

}  // namespace qv::shell
