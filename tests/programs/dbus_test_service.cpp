// A D-Bus service for the tests: owns "org.pallwick.TestService" on the
// session bus named by DBUS_SESSION_BUS_ADDRESS and offers, on
// /org/pallwick/Test, Echo(s) -> s and Fail(), which always answers with an
// error. Prints "ready" once the name is owned.
#include <gio/gio.h>

#include <cstdio>

namespace {

// Describes the interface in XML, from which main registers an object whose calls all go to
// on_call. The object is registered before the name is requested, so whoever has read "ready" can
// call it at once. After that the main loop serves calls until the name is lost or the process is
// ended.
const char* kIntrospection = R"(<node>
  <interface name="org.pallwick.Test">
    <method name="Echo"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="Fail"/>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Echo") == 0) {
        const gchar* text = nullptr;
        // "&s" lends a pointer into params instead of copying, so text must not be used after
        // params is gone. The reply below takes its own copy.
        g_variant_get(params, "(&s)", &text);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text));
    } else {
        // Fail is the only other method in the interface. dbus_test.cpp searches dbus-send's
        // standard error for this text.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.pallwick.Test.Error.Failed",
                                                   "absichtlich fehlgeschlagen");
    }
}

const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no bus: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_register_object(bus, "/org/pallwick/Test", info->interfaces[0], &kVtable, nullptr, nullptr,
                                      &error);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        bus, "org.pallwick.TestService", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            // In the tests standard output is a pipe and therefore fully buffered. Without the
            // flush "ready" would stay in the buffer and the reader would wait for it forever.
            std::printf("ready\n");
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
        nullptr);
    g_main_loop_run(loop);
    return 0;
}
