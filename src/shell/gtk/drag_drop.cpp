#include "shell/gtk/gtk_shell_internal.h"

namespace qv::shell {

namespace {

constexpr const char* kFileDropEvent = "quillovox://file-drop";

}  // namespace

void GtkShell::accept_drops(View& v) {
  g_signal_connect(v.web, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), &v);
  g_signal_connect(v.web, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), &v);
}

void GtkShell::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                            guint, guint, gpointer user) {
  auto* v = static_cast<View*>(user);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u != nullptr; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  v->drag = context;
  v->drag_paths = std::move(paths);
  if (v->dropping) v->shell->deliver_drop(*v);
}

gboolean GtkShell::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                                gpointer user) {
  // The view handles the drop itself (the page gets its drop event); the
  // paths, which the page cannot see, come from the URI list read here.
  auto* v = static_cast<View*>(user);
  v->dropping = true;
  if (v->drag == context && !v->drag_paths.empty()) v->shell->deliver_drop(*v);
  return FALSE;
}

void GtkShell::deliver_drop(View& v) {
  v.dropping = false;
  v.drag = nullptr;
  json paths = v.drag_paths;
  v.drag_paths.clear();
  emit_to(v.label, kFileDropEvent, paths);
}

}  // namespace qv::shell
