/*
 * Pairs std::unique_ptr with deleters that call the matching GLib release function, so a pointer
 * held this way is given back when its scope ends, early returns included.
 */
#pragma once
// RAII for GLib objects and memory.
#include <glib-object.h>

#include <memory>

namespace quillory {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// Takes over one reference and adds none: a borrowed pointer needs g_object_ref first, or its
// owner's reference is dropped here.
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

struct GMainContextUnref {
  void operator()(GMainContext* c) const {
    if (c) g_main_context_unref(c);
  }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

}  // namespace quillory
