#include "shell/gtk/gtk_shell.h"

#include <dlfcn.h>
#include <elf.h>
#include <glib-unix.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "core/process.h"
#include "core/uuid.h"
#include "platform/file_manager.h"
#include "qv/build_config.h"
#include "settings/store.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_shell_internal.h"

// Last: Xlib's macros (None, Status...) clash with ordinary names.
#include <gdk/gdkx.h>

namespace qv::shell {

namespace {

// Runs the posted work on the main loop.
gboolean run_posted(gpointer data) {
  (*static_cast<std::shared_ptr<PostedQueue>*>(data))->run_pending();
  return G_SOURCE_REMOVE;
}
void delete_posted(gpointer data) {
  delete static_cast<std::shared_ptr<PostedQueue>*>(data);
}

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

std::string build_identifier() {
  return build::kAppIdentifier;
}

// Xlib calls this on any connection of the process when the X server goes
// (at every logout, too) and GDK's own handler would end the process without
// a word. Nothing can run on a display that is gone, nor may this return:
// say why, save the settings, and end.
int on_display_lost(Display* display) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();  // another thread is already ending the process
  }
  log::error("app_lib", "lost the X display {}: quitting",
             display != nullptr ? DisplayString(display) : "");
  settings::flush_all_stores();
  log::shutdown();
  ::_exit(0);
}

}  // namespace

GtkShell::GtkShell(std::unique_ptr<SingleInstance> instance, std::string web_data_dir,
                   std::string runtime_dir)
    : instance_(std::move(instance)),
      web_data_dir_(std::move(web_data_dir)),
      runtime_dir_(std::move(runtime_dir)),
      token_(uuid_v4()),
      posted_(std::make_shared<PostedQueue>([](std::shared_ptr<PostedQueue> queue) {
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted,
                        new std::shared_ptr<PostedQueue>(std::move(queue)), delete_posted);
      })),
      calls_(
          [queue = posted_](std::function<void()> fn) { PostedQueue::post(queue, std::move(fn)); },
          [this](std::uint64_t id, Result<ordered_json> answer) {
            deliver(id, std::move(answer));
          }) {
  if (instance_) {
    instance_watch_ = g_unix_fd_add(instance_->fd(), G_IO_IN, &GtkShell::on_launch, this);
  }
}

GtkShell::~GtkShell() {
  // Work posted from now on would find the shell gone.
  posted_->close();
  if (instance_watch_ != 0) g_source_remove(instance_watch_);
  for (auto& [label, view] : views_) {
    calls_.view_gone(view->id, "window closed");
    g_signal_handlers_disconnect_by_data(view->window, view.get());
    g_signal_handlers_disconnect_by_data(view->web, view.get());
    g_signal_handlers_disconnect_by_data(view->content, view.get());
    gtk_widget_destroy(view->window);
  }
  views_.clear();
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (!temporary_web_data_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temporary_web_data_dir_, ec);
  }
}

void GtkShell::emit_all(const std::string& event, const json& payload) {
  std::string script = dispatch_script(event, payload);
  post([this, script] {
    for (auto& [_, view] : views_) evaluate(*view, script);
  });
}

void GtkShell::emit_to(const std::string& label, const std::string& event, const json& payload) {
  std::string script = dispatch_script(event, payload);
  post([this, label, script] {
    if (View* v = find(label)) evaluate(*v, script);
  });
}

void GtkShell::post(std::function<void()> fn) {
  PostedQueue::post(posted_, std::move(fn));
}

void GtkShell::request_exit(int code) {
  post([this, code] {
    if (!exit_code_) exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

Result<void> GtkShell::show_window(const std::string& label) {
  View* v = find(label);
  if (v == nullptr) return no_window(label);
  gtk_widget_show(v->window);
  return Ok();
}

Result<void> GtkShell::hide_window(const std::string& label) {
  View* v = find(label);
  if (v == nullptr) return no_window(label);
  gtk_widget_hide(v->window);
  return Ok();
}

Result<void> GtkShell::focus_window(const std::string& label) {
  View* v = find(label);
  if (v == nullptr) return no_window(label);
  // A timestamp from the X server lets the window manager grant the focus.
  GdkWindow* gw = gtk_widget_get_window(v->window);
  guint32 time = gw != nullptr ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(v->window), time);
  return Ok();
}

Result<void> GtkShell::set_window_position(const std::string& label, int x, int y) {
  View* v = find(label);
  if (v == nullptr) return no_window(label);
  int scale = gtk_widget_get_scale_factor(v->window);
  gtk_window_move(GTK_WINDOW(v->window), x / scale, y / scale);
  return Ok();
}

Result<void> GtkShell::start_window_drag(const std::string& label) {
  View* v = find(label);
  if (v == nullptr) return no_window(label);
  if (v->press_button == 0) return Err("no pointer press to drag from");
  gtk_window_begin_move_drag(GTK_WINDOW(v->window), static_cast<gint>(v->press_button), v->press_x,
                             v->press_y, v->press_time);
  return Ok();
}

int GtkShell::run(CallHandler handler) {
  handler_ = std::move(handler);
  if (!exit_code_) gtk_main();
  return exit_code_.value_or(0);
}

gboolean GtkShell::on_launch(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->instance_->accept_launch() && self->second_launch_) self->second_launch_();
  return G_SOURCE_CONTINUE;
}

app::ShellFactory gtk_shell_factory() {
  app::ShellFactory f;
  f.kind = app::ShellKind::Desktop;
  f.assets = embedded_files();
  f.make = [](const storage::RuntimeStoragePaths& paths) -> Result<std::unique_ptr<Host>> {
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
    std::vector<std::string> args;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    auto instance = SingleInstance::acquire(build_identifier(), args, cwd);
    if (!instance) return std::move(instance).take_error();
    if (!*instance) return std::unique_ptr<Host>();  // handed over to the running instance
    if (!gtk_init_check(nullptr, nullptr)) return Err("cannot open the display");
    XSetIOErrorHandler(on_display_lost);
    auto folder = single_instance_folder();
    std::string web_data = paths.data_dir ? *paths.data_dir + "/webview" : "";
    return std::unique_ptr<Host>(std::make_unique<GtkShell>(std::move(*instance), web_data,
                                                            folder ? *folder : g_get_tmp_dir()));
  };
  return f;
}

}  // namespace qv::shell
