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
#include "x-window.h"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static void alt_v(Display *d) {
  KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), v = XKeysymToKeycode(d, XK_v);
  XTestFakeKeyEvent(d, alt, True, 0);
  XTestFakeKeyEvent(d, v, True, 0);
  XTestFakeKeyEvent(d, v, False, 0);
  XTestFakeKeyEvent(d, alt, False, 0);
  XFlush(d);
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  Display *d = XOpenDisplay(NULL);
  if (!d) return 1;
  int damage_event, damage_error, ignored;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error) || !XTestQueryExtension(d, &ignored, &ignored, &ignored, &ignored))
    return 1;
  Window w = find(d, DefaultRootWindow(d), argv[1], 3, 0);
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
