/* Test peer: a window that can be dragged from, offering the files named on
   its command line as a URI list, as a file manager does. It prints
   "drag begun" when its drag starts and "drag accepted" once a drop target
   has accepted it, so a test can move on and release only then. */
#include <gtk/gtk.h>
#include <stdio.h>

static char** uris;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time,
                   gpointer user) {
  (void)w, (void)c, (void)info, (void)time, (void)user;
  gtk_selection_data_set_uris(data, uris);
}

/* The target's answers change the drag's selected action; polled, as GTK
   signals that change only for drags GDK manages itself. */
static gboolean check_accepted(gpointer user) {
  GdkDragContext* c = user;
  if (gdk_drag_context_get_selected_action(c) == 0) return G_SOURCE_CONTINUE;
  printf("drag accepted\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
}

static void on_begin(GtkWidget* w, GdkDragContext* c, gpointer user) {
  (void)w, (void)user;
  printf("drag begun\n");
  fflush(stdout);
  g_timeout_add_full(G_PRIORITY_DEFAULT, 10, check_accepted, g_object_ref(c), g_object_unref);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  uris = g_new0(char*, argc);
  for (int i = 1; i < argc; ++i) uris[i - 1] = g_filename_to_uri(argv[i], NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "qv-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target = {"text/uri-list", 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
