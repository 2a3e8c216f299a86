// libsecret and the GIO, GObject and GLib functions that the keyring code calls,
// reached through dlopen("libsecret-1.so.0") on first use, so that commands that
// never touch the keyring neither load nor link them. Only the headers' types and
// declarations are used at build time: no symbol of these libraries is linked.
#pragma once

#define SECRET_API_SUBJECT_TO_CHANGE 1  // the object-path calls of secret-paths.h
#include <libsecret/secret.h>

#include "quarnel/base/error.h"
#include "quarnel/base/shared_library.h"

namespace quarnel {

// The functions, by their own names.
#define QUARNEL_SECRET_FUNCTIONS(X)        \
  X(g_clear_error)                         \
  X(g_strfreev)                            \
  X(g_variant_unref)                       \
  X(g_variant_new)                         \
  X(g_variant_new_string)                  \
  X(g_variant_get_child)                   \
  X(g_variant_get_child_value)             \
  X(g_variant_get_variant)                 \
  X(g_variant_is_of_type)                  \
  X(g_variant_n_children)                  \
  X(g_variant_builder_init)                \
  X(g_variant_builder_add)                 \
  X(g_variant_builder_end)                 \
  X(g_dbus_error_quark)                    \
  X(g_dbus_error_strip_remote_error)       \
  X(g_dbus_proxy_get_connection)           \
  X(g_dbus_proxy_get_name)                 \
  X(g_dbus_proxy_get_object_path)          \
  X(g_dbus_proxy_get_cached_property)      \
  X(g_dbus_connection_call_sync)           \
  X(g_dbus_connection_is_closed)           \
  X(g_dbus_connection_set_exit_on_close)   \
  X(g_dbus_error_get_remote_error)         \
  X(g_io_error_quark)                      \
  X(g_free)                                \
  X(secret_service_get_type)               \
  X(secret_service_open_sync)              \
  X(secret_service_unlock_dbus_paths_sync) \
  X(secret_service_prompt_at_dbus_path_sync) \
  X(secret_service_ensure_session_sync)    \
  X(secret_service_get_session_dbus_path)  \
  X(secret_service_encode_dbus_secret)     \
  X(secret_service_decode_dbus_secret)     \
  X(secret_value_new)                      \
  X(secret_value_get)                      \
  X(secret_value_unref)

QUARNEL_FUNCTION_TABLE(SecretLibrary, QUARNEL_SECRET_FUNCTIONS);

// The soname loaded.
inline constexpr char kSecretLibraryName[] = "libsecret-1.so.0";

// The functions, loaded once per process (thread-safe) and kept loaded. Errors:
// "cannot load libsecret-1.so.0: <loader message>" when the library or one of the
// functions is missing; the next call tries again.
[[nodiscard]] Result<const SecretLibrary*> secretLibrary();

// A GVariant type from its type string (what G_VARIANT_TYPE gives without checks).
[[nodiscard]] inline const GVariantType* variantType(const char* typeString) {
  return reinterpret_cast<const GVariantType*>(typeString);
}

}  // namespace quarnel
