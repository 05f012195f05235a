// The person's keyboard in a headless Wayland session: a virtual keyboard that stays for as long as
// this runs, so the seat has a keyboard the way a desktop has one (a compositor without any gives
// windows no keyboard to receive keys on), and that types what the test asks on standard input,
// one command a line:
//   press <evdev code> | release <evdev code>   a key goes down or up
//   mods <depressed mask>                        the modifier state that goes with it
//   sync                                         answers "OK" once the compositor has all of it
// It prints "READY" once the keyboard is there. Built by the test with the compositor's scanner.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

static struct wl_seat *seat;
static struct zwp_virtual_keyboard_manager_v1 *manager;

static void on_global(void *data, struct wl_registry *registry, uint32_t name, const char *interface, uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, "wl_seat") == 0 && !seat) seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  if (strcmp(interface, "zwp_virtual_keyboard_manager_v1") == 0)
    manager = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
}

static void on_global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static uint32_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

int main(void) {
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "cannot connect to the compositor\n");
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!seat || !manager) {
    fprintf(stderr, "the compositor offers no seat or no virtual keyboard\n");
    return 1;
  }
  struct zwp_virtual_keyboard_v1 *keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);

  struct xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  struct xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
  struct xkb_keymap *keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char *text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : NULL;
  if (!text) {
    fprintf(stderr, "cannot make a US keymap\n");
    return 1;
  }
  size_t size = strlen(text) + 1;
  int fd = memfd_create("keymap", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text, size) != (ssize_t)size) {
    fprintf(stderr, "cannot hand the keymap over\n");
    return 1;
  }
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
  if (wl_display_roundtrip(display) < 0) return 1;
  close(fd);
  printf("READY\n");
  fflush(stdout);

  char line[128];
  while (fgets(line, sizeof line, stdin)) {
    unsigned value = 0;
    if (sscanf(line, "press %u", &value) == 1) {
      zwp_virtual_keyboard_v1_key(keyboard, now_ms(), value, WL_KEYBOARD_KEY_STATE_PRESSED);
    } else if (sscanf(line, "release %u", &value) == 1) {
      zwp_virtual_keyboard_v1_key(keyboard, now_ms(), value, WL_KEYBOARD_KEY_STATE_RELEASED);
    } else if (sscanf(line, "mods %u", &value) == 1) {
      zwp_virtual_keyboard_v1_modifiers(keyboard, value, 0, 0, 0);
    } else if (strncmp(line, "sync", 4) == 0) {
      if (wl_display_roundtrip(display) < 0) return 1;
      printf("OK\n");
      fflush(stdout);
    }
  }
  zwp_virtual_keyboard_v1_destroy(keyboard);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
