/* Watches the X screen from outside the program: prints when a window first appears on the
 * (black) root and when it first shows a drawn page rather than a flat rectangle, with the colour
 * of its first frame. Used by desktop.sh; it needs no hooks in the program, so it measures the
 * installed build as a user sees it.
 *   frame_watch TIMEOUT_MS  ->  "mapped <ns> <#rrggbb>" and "drawn <ns> <colours>" (CLOCK_REALTIME) */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Distinct colours among the given pixels, counted up to `cap` (a small open hash). */
static int distinct_colours(const uint32_t* px, size_t n, int cap) {
  enum { SLOTS = 4096 };
  static uint32_t table[SLOTS];
  static unsigned char used[SLOTS];
  memset(used, 0, sizeof used);
  int count = 0;
  for (size_t i = 0; i < n && count < cap; ++i) {
    uint32_t c = px[i] & 0xffffff;
    uint32_t h = (c * 2654435761u) >> 20;
    while (used[h % SLOTS] && table[h % SLOTS] != c) ++h;
    if (!used[h % SLOTS]) {
      used[h % SLOTS] = 1;
      table[h % SLOTS] = c;
      ++count;
    }
  }
  return count;
}

int main(int argc, char** argv) {
  long timeout_ms = argc > 1 ? atol(argv[1]) : 60000;
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "frame_watch: cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(d);
  int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
  long long start = now_ns(), mapped = 0;
  int step = 4; /* every 4th pixel in both directions: cheap, and text still gives many colours */
  size_t cap = (size_t)(width / step + 1) * (height / step + 1);
  uint32_t* sample = malloc(cap * sizeof *sample);
  while ((now_ns() - start) / 1000000 < timeout_ms) {
    XImage* img = XGetImage(d, root, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!img) break;
    size_t n = 0;
    uint32_t first = 0;
    for (int y = 0; y < height; y += step) {
      for (int x = 0; x < width; x += step) {
        uint32_t c = (uint32_t)XGetPixel(img, x, y) & 0xffffff;
        if (c == 0) continue; /* the bare root */
        if (!n) first = c;
        sample[n++] = c;
      }
    }
    XDestroyImage(img);
    long long t = now_ns();
    if (n && !mapped) {
      mapped = t;
      printf("mapped %lld #%06x\n", t, first);
      fflush(stdout);
    }
    /* A flat rectangle has one colour (two or three at its edges); the page's frame, text and
     * icons give dozens at once. */
    int colours = n ? distinct_colours(sample, n, 1000) : 0;
    if (colours >= 24) {
      printf("drawn %lld %d\n", t, colours);
      free(sample);
      XCloseDisplay(d);
      return 0;
    }
    struct timespec pause = {0, 20 * 1000000};
    nanosleep(&pause, NULL);
  }
  printf("timeout\n");
  free(sample);
  XCloseDisplay(d);
  return 1;
}
