// The star measures of the frames a file manager shows, for the columns of measure_columns.h
// and the Properties pages of gtk3_page.h. The window's thread hands a frame over once its
// header has read; one of the module's few measuring threads looks it up in the user's store
// of measures (path, size and modification time), and when the store does not hold it has
// the confined decoder measure it (never this process: the pixels are read there) and writes
// the result to the store. At most kMeasurers frames are measured at once, so that a folder
// of hundreds fills in without taking every core from the window.
//
// The folder's standard for the Quality column comes from the store too: the measures stored
// for the files now in the frame's folder (each file's current identity, so a frame changed
// or removed since it was measured does not count), computed after the last queued frame of
// that folder or at most once in kStandardEvery for a folder still being measured; a
// Properties page of one frame has it with its answer.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/measure/flags.h"
#include "core/measure/measure.h"
#include "decoder/decoder_client.h"
#include "decoder/measure_call.h"
#include "measure_store/measure_store.h"

namespace sv::plugins {

inline constexpr int kMeasurers = 3;
inline constexpr std::chrono::milliseconds kStandardEvery{1000};

// One frame to measure, and what came of it, handed back to the window's thread.
struct MeasureJob {
  std::string path;
  std::string folder;
  GObject* file = nullptr;          // a reference of ours
  GMainContext* context = nullptr;  // a reference of ours: where the answer goes
  void (*answer)(MeasureJob& job) = nullptr;
  // A page of one frame: the folder's standard comes with its answer, whenever it comes.
  bool withStandard = false;
  bool ok = false;
  FrameMeasures measures;
  // The folder's standard, when this job computed one: seq orders the computations.
  uint64_t standardSeq = 0;
  FolderMedians standard;
  ~MeasureJob() {
    if (file) g_object_unref(file);
    if (context) g_main_context_unref(context);
  }
};

inline std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

namespace detail {

class Measurers {
 public:
  static Measurers& get() {
    static Measurers* measurers = new Measurers;  // never destroyed, as the readers
    return *measurers;
  }

  // Queues the job unless the same file is queued or being measured already for the same
  // kind of asker (a page is answered even while the file's column waits).
  void submit(std::unique_ptr<MeasureJob> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_.emplace(job->path, job->withStandard).second) return;
    queue_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < kMeasurers) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
        ++idle_;
      } catch (const std::system_error&) {
        // No thread to be had: those there are take it, or it waits.
      }
    }
    wake_.notify_one();
  }

 private:
  Measurers() = default;

  // A file that could not be measured as it is now is not tried again.
  using Failed = std::tuple<std::string, uint64_t, int64_t>;

  // The module is pinned in memory by then: a frame is measured only after its header read,
  // whose readers pin it.
  void work() {
    MeasureStore store;
    bool opened = false;
    const std::string decoder =
        hosts::decoderBeside(reinterpret_cast<const void*>(&folderOf), SV_DECODER_FROM_PLUGIN);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::unique_ptr<MeasureJob> job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      if (!opened) {
        opened = true;
        store.open(defaultMeasureStorePath());
      }
      FileIdentity id;
      bool tried = false;
      if (identifyFile(job->path, id)) {
        if (store.isOpen() && store.lookup(id, job->measures)) {
          job->ok = true;
        } else {
          const Failed key{id.path, id.size, id.mtimeNs};
          {
            std::lock_guard<std::mutex> relock(mutex_);
            tried = failed_.count(key) > 0;
          }
          // Not blocking: a file swapped for a FIFO since its header read must not hold us.
          const int fd =
              tried ? -1 : open(job->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
          if (fd >= 0) {
            hosts::DecoderAnswer why;
            job->ok = hosts::measureInDecoder(decoder, fd, nullptr, job->measures, why);
            close(fd);
            if (job->ok && store.isOpen()) store.store(id, job->measures);
            if (!job->ok) {
              std::lock_guard<std::mutex> relock(mutex_);
              failed_.insert(key);
            }
          }
        }
      }
      lock.lock();
      pending_.erase({job->path, job->withStandard});
      if (job->ok && store.isOpen() && (job->withStandard || standardDue(job->folder))) {
        lastStandard_[job->folder] = std::chrono::steady_clock::now();
        job->standardSeq = ++standardSeq_;
        lock.unlock();
        job->standard = storedFolderMedians(store, job->folder);
        lock.lock();
      }
      ++idle_;
      lock.unlock();
      handBack(std::move(job));
      lock.lock();
    }
  }

  // Under the lock: after the folder's last queued frame, or once kStandardEvery has passed.
  bool standardDue(const std::string& folder) {
    bool queued = false;
    for (const auto& j : queue_)
      if (j->folder == folder) queued = true;
    if (!queued) return true;
    const auto last = lastStandard_.find(folder);
    return last == lastStandard_.end() ||
           std::chrono::steady_clock::now() - last->second >= kStandardEvery;
  }

  static void handBack(std::unique_ptr<MeasureJob> job) {
    GMainContext* context = job->context;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          MeasureJob& j = *static_cast<MeasureJob*>(p);
          if (j.answer) j.answer(j);
          return G_SOURCE_REMOVE;
        },
        job.release(), [](gpointer p) { delete static_cast<MeasureJob*>(p); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<MeasureJob>> queue_;
  std::set<std::pair<std::string, bool>> pending_;
  std::set<Failed> failed_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastStandard_;
  uint64_t standardSeq_ = 0;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace detail

// Has file (at path, whose header has read) measured off the window's thread; answer runs on
// the calling thread's main context with the job, never before this returns, and only for a
// file not already on its way. withStandard: the folder's standard comes with the answer.
inline void startMeasure(std::string path, GObject* file, void (*answer)(MeasureJob& job),
                         bool withStandard = false) {
  auto job = std::make_unique<MeasureJob>();
  job->withStandard = withStandard;
  job->folder = folderOf(path);
  job->path = std::move(path);
  job->file = G_OBJECT(g_object_ref(file));
  job->context = g_main_context_ref_thread_default();
  job->answer = answer;
  detail::Measurers::get().submit(std::move(job));
}

}  // namespace sv::plugins
