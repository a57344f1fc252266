/* An image loaded as GNOME's Image Viewer loads it: through libglycin's C API, with glycin's
 * own sandbox, from the loaders installed on the system. Built inside a release's root by
 * run_in_root.sh against that release's libglycin (1 or 2).
 *
 *   glycin_load [options] FILE
 *     --reference DECODER    compare the picture with DECODER's (skyvane-decode viewer 0 0,
 *                            the gdk-pixbuf loader's picture); fail above one level
 *     --same-as DECODER      the outcome must be DECODER's: its picture, or an error that
 *                            holds its reason; or, for a file longer than the loader reads
 *                            of a stream (the decoder reads the file itself), that refusal
 *     --expect-error TEXT    the load must fail with a message holding TEXT
 *     --scale W H            ask for a picture of that size (glycin 2)
 *     --signal-loader SIG MS send SIG to the loader MS ms into the frame request; the
 *                            request must then fail
 *     --give-up S            fail when glycin has not answered after S seconds
 *     --unsandboxed          the loader without glycin's sandbox (as glycin-thumbnailer)
 * Prints what it got; exits 0 when the outcome is the one asked for. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <glycin.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int loader_signal = 0, loader_delay_ms = 0, signalled = 0;

/* The parent of pid, from /proc/PID/stat; 0 when it cannot be told. */
static int parent_of(int pid) {
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  const char* end = strrchr(text, ')'); /* the name may hold spaces */
  int ppid = 0;
  char state;
  return end && sscanf(end + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
}

static int descends_from_us(int pid) {
  for (int p = pid, hops = 0; p > 1 && hops < 16; hops++)
    if ((p = parent_of(p)) == getpid()) return 1;
  return 0;
}

/* Every loader process that this program started (under bwrap a grandchild, not a child). */
static void signal_loaders(int sig) {
  DIR* proc = opendir("/proc");
  struct dirent* e;
  while (proc && (e = readdir(proc))) {
    char path[300], argv0[4096] = "";
    snprintf(path, sizeof path, "/proc/%s/cmdline", e->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    size_t n = fread(argv0, 1, sizeof argv0 - 1, f);
    fclose(f);
    argv0[n] = 0;
    const char* slash = strrchr(argv0, '/');
    const int pid = atoi(e->d_name);
    if (strcmp(slash ? slash + 1 : argv0, "skyvane-glycin-loader") == 0 && descends_from_us(pid) &&
        kill(pid, sig) == 0)
      signalled++;
  }
  if (proc) closedir(proc);
}

static void* signal_later(void* unused) {
  (void)unused;
  usleep((useconds_t)loader_delay_ms * 1000);
  signal_loaders(loader_signal);
  return NULL;
}

static void gave_up(int sig) {
  (void)sig;
  static const char text[] = "FAIL: glycin did not answer in time\n";
  (void)!write(2, text, sizeof text - 1);
  signal_loaders(SIGCONT);
  signal_loaders(SIGKILL);
  _exit(1);
}

/* DECODER's picture of path: rows of 3 bytes a pixel, malloc'ed; NULL on failure, with
 * the decoder's reason in why (when it gave one). */
static char why[1100];
static uint8_t* reference(const char* decoder, const char* path, uint32_t* w, uint32_t* h,
                          size_t* stride) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  int answer = memfd_create("answer", MFD_CLOEXEC);
  int life[2];
  if (in < 0 || answer < 0 || pipe(life) != 0) return NULL;
  pid_t pid = fork();
  if (pid == 0) {
    /* Called first thing, the descriptors may be 3 and 4 already: dup2 then keeps their
     * close-on-exec flag. */
    const int from[3] = {in, answer, life[1]};
    for (int i = 0; i < 3; i++) {
      if (from[i] == 3 + i)
        fcntl(3 + i, F_SETFD, 0);
      else
        dup2(from[i], 3 + i);
    }
    execl(decoder, decoder, "viewer", "0", "0", (char*)NULL);
    _exit(127);
  }
  close(life[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(life[0]);
  close(in);
  struct stat st;
  if (!WIFEXITED(status) || fstat(answer, &st) != 0 || st.st_size < 64) return NULL;
  uint8_t* all = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, answer, 0);
  if (all == MAP_FAILED) return NULL;
  int32_t answered;
  uint32_t reason_bytes;
  memcpy(&answered, all + 12, 4);
  memcpy(&reason_bytes, all + 32, 4);
  if (answered != 0 || WEXITSTATUS(status) != 0) {
    if (answered != 0 && reason_bytes < sizeof why && (uint64_t)st.st_size >= 64 + reason_bytes) {
      memcpy(why, all + 64, reason_bytes);
      why[reason_bytes] = 0;
    }
    munmap(all, (size_t)st.st_size);
    close(answer);
    return NULL;
  }
  uint64_t s64;
  memcpy(w, all + 16, 4);
  memcpy(h, all + 20, 4);
  memcpy(&s64, all + 24, 8);
  *stride = (size_t)s64;
  uint8_t* rows = NULL;
  if ((uint64_t)st.st_size >= 64 + s64 * *h && (rows = malloc(s64 * *h)))
    memcpy(rows, all + 64, s64 * *h);
  munmap(all, (size_t)st.st_size);
  close(answer);
  return rows;
}

int main(int argc, char** argv) {
  const char *decoder = NULL, *expect_error = NULL, *file = NULL, *same_as = NULL;
  unsigned scale_w = 0, scale_h = 0, give_up = 0;
  int unsandboxed = 0;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--reference") && i + 1 < argc)
      decoder = argv[++i];
    else if (!strcmp(argv[i], "--same-as") && i + 1 < argc)
      same_as = decoder = argv[++i];
    else if (!strcmp(argv[i], "--expect-error") && i + 1 < argc)
      expect_error = argv[++i];
    else if (!strcmp(argv[i], "--scale") && i + 2 < argc) {
      scale_w = (unsigned)atoi(argv[++i]);
      scale_h = (unsigned)atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--signal-loader") && i + 2 < argc) {
      loader_signal = atoi(argv[++i]);
      loader_delay_ms = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--give-up") && i + 1 < argc)
      give_up = (unsigned)atoi(argv[++i]);
    else if (!strcmp(argv[i], "--unsandboxed"))
      unsandboxed = 1;
    else if (!file && argv[i][0] != '-')
      file = argv[i];
    else {
      fprintf(stderr, "usage: see the head of glycin_load.c\n");
      return 2;
    }
  }
  if (!file) return 2;
  (void)scale_w; /* glycin 1 takes no size */
  (void)scale_h;
  if (give_up) {
    signal(SIGALRM, gave_up);
    alarm(give_up);
  }
  GFile* gfile = g_file_new_for_path(file);
  GlyLoader* loader = gly_loader_new(gfile);
  gly_loader_set_sandbox_selector(
      loader, unsandboxed ? GLY_SANDBOX_SELECTOR_NOT_SANDBOXED : GLY_SANDBOX_SELECTOR_BWRAP);
  GError* error = NULL;
  const double start = now_ms();
  GlyImage* image = gly_loader_load(loader, &error);
  GlyFrame* frame = NULL;
  double asked = 0;
  if (image) {
    pthread_t killer;
    if (loader_signal) pthread_create(&killer, NULL, signal_later, NULL);
    asked = now_ms();
#if SV_GLYCIN_MAJOR >= 2
    if (scale_w) {
      GlyFrameRequest* request = gly_frame_request_new();
      gly_frame_request_set_scale(request, scale_w, scale_h);
      frame = gly_image_get_specific_frame(image, request, &error);
      g_object_unref(request);
    } else
#endif
      frame = gly_image_next_frame(image, &error);
    if (loader_signal) pthread_join(killer, NULL);
  }
  const double end = now_ms();
  if (!frame) {
    const char* message = error ? error->message : "(no message)";
    printf("error after %.0f ms: %s\n", end - start, message);
    if (loader_signal) {
      printf("loader signalled %d time(s) %d ms into the frame; answer %.0f ms later\n", signalled,
             loader_delay_ms, end - asked - loader_delay_ms);
      return signalled > 0 ? 0 : 1;
    }
    if (same_as) {
      /* A stream longer than the loader reads is refused before the decoder (which reads
       * the file itself, all 20 GB of a sparse one) would be asked. */
      if (strstr(message, "larger than Skyvane reads")) return 0;
      uint32_t rw, rh;
      size_t rs;
      uint8_t* ref = reference(same_as, file, &rw, &rh, &rs);
      if (ref) printf("FAIL: the decoder gave a %ux%u picture\n", rw, rh);
      free(ref);
      return !ref && why[0] && strstr(message, why) ? 0 : 1;
    }
    return expect_error && strstr(message, expect_error) ? 0 : 1;
  }
  if (expect_error || loader_signal) {
    printf("FAIL: loaded although an error was expected\n");
    return 1;
  }
  const uint32_t w = gly_frame_get_width(frame), h = gly_frame_get_height(frame);
  const size_t stride = gly_frame_get_stride(frame);
  GBytes* bytes = gly_frame_get_buf_bytes(frame);
  gsize size = 0;
  const uint8_t* px = g_bytes_get_data(bytes, &size);
  printf("%s: %s %ux%u format %d, first picture after %.0f ms (image %.0f ms)\n", file,
         gly_image_get_mime_type(image), w, h, (int)gly_frame_get_memory_format(frame), end - start,
         asked - start);
#if SV_GLYCIN_MAJOR >= 2
  gchar** keys = gly_image_get_metadata_keys(image);
  for (gchar** k = keys; k && *k; k++) {
    gchar* value = gly_image_get_metadata_key_value(image, *k);
    printf("  %s: %s\n", *k, value ? value : "");
    g_free(value);
  }
  g_strfreev(keys);
#endif
  int ok = 1;
  if (decoder) {
    uint32_t rw = 0, rh = 0;
    size_t rstride = 0;
    uint8_t* ref = reference(decoder, file, &rw, &rh, &rstride);
    if (!ref || rw != w || rh != h || gly_frame_get_memory_format(frame) != GLY_MEMORY_R8G8B8) {
      printf("FAIL: the gdk-pixbuf loader's picture is %ux%u\n", rw, rh);
      ok = 0;
    } else {
      int worst = 0;
      for (uint32_t y = 0; y < h; y++)
        for (size_t x = 0; x < (size_t)w * 3; x++) {
          int d = abs((int)px[y * stride + x] - (int)ref[y * rstride + x]);
          if (d > worst) worst = d;
        }
      printf("  largest difference from the gdk-pixbuf loader's picture: %d level(s)\n", worst);
      ok = worst <= 1;
    }
    free(ref);
  }
  (void)size;
  return ok ? 0 : 1;
}
