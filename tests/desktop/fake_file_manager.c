/* A stand-in for the desktop's file manager: owns
 * org.freedesktop.FileManager1 on the session bus, writes each ShowItems
 * call (the URIs, one a line, then the startup id) to the file named by its
 * first argument and answers. Prints "ready" once the name is owned. */
#include <gio/gio.h>
#include <stdio.h>

/* Serves one D-Bus object built from this XML. When the session bus connection arrives, on_bus
   parses the XML and registers the object with vtable, so on_call handles each incoming call.
   on_name prints readiness only after the name is owned. on_lost stops the main loop, and main
   then exits with status 1. record_path is set from argv before the name is requested, so every
   ShowItems call appends to that one file. */
static const gchar introspection[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

static const char* record_path;

static void on_call(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer d) {
  (void)c, (void)sender, (void)path, (void)iface, (void)d;
  if (g_strcmp0(method, "ShowItems") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
    return;
  }
  const gchar** uris = NULL;
  const gchar* startup = NULL;
  /* ^a&s yields a NULL-terminated array of pointers into params, and &s also points into params,
     so only the array itself is freed below. */
  g_variant_get(params, "(^a&s&s)", &uris, &startup);
  /* Append mode lets successive calls accumulate; if the file cannot be opened, the call is still
     answered with success. */
  FILE* f = fopen(record_path, "a");
  if (f) {
    for (const gchar** u = uris; *u; ++u) fprintf(f, "%s\n", *u);
    fprintf(f, "startup=%s\n", startup);
    fclose(f);
  }
  g_free(uris);
  /* A NULL value replies with an empty tuple, since ShowItems has no out arguments. */
  g_dbus_method_invocation_return_value(inv, NULL);
}

static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};

static void on_name(GDBusConnection* c, const gchar* name, gpointer d) {
  (void)c, (void)name, (void)d;
  printf("ready\n");
  fflush(stdout);
}

static void on_lost(GDBusConnection* c, const gchar* name, gpointer loop) {
  (void)c, (void)name;
  g_main_loop_quit(loop);
}

static void on_bus(GDBusConnection* c, const gchar* name, gpointer d) {
  (void)name, (void)d;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, NULL);
  g_dbus_connection_register_object(c, "/org/freedesktop/FileManager1", info->interfaces[0],
                                    &vtable, NULL, NULL, NULL);
  g_dbus_node_info_unref(info);
}

int main(int argc, char** argv) {
  /* Exactly one argument, the record file path, is required; anything else exits with status 2. */
  if (argc != 2) return 2;
  record_path = argv[1];
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, loop, NULL);
  g_main_loop_run(loop);
  /* The loop only ends through on_lost, so reaching here means the name was lost or never owned. */
  return 1;
}
