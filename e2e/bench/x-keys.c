/*
 * A key press to the repaint that shows what it did, timed from outside through the X server:
 *   x-keys TITLE TOP RIGHT KEY...
 * finds the top-level window titled TITLE (at least 200 x 200: not a tooltip) and, for each KEY
 * (an X keysym name: "k", "space", "Escape"; with a leading "-" it is sent untimed), sends its
 * press and release through XTEST and follows the window's damage. After each damage that reaches
 * the rows (window pixels below TOP, left of the last RIGHT columns: below the search field and its
 * blinking caret, beside the scroll bar, whose thumb may still change as matches are counted) it
 * reads that part of the window back. Once no such damage came for a while, the part as it then
 * stands is what the key did; the figure is the time from the press to the first damage after
 * which the part already showed that. One line per timed key: "KEY SHOWN_MS FIRST_MS", FIRST_MS being the first
 * damage anywhere in the window (the field's own repaint), SHOWN_MS -1 when the rows never changed.
 */
#include "x-window.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/XTest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

/* The rows count as settled once they got no damage for this long; before their first damage, a
 * program that waits before it filters (CopyQ does) gets this much longer. */
#define SETTLE_MS 400
#define FIRST_WAIT_MS 2000
/* A key whose rows still change after this long is given up on. */
#define LIMIT_MS 10000

static XImage *image;
static XShmSegmentInfo segment;
static int top, right;

/* A hash of the window's pixels below `top`. */
static uint64_t rows_hash(Display *d, Window w) {
  if (!XShmGetImage(d, w, image, 0, top, AllPlanes)) return 0;
  uint64_t h = 1469598103934665603ull;
  const unsigned char *p = (const unsigned char *)image->data;
  size_t n = (size_t)image->bytes_per_line * image->height;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v;
    memcpy(&v, p + i, 8);
    h = (h ^ v) * 1099511628211ull;
  }
  return h;
}

int main(int argc, char **argv) {
  if (argc < 5) return 2;
  Display *d = XOpenDisplay(NULL);
  if (!d) return 1;
  int damage_event, damage_error, fixes_event, fixes_error, ignored;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error) || !XFixesQueryExtension(d, &fixes_event, &fixes_error) ||
      !XTestQueryExtension(d, &ignored, &ignored, &ignored, &ignored) || !XShmQueryExtension(d))
    return 1;
  Window w = find(d, DefaultRootWindow(d), argv[1], 3, 1);
  if (!w) {
    fprintf(stderr, "x-keys: no window titled %s\n", argv[1]);
    return 1;
  }
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  top = atoi(argv[2]);
  right = atoi(argv[3]);
  if (top < 0 || top >= a.height || right < 0 || right >= a.width) {
    fprintf(stderr, "x-keys: %d, %d is outside the window's %d x %d\n", top, right, a.width, a.height);
    return 1;
  }
  int verbose = getenv("X_KEYS_VERBOSE") != NULL;
  image = XShmCreateImage(d, a.visual, a.depth, ZPixmap, NULL, &segment, a.width - right, a.height - top);
  segment.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * image->height, IPC_CREAT | 0600);
  segment.shmaddr = image->data = shmat(segment.shmid, NULL, 0);
  segment.readOnly = False;
  XShmAttach(d, &segment);
  XSync(d, False);
  shmctl(segment.shmid, IPC_RMID, NULL);

  Damage damage = XDamageCreate(d, w, XDamageReportNonEmpty);
  XserverRegion parts = XFixesCreateRegion(d, NULL, 0);
  enum { MAX_DAMAGES = 4096 };
  static double at[MAX_DAMAGES];
  static uint64_t hashes[MAX_DAMAGES];

  for (int k = 4; k < argc; k++) {
    const char *name = argv[k];
    int timed = name[0] != '-' || name[1] == '\0';
    if (!timed) name++;
    KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
    if (code == 0) {
      fprintf(stderr, "x-keys: no key %s\n", name);
      return 1;
    }
    XSync(d, False);
    XEvent ev;
    while (XPending(d)) XNextEvent(d, &ev);
    XDamageSubtract(d, damage, None, None);
    uint64_t before = rows_hash(d, w);
    int count = 0;
    double sent = now_ms(), first = -1, last_rows = sent;
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    XFlush(d);
    for (;;) {
      double settle = count == 0 ? FIRST_WAIT_MS : SETTLE_MS;
      double left = settle - (now_ms() - last_rows);
      if (left <= 0 || now_ms() - sent >= LIMIT_MS) break;
      if (!next_event(d, &ev, left)) break;
      if (ev.type != damage_event + XDamageNotify) continue;
      double when = now_ms() - sent;
      if (first < 0) first = when;
      XDamageSubtract(d, damage, None, parts);
      int n = 0;
      XRectangle *rects = XFixesFetchRegion(d, parts, &n);
      int rows = 0;
      for (int i = 0; i < n; i++) rows |= rects[i].y + rects[i].height > top && rects[i].x < a.width - right;
      if (verbose)
        for (int i = 0; i < n; i++)
          fprintf(stderr, "  %s damage at %.1f: %dx%d+%d+%d\n", name, when, rects[i].width, rects[i].height, rects[i].x,
                  rects[i].y);
      if (rects) XFree(rects);
      if (!rows || count == MAX_DAMAGES) continue;
      last_rows = now_ms();
      at[count] = when;
      hashes[count++] = rows_hash(d, w);
    }
    uint64_t outcome = rows_hash(d, w);
    double shown = -1;
    if (outcome != before)
      for (int i = 0; i < count && shown < 0; i++)
        if (hashes[i] == outcome) shown = at[i];
    if (timed) {
      printf("%s %.1f %.1f\n", name, shown, first);
      fflush(stdout);
    }
  }
  XShmDetach(d, &segment);
  XDamageDestroy(d, damage);
  XCloseDisplay(d);
  return 0;
}
