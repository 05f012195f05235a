#pragma once
// RAII for GLib objects and memory, for the layers that link GLib themselves (the shell and the
// plugins): this header adds no library to whoever includes it.
#include <glib-object.h>

#include <memory>
#include <string>

namespace quillory {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The text of an error a GLib call filled in, freeing it; the fallback where the call gave none.
inline std::string take_error(GError* error, const char* fallback = "unknown error") {
  const GErrorPtr owned(error);
  return owned ? owned->message : fallback;
}

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GUriUnref {
  void operator()(GUri* u) const {
    if (u) g_uri_unref(u);
  }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

struct GKeyFileUnref {
  void operator()(GKeyFile* k) const {
    if (k) g_key_file_unref(k);
  }
};
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileUnref>;

// A null-terminated array of strings, each freed with the array.
struct GStrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GMainContextUnref {
  void operator()(GMainContext* c) const {
    if (c) g_main_context_unref(c);
  }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

}  // namespace quillory
