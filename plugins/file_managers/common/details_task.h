// The header read of one file for the file managers' modules, which run inside the window's
// process. The window's thread starts a read and gets the answer in its own main context, so
// a slow disk never holds the window. The read runs on one of the module's own reader
// threads, never on GLib's shared worker pool, which the file manager needs for its own I/O.
//
// core's read gives up on its own after kDetailTimeMs, but not inside one system call: a
// pread on a dead network mount can sleep in the kernel for ever. So the window's side does
// not wait on the reader. A read that has run for kAnswerUs is answered as a file that could
// not be read (a main-context timeout, removed when the answer comes first); its reader is
// left in the kernel and counted as stuck, and its late answer, should it ever come, is
// dropped. At most kReaders readers that are not stuck read at once, and there are never
// more than kReaders + kMaxStuck threads; while kMaxStuck readers are stuck, a new file is
// refused at once (startRead gives no handle) rather than given a thread of its own.
#pragma once

#include <dlfcn.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/details/rows.h"

namespace sv::plugins {

// What a reader found, for the main thread to hand to the file manager.
struct Found {
  FileDetails details;
  bool ok = false;
};

// The most threads reading at once, and the most that may hang in a read at once.
inline constexpr int kReaders = 4;
inline constexpr int kMaxStuck = 4;
// How long a read may run before the file is answered as unreadable: core's own bound and
// a margin for the thread to be scheduled.
inline constexpr gint64 kAnswerUs = (gint64{kDetailTimeMs} + 500) * G_TIME_SPAN_MILLISECOND;
// How long an idle reader waits for work before its thread ends.
inline constexpr std::chrono::seconds kReaderIdle{30};

// The read a reader runs.
using ReadFunction = Status (*)(const char* path, FileDetails& out);

// An answer, on the main context of the thread that started the read: found is null when
// the read gave none in time.
using Answer = void (*)(const Found* found, gpointer data);

// One read, whose handle the caller holds until its answer comes or it cancels: shared by
// the window's side and by the reader and the answer on its way back, which may outlive it.
struct Read {
  std::string path;
  ReadFunction read = nullptr;
  GMainContext* context = nullptr;  // a reference of ours: where the answer goes
  // The window's side only.
  Answer answer = nullptr;
  gpointer data = nullptr;
  GSource* timer = nullptr;  // a reference of ours, until settled
  std::shared_ptr<Read> self;
  // Set by the window's side once answered or cancelled: a reader that has not begun skips it.
  std::atomic<bool> settled{false};
  gint64 started = 0;  // under the readers' lock: when a reader began it, 0 while queued
  Found found;         // the reader's, until it hands the read back
  ~Read() {
    if (context) g_main_context_unref(context);
  }
};

namespace detail {

// The module's reader threads. Detached, and the set itself is never destroyed: a reader
// stuck in the kernel may outlive everything else, even the process's exit handlers.
class Readers {
 public:
  static Readers& get() {
    static Readers* readers = new Readers;
    return *readers;
  }

  // Queues r for a reader; false, and r not queued, while kMaxStuck readers are stuck.
  bool submit(std::shared_ptr<Read> r) {
    std::lock_guard<std::mutex> lock(mutex_);
    const gint64 now = g_get_monotonic_time();
    if (stuck(now) >= kMaxStuck) return false;
    queue_.push_back(std::move(r));
    grow(now);
    wake_.notify_one();
    return true;
  }

  // How much longer the window's side waits for r: the rest of kAnswerUs from when its read
  // began; while it is still queued, another kAnswerUs if some reader can still take it;
  // 0 when it is to be answered now.
  gint64 timeLeft(const Read& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    const gint64 now = g_get_monotonic_time();
    if (r.started) return std::max<gint64>(0, r.started + kAnswerUs - now);
    grow(now);
    return threads_ - stuck(now) > 0 ? kAnswerUs : 0;
  }

 private:
  struct Reader {
    gint64 since = 0;  // when its current read began; 0 while it waits for one
  };

  Readers() = default;

  int stuck(gint64 now) const {
    int n = 0;
    for (const Reader& r : readers_)
      if (r.since && now - r.since >= kAnswerUs) ++n;
    return n;
  }

  // Starts readers while reads wait for one and fewer than kReaders read without being stuck.
  void grow(gint64 now) {
    int healthy = threads_ - stuck(now);
    while (queue_.size() > size_t(idle_) && healthy < kReaders && threads_ < kReaders + kMaxStuck) {
      if (!pinned_) pinned_ = keepModuleLoaded();
      auto reader = readers_.insert(readers_.end(), Reader{});
      try {
        std::thread([this, reader] { work(reader); }).detach();
      } catch (const std::system_error&) {
        readers_.erase(reader);  // no thread to be had: the readers there are must do
        return;
      }
      ++threads_;
      ++idle_;
      ++healthy;
    }
  }

  void work(std::list<Reader>::iterator reader) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!wake_.wait_for(lock, kReaderIdle, [this] { return !queue_.empty(); })) {
        --idle_;
        --threads_;
        readers_.erase(reader);
        return;
      }
      std::shared_ptr<Read> r = std::move(queue_.front());
      queue_.pop_front();
      if (r->settled.load()) continue;  // answered or cancelled while it waited
      --idle_;
      reader->since = r->started = g_get_monotonic_time();
      lock.unlock();
      r->found.ok = r->read(r->path.c_str(), r->found.details) == Status::Ok;
      lock.lock();
      reader->since = 0;
      ++idle_;
      lock.unlock();
      handBack(std::move(r));
      lock.lock();
    }
  }

  static void handBack(std::shared_ptr<Read> r);

  // A reader must never find its code unloaded under it: the module stays loaded for the
  // life of the process once it has one.
  static bool keepModuleLoaded() {
    static const char inModule = 0;
    Dl_info self{};
    return dladdr(&inModule, &self) && self.dli_fname &&
           dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Read>> queue_;
  std::list<Reader> readers_;
  int threads_ = 0;
  int idle_ = 0;  // readers waiting for work, counting those not yet begun
  bool pinned_ = false;
};

// On the window's side: answers r, once, and lets it go.
inline void settle(Read& r, const Found* found) {
  r.settled.store(true);
  if (r.timer) {
    g_source_destroy(r.timer);
    g_source_unref(r.timer);
    r.timer = nullptr;
  }
  const Answer answer = r.answer;
  const gpointer data = r.data;
  const std::shared_ptr<Read> keep = std::move(r.self);
  if (answer) answer(found, data);
}

inline void arm(Read& r, gint64 waitUs);

inline gboolean timedOut(gpointer p) {
  Read& r = *static_cast<Read*>(p);  // alive while its timer is: settle destroys the timer first
  const gint64 left = Readers::get().timeLeft(r);
  g_source_unref(r.timer);  // this source, which ends as it returns
  r.timer = nullptr;
  if (left > 0)
    arm(r, left);
  else
    settle(r, nullptr);
  return G_SOURCE_REMOVE;
}

inline void arm(Read& r, gint64 waitUs) {
  r.timer =
      g_timeout_source_new(guint((waitUs + G_TIME_SPAN_MILLISECOND - 1) / G_TIME_SPAN_MILLISECOND));
  g_source_set_callback(r.timer, timedOut, &r, nullptr);
  g_source_attach(r.timer, r.context);
}

// From a reader: the answer goes to the window's main context, where it is dropped if the
// window's side has answered or cancelled meanwhile.
inline void Readers::handBack(std::shared_ptr<Read> r) {
  GMainContext* context = r->context;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        Read& read = **static_cast<std::shared_ptr<Read>*>(p);
        if (!read.settled.load()) settle(read, &read.found);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Read>(std::move(r)),
      [](gpointer p) { delete static_cast<std::shared_ptr<Read>*>(p); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace detail

// Starts the bounded header read of path. answer runs once, on the main context of the
// calling thread, never before this returns: with the details, or with null when the read
// failed to answer within kAnswerUs. Returns the read's handle, or null when the module's
// readers are stuck: then answer never runs, and the caller answers as for an unreadable
// file at once.
inline Read* startRead(std::string path, Answer answer, gpointer data) {
  auto r = std::make_shared<Read>();
  r->path = std::move(path);
  r->read = &sv::readFileDetails;
  r->context = g_main_context_ref_thread_default();
  r->answer = answer;
  r->data = data;
  r->self = r;
  detail::arm(*r, kAnswerUs);
  if (!detail::Readers::get().submit(r)) {
    r->answer = nullptr;
    detail::settle(*r, nullptr);
    return nullptr;
  }
  return r.get();
}

// Cancels a read whose answer has not come: it never will. The window's side only.
inline void cancelRead(Read* r) {
  r->answer = nullptr;
  detail::settle(*r, nullptr);
}

// A local path, or empty for a file reached through another scheme (a phone, a network
// share through GVfs): those are not read.
inline std::string localPath(GFile* location) {
  if (!location) return std::string();
  char* path = g_file_get_path(location);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

}  // namespace sv::plugins
