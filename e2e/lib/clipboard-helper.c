/*
 * Other programs on the clipboard, for the end-to-end tests (built by e2e/lib/clipboard-helper.ts):
 *   manager       a desktop clipboard manager: owns CLIPBOARD_MANAGER, and on SAVE_TARGETS reads the
 *                 listed targets from the clipboard's owner (one MULTIPLE request), then owns CLIPBOARD
 *                 with them. Prints "READY", then "SAVED <target> <bytes>" per target and "STORED".
 *   secret TEXT   a password manager's copy: TEXT as UTF8_STRING, marked with x-kde-passwordManagerHint.
 *                 Prints "OWNER" once it owns CLIPBOARD.
 *   clear         empties the clipboard on purpose (no owner at all) and exits once the server has
 *                 taken it: 0 when nobody owns the clipboard then, 1 otherwise.
 *   targets N TEXT  an owner whose TARGETS list has N entries (TARGETS, UTF8_STRING and filler);
 *                 it answers UTF8_STRING with TEXT. Prints "OWNER", then "TARGETS" per list sent.
 *   stall TEXT    an owner that lists UTF8_STRING and answers it with an INCR transfer that never
 *                 sends a chunk. Prints "OWNER", then "STALLED" per transfer started.
 * Runs until killed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

#define MAX_TARGETS 32

static xcb_connection_t *c;
static xcb_window_t win;

static xcb_atom_t atom(const char *name) {
  xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return a;
}

static char *atom_name(xcb_atom_t a) {
  static char buf[256];
  xcb_get_atom_name_reply_t *r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), NULL);
  buf[0] = 0;
  if (r) {
    int n = xcb_get_atom_name_name_length(r);
    if (n > 255) n = 255;
    memcpy(buf, xcb_get_atom_name_name(r), n);
    buf[n] = 0;
    free(r);
  }
  return buf;
}

static void notify(const xcb_selection_request_event_t *r, xcb_atom_t property) {
  char buf[32] = {0};
  xcb_selection_notify_event_t *n = (xcb_selection_notify_event_t *)buf;
  n->response_type = XCB_SELECTION_NOTIFY;
  n->time = r->time;
  n->requestor = r->requestor;
  n->selection = r->selection;
  n->target = r->target;
  n->property = property;
  xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, buf);
  xcb_flush(c);
}

static xcb_get_property_reply_t *get_property(xcb_window_t w, xcb_atom_t property, int remove) {
  return xcb_get_property_reply(c, xcb_get_property(c, remove, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), NULL);
}

struct served {
  xcb_atom_t target, type;
  unsigned char *data;
  int len;
};
static struct served served[MAX_TARGETS];
static int n_served;

static int own(xcb_atom_t selection) {
  xcb_set_selection_owner(c, win, selection, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t *o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), NULL);
  int ok = o && o->owner == win;
  free(o);
  return ok;
}

/* Answers a request for CLIPBOARD from what is served. */
static void serve(const xcb_selection_request_event_t *r) {
  xcb_atom_t targets = atom("TARGETS");
  xcb_atom_t property = r->property ? r->property : r->target;
  if (r->target == targets) {
    xcb_atom_t list[MAX_TARGETS + 1];
    list[0] = targets;
    for (int i = 0; i < n_served; i++) list[i + 1] = served[i].target;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32, n_served + 1, list);
    notify(r, property);
    return;
  }
  for (int i = 0; i < n_served; i++) {
    if (served[i].target != r->target) continue;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, served[i].type, 8, served[i].len, served[i].data);
    notify(r, property);
    return;
  }
  notify(r, XCB_ATOM_NONE);
}

static xcb_generic_event_t *wait_for(uint8_t kind) {
  for (;;) {
    xcb_generic_event_t *ev = xcb_wait_for_event(c);
    if (!ev) exit(1);
    if ((ev->response_type & 0x7f) == kind) return ev;
    free(ev);
  }
}

/* Saves the targets listed in the requestor's property, reading them with one MULTIPLE request. */
static int save(const xcb_selection_request_event_t *r) {
  xcb_atom_t clipboard = atom("CLIPBOARD");
  xcb_get_property_reply_t *listed = get_property(r->requestor, r->property, 0);
  if (!listed || listed->type != XCB_ATOM_ATOM) {
    free(listed);
    return 0;
  }
  int n = xcb_get_property_value_length(listed) / 4;
  xcb_atom_t *targets = (xcb_atom_t *)xcb_get_property_value(listed);
  xcb_atom_t pairs[2 * MAX_TARGETS];
  int n_pairs = 0;
  const char *skip[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};
  for (int i = 0; i < n && n_pairs < MAX_TARGETS; i++) {
    int side_effect = 0;
    for (size_t k = 0; k < sizeof skip / sizeof *skip; k++) side_effect |= targets[i] == atom(skip[k]);
    if (side_effect) continue;
    char name[32];
    snprintf(name, sizeof name, "_SAVED_%d", n_pairs);
    pairs[2 * n_pairs] = targets[i];
    pairs[2 * n_pairs + 1] = atom(name);
    n_pairs++;
  }
  free(listed);
  xcb_atom_t multiple = atom("_SAVE_MULTIPLE");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, multiple, atom("ATOM_PAIR"), 32, 2 * n_pairs, pairs);
  xcb_convert_selection(c, win, clipboard, atom("MULTIPLE"), multiple, r->time);
  xcb_flush(c);
  xcb_selection_notify_event_t *done = (xcb_selection_notify_event_t *)wait_for(XCB_SELECTION_NOTIFY);
  int ok = done->property != XCB_ATOM_NONE;
  free(done);
  if (!ok) return 0;
  xcb_get_property_reply_t *answered = get_property(win, multiple, 1);
  if (!answered) return 0;
  xcb_atom_t *back = (xcb_atom_t *)xcb_get_property_value(answered);
  int n_back = xcb_get_property_value_length(answered) / 8;
  n_served = 0;
  for (int i = 0; i < n_back; i++) {
    if (back[2 * i + 1] == XCB_ATOM_NONE) continue;
    xcb_get_property_reply_t *value = get_property(win, back[2 * i + 1], 1);
    if (!value) continue;
    struct served *s = &served[n_served++];
    s->target = back[2 * i];
    s->type = value->type;
    s->len = xcb_get_property_value_length(value);
    s->data = malloc(s->len + 1);
    memcpy(s->data, xcb_get_property_value(value), s->len);
    printf("SAVED %s %d\n", atom_name(s->target), s->len);
    free(value);
  }
  free(answered);
  fflush(stdout);
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, NULL);
  xcb_atom_t clipboard = atom("CLIPBOARD");

  if (strcmp(argv[1], "clear") == 0) {
    xcb_set_selection_owner(c, XCB_WINDOW_NONE, clipboard, XCB_CURRENT_TIME);
    /* The answer comes after the server took the clear: once this exits, nobody owns it. */
    xcb_get_selection_owner_reply_t *o = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), NULL);
    int cleared = o && o->owner == XCB_WINDOW_NONE;
    free(o);
    xcb_disconnect(c);
    return cleared ? 0 : 1;
  }
  if (strcmp(argv[1], "secret") == 0 && argc > 2) {
    served[0] = (struct served){atom("UTF8_STRING"), atom("UTF8_STRING"), (unsigned char *)argv[2], (int)strlen(argv[2])};
    served[1] = (struct served){atom("x-kde-passwordManagerHint"), XCB_ATOM_STRING, (unsigned char *)"secret", 6};
    n_served = 2;
    if (!own(clipboard)) return 1;
    printf("OWNER\n");
    fflush(stdout);
    for (;;) {
      xcb_selection_request_event_t *r = (xcb_selection_request_event_t *)wait_for(XCB_SELECTION_REQUEST);
      serve(r);
      free(r);
    }
  }
  if (strcmp(argv[1], "targets") == 0 && argc > 3) {
    long n = strtol(argv[2], NULL, 10);
    if (n < 2) return 2;
    xcb_atom_t *list = malloc(sizeof(xcb_atom_t) * (size_t)n);
    list[0] = atom("TARGETS");
    list[1] = atom("UTF8_STRING");
    xcb_atom_t filler = atom("_QUILLORY_FILLER");
    for (long i = 2; i < n; i++) list[i] = filler;
    served[0] = (struct served){atom("UTF8_STRING"), atom("UTF8_STRING"), (unsigned char *)argv[3], (int)strlen(argv[3])};
    n_served = 1;
    if (!own(clipboard)) return 1;
    printf("OWNER\n");
    fflush(stdout);
    for (;;) {
      xcb_selection_request_event_t *r = (xcb_selection_request_event_t *)wait_for(XCB_SELECTION_REQUEST);
      if (r->target == list[0]) {
        xcb_atom_t property = r->property ? r->property : r->target;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32, (uint32_t)n, list);
        notify(r, property);
        printf("TARGETS\n");
        fflush(stdout);
      } else {
        serve(r);
      }
      free(r);
    }
  }
  if (strcmp(argv[1], "stall") == 0 && argc > 2) {
    xcb_atom_t utf8 = atom("UTF8_STRING");
    xcb_atom_t incr = atom("INCR");
    served[0] = (struct served){utf8, utf8, (unsigned char *)argv[2], (int)strlen(argv[2])};
    n_served = 1;
    if (!own(clipboard)) return 1;
    printf("OWNER\n");
    fflush(stdout);
    for (;;) {
      xcb_selection_request_event_t *r = (xcb_selection_request_event_t *)wait_for(XCB_SELECTION_REQUEST);
      if (r->target == utf8 && r->property != XCB_ATOM_NONE) {
        /* Announces a transfer in chunks, and then sends none. */
        uint32_t size = 1 << 20;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, incr, 32, 1, &size);
        notify(r, r->property);
        printf("STALLED\n");
        fflush(stdout);
      } else {
        serve(r);
      }
      free(r);
    }
  }
  if (strcmp(argv[1], "manager") == 0) {
    xcb_atom_t manager = atom("CLIPBOARD_MANAGER");
    xcb_atom_t save_targets = atom("SAVE_TARGETS");
    if (!own(manager)) return 1;
    printf("READY\n");
    fflush(stdout);
    for (;;) {
      xcb_selection_request_event_t *r = (xcb_selection_request_event_t *)wait_for(XCB_SELECTION_REQUEST);
      if (r->selection == manager && r->target == save_targets && r->property != XCB_ATOM_NONE) {
        int saved = save(r);
        notify(r, saved ? r->property : XCB_ATOM_NONE);
        if (saved && own(clipboard)) {
          printf("STORED\n");
          fflush(stdout);
        }
      } else if (r->selection == clipboard) {
        serve(r);
      } else {
        notify(r, XCB_ATOM_NONE);
      }
      free(r);
    }
  }
  return 2;
}
