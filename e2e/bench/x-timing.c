/*
 * Alt+V to a painted window, timed from outside through the X server:
 *   x-timing TITLE RUNS [BEFORE...]
 * finds the top-level window titled TITLE (at least 200 x 200: not a tooltip), and RUNS times
 * sends Alt+V through XTEST, waits for the window to be mapped and for its first damage (the first
 * drawing into it), prints "MAP_MS DAMAGE_MS" from the key press, then sends Alt+V again and waits
 * for the unmap. The window must be hidden at the start. With BEFORE, that command runs before each
 * show while the window is hidden (a copy: the history changes behind the hidden window), and the
 * show follows once the program had time to take it.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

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

static Window find(Display *d, Window w, const char *title, int depth) {
  XWindowAttributes a;
  if (titled(d, w, title) && XGetWindowAttributes(d, w, &a) && a.width >= 200 && a.height >= 200) return w;
  if (depth == 0) return 0;
  Window root, parent, *children = NULL;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; i++) found = find(d, children[i], title, depth - 1);
    if (children) XFree(children);
  }
  return found;
}

static void alt_v(Display *d) {
  KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), v = XKeysymToKeycode(d, XK_v);
  XTestFakeKeyEvent(d, alt, True, 0);
  XTestFakeKeyEvent(d, v, True, 0);
  XTestFakeKeyEvent(d, v, False, 0);
  XTestFakeKeyEvent(d, alt, False, 0);
  XFlush(d);
}

/* The next event, or 0 after timeout_ms. */
static int next_event(Display *d, XEvent *ev, int timeout_ms) {
  double until = now_ms() + timeout_ms;
  while (!XPending(d)) {
    int left = (int)(until - now_ms());
    if (left <= 0) return 0;
    struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, left);
  }
  XNextEvent(d, ev);
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  Display *d = XOpenDisplay(NULL);
  if (!d) return 1;
  int damage_event, damage_error, ignored;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error) || !XTestQueryExtension(d, &ignored, &ignored, &ignored, &ignored))
    return 1;
  Window w = find(d, DefaultRootWindow(d), argv[1], 3);
  if (!w) {
    fprintf(stderr, "x-timing: no window titled %s\n", argv[1]);
    return 1;
  }
  XSelectInput(d, w, StructureNotifyMask);
  Damage damage = XDamageCreate(d, w, XDamageReportNonEmpty);
  int runs = atoi(argv[2]);
  for (int run = 0; run < runs; run++) {
    if (argc > 3) {
      pid_t child = fork();
      if (child == 0) {
        /* Away from our output: a clipboard owner it leaves behind must not hold it open. */
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
          dup2(null, 0);
          dup2(null, 1);
          dup2(null, 2);
        }
        execvp(argv[3], argv + 3);
        _exit(127);
      }
      int status = 0;
      if (child > 0) waitpid(child, &status, 0);
      usleep(1500 * 1000);
    }
    XSync(d, False);
    XEvent ev;
    while (XPending(d)) XNextEvent(d, &ev);
    XDamageSubtract(d, damage, None, None);
    double sent = now_ms(), mapped = -1, painted = -1;
    alt_v(d);
    while (painted < 0 && next_event(d, &ev, 10000)) {
      if (ev.type == MapNotify && ev.xmap.window == w) {
        mapped = now_ms() - sent;
      } else if (ev.type == damage_event + XDamageNotify && mapped >= 0) {
        painted = now_ms() - sent;
      }
      if (ev.type == damage_event + XDamageNotify) XDamageSubtract(d, damage, None, None);
    }
    printf("%.1f %.1f\n", mapped, painted);
    fflush(stdout);
    /* The shortcut drops a press within 200 ms of the last one and a hide within 150 ms of a show. */
    usleep(400 * 1000);
    alt_v(d);
    while (next_event(d, &ev, 10000))
      if (ev.type == UnmapNotify && ev.xunmap.window == w) break;
    usleep(400 * 1000);
  }
  XDamageDestroy(d, damage);
  XCloseDisplay(d);
  return 0;
}
