/*
 * The reference for the service benchmark: the same GETs a check makes, driven through one
 * libcurl multi handle with a new easy handle per transfer, and nothing else. No service can do
 * better on libcurl than this program, so the service's figures are read against it.
 *
 *   curl_multi_reference rate URL CONCURRENCY SECONDS
 *       keeps CONCURRENCY transfers in flight for SECONDS and prints
 *       "transfers_per_s p50_us p99_us count errors"
 *   curl_multi_reference hold URL COUNT SECONDS
 *       starts COUNT transfers against a slow target, waits SECONDS while they are in flight and
 *       prints "rss_before_kib rss_during_kib in_flight"
 *   curl_multi_reference hold-events URL COUNT SECONDS FAST_URL
 *       the same transfers driven the event-based way: CURLMOPT_SOCKETFUNCTION and
 *       CURLMOPT_TIMERFUNCTION with curl_multi_socket_action on epoll, so that a wake-up looks
 *       only at the sockets that are ready. Measures its CPU time over the second half of SECONDS,
 *       when every transfer is under way, and the mean time of 300 transfers of FAST_URL made one
 *       at a time on the same handle, before the COUNT transfers start and while they are held.
 *       Prints "rss_before_kib rss_during_kib in_flight cpu_percent fast_idle_us fast_held_us"
 */
#include <curl/curl.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static size_t discard(char* data, size_t size, size_t count, void* user) {
  (void)data;
  (void)user;
  return size * count;
}

static long resident_kib(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  if (!f) return -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  fclose(f);
  return kib;
}

/* The start instant of a transfer travels in its private pointer. */
static CURL* start_transfer(CURLM* multi, const char* url, double* start_slot) {
  CURL* easy = curl_easy_init();
  if (!easy) {
    fprintf(stderr, "curl_easy_init failed\n");
    exit(1);
  }
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  *start_slot = now_us();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, start_slot);
  curl_multi_add_handle(multi, easy);
  return easy;
}

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int run_rate(const char* url, int concurrency, double seconds) {
  CURLM* multi = curl_multi_init();
  double* starts = calloc((size_t)concurrency, sizeof *starts);
  size_t capacity = 1 << 20, count = 0;
  double* latencies = malloc(capacity * sizeof *latencies);
  long errors = 0;
  int running = 0;
  for (int i = 0; i < concurrency; i++) start_transfer(multi, url, &starts[i]);
  double begin = now_us(), end = begin + seconds * 1e6;
  while (now_us() < end) {
    curl_multi_perform(multi, &running);
    CURLMsg* msg;
    int left;
    while ((msg = curl_multi_info_read(multi, &left))) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      double* slot;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, (char**)&slot);
      if (msg->data.result != CURLE_OK) errors++;
      if (count == capacity) latencies = realloc(latencies, (capacity *= 2) * sizeof *latencies);
      latencies[count++] = now_us() - *slot;
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      start_transfer(multi, url, slot);
    }
    curl_multi_poll(multi, NULL, 0, 100, NULL);
  }
  double elapsed = (now_us() - begin) / 1e6;
  qsort(latencies, count, sizeof *latencies, compare_doubles);
  double p50 = count ? latencies[count / 2] : 0, p99 = count ? latencies[count * 99 / 100] : 0;
  printf("%.0f %.0f %.0f %zu %ld\n", count / elapsed, p50, p99, count, errors);
  return 0; /* process exit releases the handles still in flight */
}

static int run_hold(const char* url, int count, double seconds) {
  CURLM* multi = curl_multi_init();
  double* starts = calloc((size_t)count, sizeof *starts);
  long before = resident_kib();
  int running = 0;
  for (int i = 0; i < count; i++) start_transfer(multi, url, &starts[i]);
  double end = now_us() + seconds * 1e6;
  while (now_us() < end) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, NULL, 0, 100, NULL);
  }
  printf("%ld %ld %d\n", before, resident_kib(), running);
  return 0;
}

/* The event-based driver's state: libcurl's sockets in one epoll set and its one timer. */
struct event_loop {
  int epoll_fd;
  CURLM* multi;
  double timer_due_us; /* < 0: no timer */
};

static int on_socket(CURL* easy, curl_socket_t fd, int what, void* loop_ptr, void* known) {
  struct event_loop* loop = loop_ptr;
  (void)easy;
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, fd, NULL);
    curl_multi_assign(loop->multi, fd, NULL);
    return 0;
  }
  struct epoll_event event = {0};
  event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0);
  event.data.fd = fd;
  if (known) {
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, fd, &event);
  } else {
    epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &event);
    curl_multi_assign(loop->multi, fd, loop);
  }
  return 0;
}

static int on_timer(CURLM* multi, long timeout_ms, void* loop_ptr) {
  struct event_loop* loop = loop_ptr;
  (void)multi;
  loop->timer_due_us = timeout_ms < 0 ? -1 : now_us() + timeout_ms * 1e3;
  return 0;
}

/* One round: waits for ready sockets or the timer, until `until_us` at the latest. */
static void run_events_once(struct event_loop* loop, double until_us) {
  struct epoll_event events[256];
  int running = 0;
  double due = loop->timer_due_us >= 0 && loop->timer_due_us < until_us ? loop->timer_due_us
                                                                        : until_us;
  double wait_us = due - now_us();
  int wait_ms = wait_us <= 0 ? 0 : (int)((wait_us + 999) / 1000);
  int n = epoll_wait(loop->epoll_fd, events, 256, wait_ms);
  for (int i = 0; i < n; i++) {
    int flags = ((events[i].events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                ((events[i].events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                ((events[i].events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
    curl_multi_socket_action(loop->multi, events[i].data.fd, flags, &running);
  }
  if (loop->timer_due_us >= 0 && loop->timer_due_us <= now_us()) {
    loop->timer_due_us = -1;
    curl_multi_socket_action(loop->multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

static double cpu_seconds(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

enum { kFastTransfers = 300 };

/* Makes kFastTransfers transfers of `url` one after another on the loop and returns their mean
 * time. Held transfers that end meanwhile are added to *held_ended. */
static double mean_fast_transfer_us(struct event_loop* loop, const char* url, int* held_ended) {
  double total_us = 0, start;
  for (int i = 0; i < kFastTransfers; i++) {
    CURL* fast = start_transfer(loop->multi, url, &start);
    int done = 0;
    while (!done) {
      CURLMsg* msg;
      int left;
      while ((msg = curl_multi_info_read(loop->multi, &left))) {
        if (msg->msg != CURLMSG_DONE) continue;
        if (msg->easy_handle != fast) {
          (*held_ended)++;
          continue;
        }
        if (msg->data.result != CURLE_OK) {
          fprintf(stderr, "fast transfer failed: %s\n", curl_easy_strerror(msg->data.result));
          exit(1);
        }
        done = 1;
      }
      if (!done) run_events_once(loop, now_us() + 1e6);
    }
    total_us += now_us() - start;
    curl_multi_remove_handle(loop->multi, fast);
    curl_easy_cleanup(fast);
  }
  return total_us / kFastTransfers;
}

static int run_hold_events(const char* url, int count, double seconds, const char* fast_url) {
  struct event_loop loop = {epoll_create1(0), curl_multi_init(), -1};
  curl_multi_setopt(loop.multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(loop.multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(loop.multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(loop.multi, CURLMOPT_TIMERDATA, &loop);
  double* starts = calloc((size_t)count, sizeof *starts);
  int ended = 0, left;
  double fast_idle_us = mean_fast_transfer_us(&loop, fast_url, &ended);
  long before = resident_kib();
  for (int i = 0; i < count; i++) start_transfer(loop.multi, url, &starts[i]);
  double begin = now_us(), half = begin + seconds * 5e5, end = begin + seconds * 1e6;
  while (now_us() < half) run_events_once(&loop, half);
  double cpu_before = cpu_seconds();
  while (now_us() < end) run_events_once(&loop, end);
  double cpu = cpu_seconds() - cpu_before;
  long during = resident_kib();
  double fast_held_us = mean_fast_transfer_us(&loop, fast_url, &ended);
  CURLMsg* msg;
  while ((msg = curl_multi_info_read(loop.multi, &left)))
    if (msg->msg == CURLMSG_DONE) ended++;
  printf("%ld %ld %d %.1f %.0f %.0f\n", before, during, count - ended, cpu / (seconds / 2) * 100,
         fast_idle_us, fast_held_us);
  return 0;
}

int main(int argc, char** argv) {
  int events = argc > 1 && strcmp(argv[1], "hold-events") == 0;
  if (argc != (events ? 6 : 5)) {
    fprintf(stderr, "usage: %s rate|hold URL N SECONDS\n       %s hold-events URL N SECONDS FAST_URL\n",
            argv[0], argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int n = atoi(argv[3]);
  double seconds = atof(argv[4]);
  if (strcmp(argv[1], "rate") == 0) return run_rate(argv[2], n, seconds);
  if (strcmp(argv[1], "hold") == 0) return run_hold(argv[2], n, seconds);
  if (events) return run_hold_events(argv[2], n, seconds, argv[5]);
  fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
