/*
 * What the benchmarks' X timing clients (x-timing.c, x-keys.c) share: the clock, finding the
 * program's window by its title, and waiting for the next event with a limit.
 */
#ifndef X_WINDOW_H
#define X_WINDOW_H

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <string.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

/* The window's title: _NET_WM_NAME, else WM_NAME (Qt writes the latter as UTF-8, which XFetchName refuses). */
static int titled(Display *d, Window w, const char *title) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char *value = NULL;
  int match = 0;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &value) == Success && value) {
    match = type == utf8 && strcmp((const char *)value, title) == 0;
    XFree(value);
    if (type == utf8) return match;
  }
  char *name = NULL;
  if (XFetchName(d, w, &name) && name) {
    match = strcmp(name, title) == 0;
    XFree(name);
  }
  return match;
}

/* The window titled `title` at least 200 x 200 (not a tooltip) within `depth` levels below `w`;
 * with `viewable`, only one that is mapped. */
static Window find(Display *d, Window w, const char *title, int depth, int viewable) {
  XWindowAttributes a;
  if (titled(d, w, title) && XGetWindowAttributes(d, w, &a) && (!viewable || a.map_state == IsViewable) &&
      a.width >= 200 && a.height >= 200)
    return w;
  if (depth == 0) return 0;
  Window root, parent, *children = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; i++) found = find(d, children[i], title, depth - 1, viewable);
    if (children) XFree(children);
  }
  return found;
}

/* The next event, or 0 after timeout_ms. */
static int next_event(Display *d, XEvent *ev, double timeout_ms) {
  double until = now_ms() + timeout_ms;
  while (!XPending(d)) {
    int left = (int)(until - now_ms() + 0.999);
    if (left <= 0) return 0;
    struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, left);
  }
  XNextEvent(d, ev);
  return 1;
}

#endif
