// The GIO, GObject and GLib functions that the keyring code calls (D-Bus on the session
// bus), reached through dlopen("libgio-2.0.so.0") on first use, so that commands that
// never touch the keyring neither load nor link them. Only the headers' types and
// declarations are used at build time: no symbol of these libraries is linked.
#pragma once

#include <gio/gio.h>

#include "quarnel/base/error.h"

namespace quarnel {

// The functions, by their own names.
#define QUARNEL_GIO_FUNCTIONS(X)           \
  X(g_clear_error)                         \
  X(g_free)                                \
  X(g_variant_unref)                       \
  X(g_variant_new)                         \
  X(g_variant_new_fixed_array)             \
  X(g_variant_get)                         \
  X(g_variant_get_child)                   \
  X(g_variant_get_child_value)             \
  X(g_variant_get_variant)                 \
  X(g_variant_get_fixed_array)             \
  X(g_variant_is_of_type)                  \
  X(g_variant_n_children)                  \
  X(g_variant_builder_init)                \
  X(g_variant_builder_add)                 \
  X(g_variant_builder_end)                 \
  X(g_main_context_new)                    \
  X(g_main_context_unref)                  \
  X(g_main_context_iteration)              \
  X(g_main_context_push_thread_default)    \
  X(g_main_context_pop_thread_default)     \
  X(g_object_unref)                        \
  X(g_io_error_quark)                      \
  X(g_dbus_error_quark)                    \
  X(g_dbus_error_strip_remote_error)       \
  X(g_dbus_error_get_remote_error)         \
  X(g_bus_get_sync)                        \
  X(g_dbus_connection_call_sync)           \
  X(g_dbus_connection_set_exit_on_close)   \
  X(g_dbus_connection_signal_subscribe)    \
  X(g_dbus_connection_signal_unsubscribe)

struct GioLibrary {
#define QUARNEL_GIO_FIELD(name) decltype(&::name) name = nullptr;
  QUARNEL_GIO_FUNCTIONS(QUARNEL_GIO_FIELD)
#undef QUARNEL_GIO_FIELD
};

// The soname loaded.
inline constexpr char kGioLibraryName[] = "libgio-2.0.so.0";

// The functions, loaded once per process (thread-safe) and kept loaded. Errors:
// "cannot load libgio-2.0.so.0: <loader message>" when the library or one of the
// functions is missing; the next call tries again.
[[nodiscard]] Result<const GioLibrary*> gioLibrary();

// A GVariant type from its type string (what G_VARIANT_TYPE gives without checks).
[[nodiscard]] inline const GVariantType* variantType(const char* typeString) {
  return reinterpret_cast<const GVariantType*>(typeString);
}

}  // namespace quarnel
