#include "core/measure/measure.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "core/base/alloc.h"
#include "core/base/simd.h"
#include "core/details/metadata.h"
#include "core/open/open_image.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace sv {

namespace {

constexpr uint32_t kMesh = 128;           // samples per side of a sky mesh
constexpr uint32_t kMeshStep = 8;         // every eighth sample of a mesh's rows
constexpr uint64_t kSkySamples = 200000;  // beyond these, every sixteenth row
constexpr float kMadSigma = 1.4826f;      // MAD to a Gaussian sigma
constexpr float kSmoothNoise =
    0.75f;  // sigma of a 2x2 sum smoothed by the binomial, per sample sigma
constexpr float kLn2 = 0.693147181f;
constexpr float kFwhmSigma = 2.35482005f;
constexpr float kSampling = 1.0f / 12.0f;  // variance of a sample-wide box
constexpr int kSplitRadius = 4;            // pixels nearer than this are split for the growth curve
constexpr float kGrowthBins = 8.0f;        // curve-of-growth bins per sample
constexpr float kMaxAperture = 64.0f;      // samples
constexpr float kMaxVariance = 400.0f;     // largest variance of a star, samples^2
constexpr float kMinWeight = 0.5f;         // smallest variance of the moments' weight, samples^2
constexpr uint32_t kMaxMaxima = 4u << 20;

// The k-th smallest of v[0 .. n); v and scratch (n values each) are overwritten. A quickselect
// whose partitions move every value to one of two ends without a branch on it: on the noise of a
// sky, nth_element's branches go wrong half the time and take most of its time.
constexpr size_t kSelectMax = 1024;

float selectKth(float* v, size_t n, size_t k, float* scratch) {
  while (n > 12) {
    const float a = v[0], b = v[n / 2], c = v[n - 1];
    const float pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    // Below the pivot to the front of scratch, the rest to its back.
    size_t lo = 0, hi = n;
    for (size_t i = 0; i < n; ++i) {
      const float x = v[i];
      scratch[lo] = x;
      scratch[hi - 1] = x;
      const size_t below = x < pivot ? 1 : 0;
      lo += below;
      hi -= 1 - below;
    }
    float* const from = v;
    if (k < lo) {
      v = scratch;
      n = lo;
    } else if (lo > 0) {
      v = scratch + lo;
      n -= lo;
      k -= lo;
    } else {
      // The pivot is the least: its copies first, then what lies above.
      size_t same = 0;
      for (size_t i = 0; i < n; ++i) {
        const float x = scratch[i];
        v[same] = x;
        same += x == pivot ? 1 : 0;
      }
      if (same == 0) {  // not comparable (no finite pivot): the library's way
        std::nth_element(scratch, scratch + k, scratch + n);
        return scratch[k];
      }
      if (k < same) return pivot;
      size_t up = 0;
      for (size_t i = 0; i < n; ++i) {
        const float x = scratch[i];
        v[up] = x;
        up += x == pivot ? 0 : 1;
      }
      n = up;
      k -= same;
      continue;  // v holds what lies above; scratch is free
    }
    scratch = from;
  }
  // A few left: the one with k below it and k + 1 at most.
  for (size_t i = 0; i < n; ++i) {
    size_t below = 0, notAbove = 0;
    for (size_t j = 0; j < n; ++j) {
      below += v[j] < v[i] ? 1 : 0;
      notAbove += v[j] <= v[i] ? 1 : 0;
    }
    if (below <= k && k < notAbove) return v[i];
  }
  std::nth_element(v, v + k, v + n);  // values that do not compare (not finite)
  return v[k];
}

float medianOf(float* v, size_t n) {
  if (n == 0) return 0.0f;
  if (n > kSelectMax) {
    std::nth_element(v, v + n / 2, v + n);
    return v[n / 2];
  }
  // The values stay as they were: callers read them again.
  float copy[kSelectMax], scratch[kSelectMax];
  std::copy(v, v + n, copy);
  return selectKth(copy, n, n / 2, scratch);
}

float medianOf(std::vector<float>& v) {
  return medianOf(v.data(), v.size());
}

[[gnu::always_inline]] inline F32x4 load4(const float* p) {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store4(float* p, F32x4 v) {
  std::memcpy(p, &v, sizeof v);
}

// The sky of a plane: a level and a sigma per mesh, and the blend of the levels anywhere.
class Sky {
 public:
  bool build(const SampleFrame& f);
  float level(float x, float y) const;  // at a point in samples
  float background = 0.0f;
  float sigma = 0.0f;
  uint32_t cols = 0, rows = 0;
  std::vector<float> levels;  // rows x cols

 private:
  static void medianFilter(std::vector<float>& grid, uint32_t cols, uint32_t rows);
};

bool Sky::build(const SampleFrame& f) {
  cols = (f.width + kMesh - 1) / kMesh;
  rows = (f.height + kMesh - 1) / kMesh;
  std::vector<float> sigmas;
  if (!tryResize(levels, uint64_t{cols} * rows) || !tryResize(sigmas, uint64_t{cols} * rows))
    return false;
  // A small mesh (at the frame's edge, or a small frame) is read whole: under this many
  // samples, the most any mesh gives.
  constexpr uint32_t kSmallMesh = 16 * kMeshStep * kMeshStep;
  std::vector<float> pool, dev;
  std::vector<uint32_t> counts;
  if (!tryResize(pool, uint64_t{cols} * kSmallMesh) || !tryResize(dev, kSmallMesh) ||
      !tryResize(counts, cols))
    return false;
  // Every eighth row of a mesh, or every sixteenth on a frame large enough to have plenty
  // of meshes.
  const uint32_t rowStep = uint64_t{f.width} * f.height / (kMeshStep * kMeshStep) > kSkySamples
                               ? 2 * kMeshStep
                               : kMeshStep;
  for (uint32_t my = 0; my < rows; ++my) {
    const uint32_t y0 = my * kMesh, y1 = std::min(f.height, y0 + kMesh);
    // The meshes of a row of meshes are read a row of samples at a time, in memory's order.
    std::fill(counts.begin(), counts.end(), 0u);
    for (uint32_t y = y0 + rowStep / 2; y < y1; ++y) {
      const bool sampled = (y - y0 - rowStep / 2) % rowStep == 0;
      const float* r = f.row(y);
      for (uint32_t mx = 0; mx < cols; ++mx) {
        const uint32_t x0 = mx * kMesh, x1 = std::min(f.width, x0 + kMesh);
        const uint32_t step = (x1 - x0) * (y1 - y0) >= kSmallMesh ? kMeshStep : 1;
        if (step != 1 && !sampled) continue;
        float* values = pool.data() + uint64_t{mx} * kSmallMesh;
        uint32_t n = counts[mx];
        for (uint32_t x = x0 + step / 2; x < x1; x += step)
          if (std::isfinite(r[x])) values[n++] = r[x];
        counts[mx] = n;
      }
    }
    for (uint32_t mx = 0; mx < cols; ++mx) {
      float* values = pool.data() + uint64_t{mx} * kSmallMesh;
      size_t n = counts[mx];
      if (n == 0) values[n++] = 0.0f;
      float m = medianOf(values, n);
      float sd = 0.0f;
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < n; ++i) dev[i] = std::fabs(values[i] - m);
        sd = medianOf(dev.data(), n) * kMadSigma;
        if (pass == 1) break;
        // Once clipped above: stars pull the median up, never down.
        const float top = m + 3.0f * sd;
        n = static_cast<size_t>(
            std::remove_if(values, values + n, [&](float v) { return v > top; }) - values);
        m = medianOf(values, n);
      }
      levels[uint64_t{my} * cols + mx] = m;
      sigmas[uint64_t{my} * cols + mx] = sd;
    }
  }
  medianFilter(levels, cols, rows);
  std::vector<float> sorted = levels;
  background = medianOf(sorted);
  sigma = medianOf(sigmas);
  return true;
}

void Sky::medianFilter(std::vector<float>& grid, uint32_t cols, uint32_t rows) {
  if (cols < 3 && rows < 3) return;
  const std::vector<float> in = grid;
  float window[9];
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < cols; ++x) {
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int64_t yy = int64_t{y} + dy, xx = int64_t{x} + dx;
          if (yy < 0 || xx < 0 || yy >= rows || xx >= cols) continue;
          window[n++] = in[static_cast<uint64_t>(yy) * cols + static_cast<uint64_t>(xx)];
        }
      std::nth_element(window, window + n / 2, window + n);
      grid[uint64_t{y} * cols + x] = window[n / 2];
    }
}

float Sky::level(float x, float y) const {
  const float fx =
      std::clamp(x / static_cast<float>(kMesh) - 0.5f, 0.0f, static_cast<float>(cols - 1));
  const float fy =
      std::clamp(y / static_cast<float>(kMesh) - 0.5f, 0.0f, static_cast<float>(rows - 1));
  const uint32_t x0 = static_cast<uint32_t>(fx), y0 = static_cast<uint32_t>(fy);
  const uint32_t x1 = std::min(x0 + 1, cols - 1), y1 = std::min(y0 + 1, rows - 1);
  const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
  const float* l = levels.data();
  const float top = l[y0 * cols + x0] + (l[y0 * cols + x1] - l[y0 * cols + x0]) * tx;
  const float bottom = l[y1 * cols + x0] + (l[y1 * cols + x1] - l[y1 * cols + x0]) * tx;
  return top + (bottom - top) * ty;
}

// One run of detected pixels in a row of the binned plane.
struct Run {
  int32_t y = 0, x0 = 0, x1 = 0;  // inclusive
  uint32_t parent = 0;
  float peak = 0.0f;
  int32_t peakX = 0;
};

struct Maximum {
  uint32_t run = 0;
  int32_t x = 0, y = 0;
  float value = 0.0f;
};

struct Component {
  uint32_t area = 0;
  float peak = 0.0f;
  int32_t px = 0, py = 0;  // binned
  uint32_t firstMax = 0, maxCount = 0;
};

uint32_t findRoot(std::vector<Run>& runs, uint32_t i) {
  while (runs[i].parent != i) {
    runs[i].parent = runs[runs[i].parent].parent;
    i = runs[i].parent;
  }
  return i;
}

void unite(std::vector<Run>& runs, uint32_t a, uint32_t b) {
  a = findRoot(runs, a);
  b = findRoot(runs, b);
  if (a == b) return;
  if (a < b)
    runs[b].parent = a;
  else
    runs[a].parent = b;
}

// The sky-subtracted plane summed over 2x2 samples and smoothed by the 3x3 binomial, row by
// row, with three rows of each stage kept.
class Smoothed {
 public:
  Smoothed(const SampleFrame& f, const Sky& sky) : f_(f), sky_(sky) {}
  bool init();
  uint32_t width() const { return bw_; }
  uint32_t height() const { return bh_; }
  float frameMax() const { return max_; }
  // Row y of the smoothed plane into out (width() values), y from 0 up, each once.
  void next(uint32_t y, float* out);

 private:
  void binnedRow(uint32_t by, float* out);
  float* hs(uint32_t by) { return horiz_.data() + uint64_t{by % 3} * bw_; }

  const SampleFrame& f_;
  const Sky& sky_;
  uint32_t bw_ = 0, bh_ = 0;
  uint32_t made_ = 0;  // horizontal rows made
  float max_ = -1e30f;
  std::vector<float> binned_, horiz_, rowLevels_, xt_, skyRow_;
  // The first binned column between each two mesh centres (the edges' columns with their
  // neighbours), and the end: the sky along a row is one straight line in each.
  std::vector<uint32_t> segments_;
};

bool Smoothed::init() {
  bw_ = f_.width / 2;
  bh_ = f_.height / 2;
  const uint32_t intervals = sky_.cols > 1 ? sky_.cols - 1 : 1;
  if (!tryResize(binned_, bw_) || !tryResize(horiz_, uint64_t{3} * bw_) ||
      !tryResize(rowLevels_, sky_.cols) || !tryResize(xt_, bw_) || !tryResize(skyRow_, bw_) ||
      !tryAssign(segments_, uint64_t{intervals} + 1, bw_))
    return false;
  segments_[0] = 0;
  uint32_t next = 1;
  for (uint32_t x = 0; x < bw_; ++x) {
    const float fx = std::clamp(static_cast<float>(2 * x + 1) / static_cast<float>(kMesh) - 0.5f,
                                0.0f, static_cast<float>(sky_.cols - 1));
    const uint32_t i = std::min(static_cast<uint32_t>(fx), sky_.cols > 1 ? sky_.cols - 2 : 0);
    xt_[x] = sky_.cols > 1 ? fx - static_cast<float>(i) : 0.0f;
    while (next <= i) segments_[next++] = x;  // i never falls as x rises
  }
  return true;
}

void Smoothed::binnedRow(uint32_t by, float* out) {
  const float fy = std::clamp(static_cast<float>(2 * by + 1) / static_cast<float>(kMesh) - 0.5f,
                              0.0f, static_cast<float>(sky_.rows - 1));
  const uint32_t y0 = static_cast<uint32_t>(fy), y1 = std::min(y0 + 1, sky_.rows - 1);
  const float ty = fy - static_cast<float>(y0);
  const float* l = sky_.levels.data();
  for (uint32_t i = 0; i < sky_.cols; ++i) {
    const float a = l[uint64_t{y0} * sky_.cols + i], b = l[uint64_t{y1} * sky_.cols + i];
    rowLevels_[i] = 4.0f * (a + (b - a) * ty);
  }
  // The sky under the row first, then the sums: the second loop runs four at a time.
  float* sky = skyRow_.data();
  if (sky_.cols == 1) {
    std::fill(sky, sky + bw_, rowLevels_[0]);
  } else {
    const float* t = xt_.data();
    for (uint32_t i = 0; i + 1 < sky_.cols; ++i) {
      const float a = rowLevels_[i], rise = rowLevels_[i + 1] - rowLevels_[i];
      const F32x4 a4 = {a, a, a, a}, rise4 = {rise, rise, rise, rise};
      uint32_t x = segments_[i];
      const uint32_t end = segments_[i + 1];
      for (; x + 4 <= end; x += 4) store4(sky + x, a4 + rise4 * load4(t + x));
      for (; x < end; ++x) sky[x] = a + rise * t[x];
    }
  }
  const float* r0 = f_.row(2 * by);
  const float* r1 = f_.row(2 * by + 1);
  F32x4 top = {max_, max_, max_, max_};
  uint32_t x = 0;
  for (; x + 4 <= bw_; x += 4) {
    const F32x4 a = load4(r0 + 2 * x), b = load4(r0 + 2 * x + 4);
    const F32x4 c = load4(r1 + 2 * x), d = load4(r1 + 2 * x + 4);
    const F32x4 upper =
        __builtin_shufflevector(a, b, 0, 2, 4, 6) + __builtin_shufflevector(a, b, 1, 3, 5, 7);
    const F32x4 lower =
        __builtin_shufflevector(c, d, 0, 2, 4, 6) + __builtin_shufflevector(c, d, 1, 3, 5, 7);
    store4(out + x, upper + lower - load4(sky + x));
    const F32x4 ab = a > b ? a : b, cd = c > d ? c : d;
    const F32x4 m = ab > cd ? ab : cd;
    top = m > top ? m : top;
  }
  float best = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
  for (; x < bw_; ++x) {
    const float a = r0[2 * x], b = r0[2 * x + 1], c = r1[2 * x], d = r1[2 * x + 1];
    best = std::max(best, std::max(std::max(a, b), std::max(c, d)));
    out[x] = (a + b) + (c + d) - sky[x];
  }
  max_ = best;
}

void Smoothed::next(uint32_t y, float* out) {
  // Horizontal rows y - 1 .. y + 1 (the edges repeat), each made once.
  const uint32_t want = std::min(y + 2, bh_);
  while (made_ < want) {
    binnedRow(made_, binned_.data());
    float* h = hs(made_);
    const float* b = binned_.data();
    if (bw_ == 1) {
      h[0] = 4.0f * b[0];
    } else {
      h[0] = 3.0f * b[0] + b[1];
      const F32x4 two = {2.0f, 2.0f, 2.0f, 2.0f};
      uint32_t x = 1;
      for (; x + 5 <= bw_; x += 4)
        store4(h + x, load4(b + x - 1) + two * load4(b + x) + load4(b + x + 1));
      for (; x + 1 < bw_; ++x) h[x] = b[x - 1] + 2.0f * b[x] + b[x + 1];
      h[bw_ - 1] = b[bw_ - 2] + 3.0f * b[bw_ - 1];
    }
    ++made_;
  }
  const float* up = hs(y > 0 ? y - 1 : y);
  const float* mid = hs(y);
  const float* down = hs(y + 1 < bh_ ? y + 1 : y);
  const F32x4 two = {2.0f, 2.0f, 2.0f, 2.0f}, sixteenth = {0.0625f, 0.0625f, 0.0625f, 0.0625f};
  uint32_t x = 0;
  for (; x + 4 <= bw_; x += 4)
    store4(out + x, (load4(up + x) + two * load4(mid + x) + load4(down + x)) * sixteenth);
  for (; x < bw_; ++x) out[x] = (up[x] + 2.0f * mid[x] + down[x]) * (1.0f / 16.0f);
}

// The first of s[from .. n) above threshold, or n: sixteen samples at a time over the sky,
// which is most of a frame.
uint32_t firstAbove(const float* s, uint32_t from, uint32_t n, float threshold) {
  const F32x4 t = {threshold, threshold, threshold, threshold};
  uint32_t x = from;
  for (; x + 16 <= n; x += 16) {
    const I32x4 any = (load4(s + x) > t) | (load4(s + x + 4) > t) | (load4(s + x + 8) > t) |
                      (load4(s + x + 12) > t);
    U64x2 halves;
    std::memcpy(&halves, &any, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  for (; x < n; ++x)
    if (s[x] > threshold) return x;
  return n;
}

// Components of the smoothed plane above threshold, with their local maxima.
struct Detection {
  std::vector<Run> runs;
  std::vector<Maximum> maxima;
  std::vector<Component> components;
  float frameMax = 0.0f;
  bool crowded = false;
};

Status detect(const SampleFrame& f, const Sky& sky, float threshold,
              const std::atomic<bool>* cancel, Detection& d) {
  Smoothed sm(f, sky);
  if (!sm.init()) return Status::ResourceLimit;
  const uint32_t bw = sm.width(), bh = sm.height();
  std::vector<float> ring;
  if (!tryResize(ring, uint64_t{3} * bw)) return Status::ResourceLimit;
  auto ringRow = [&](uint32_t y) { return ring.data() + uint64_t{y % 3} * bw; };
  std::vector<uint32_t> rowStart;  // first run of each row, and one past the last
  if (!tryResize(rowStart, uint64_t{bh} + 1)) return Status::ResourceLimit;
  std::vector<Run>& runs = d.runs;
  bool full = false;

  // Local maxima of row y, once rows y - 1 .. y + 1 are in the ring: ties go to the first.
  auto maximaOf = [&](uint32_t y) {
    const float* up = y > 0 ? ringRow(y - 1) : nullptr;
    const float* mid = ringRow(y);
    const float* down = y + 1 < bh ? ringRow(y + 1) : nullptr;
    for (uint32_t i = rowStart[y]; i < rowStart[y + 1]; ++i) {
      for (int32_t x = runs[i].x0; x <= runs[i].x1; ++x) {
        const float v = mid[x];
        const bool left = x > 0, right = static_cast<uint32_t>(x) + 1 < bw;
        if ((left && mid[x - 1] >= v) || (right && mid[x + 1] > v)) continue;
        bool top = true;
        for (int dx = -1; dx <= 1 && top; ++dx) {
          if ((dx < 0 && !left) || (dx > 0 && !right)) continue;
          if (up && up[x + dx] >= v) top = false;
          if (down && down[x + dx] > v) top = false;
        }
        if (!top) continue;
        if (d.maxima.size() >= kMaxMaxima) {
          d.crowded = true;
          return;
        }
        d.maxima.push_back(Maximum{i, x, static_cast<int32_t>(y), v});
      }
    }
  };

  uint32_t done = 0;  // rows whose runs are made
  for (uint32_t y = 0; y < bh; ++y) {
    if ((y & 63) == 0 && cancel && cancel->load(std::memory_order_acquire)) return Status::Canceled;
    float* s = ringRow(y);
    sm.next(y, s);
    rowStart[y] = static_cast<uint32_t>(runs.size());
    if (!full) {
      for (uint32_t x = firstAbove(s, 0, bw, threshold); x < bw;
           x = firstAbove(s, x, bw, threshold)) {
        Run r;
        r.y = static_cast<int32_t>(y);
        r.x0 = static_cast<int32_t>(x);
        r.peak = s[x];
        r.peakX = r.x0;
        while (x < bw && s[x] > threshold) {
          if (s[x] > r.peak) {
            r.peak = s[x];
            r.peakX = static_cast<int32_t>(x);
          }
          ++x;
        }
        r.x1 = static_cast<int32_t>(x) - 1;
        if (runs.size() >= kMaxRuns) {
          full = true;
          d.crowded = true;
          break;
        }
        r.parent = static_cast<uint32_t>(runs.size());
        runs.push_back(r);
      }
      // 8-connected to the runs of the row above.
      if (y > 0) {
        uint32_t j = rowStart[y - 1];
        const uint32_t jEnd = rowStart[y];
        for (uint32_t i = rowStart[y]; i < runs.size(); ++i) {
          while (j < jEnd && runs[j].x1 < runs[i].x0 - 1) ++j;
          for (uint32_t k = j; k < jEnd && runs[k].x0 <= runs[i].x1 + 1; ++k) unite(runs, i, k);
        }
      }
    }
    rowStart[y + 1] = static_cast<uint32_t>(runs.size());
    done = y + 1;
    if (y >= 1) maximaOf(y - 1);
  }
  if (done > 0) maximaOf(done - 1);
  d.frameMax = sm.frameMax();

  // Roots become components, numbered in the order of their first run.
  std::vector<uint32_t> roots(runs.size()), index(runs.size(), UINT32_MAX);
  for (uint32_t i = 0; i < runs.size(); ++i) roots[i] = findRoot(runs, i);
  for (uint32_t i = 0; i < runs.size(); ++i) {
    const uint32_t root = roots[i];
    if (index[root] == UINT32_MAX) {
      index[root] = static_cast<uint32_t>(d.components.size());
      d.components.push_back(Component{});
    }
    Component& c = d.components[index[root]];
    c.area += static_cast<uint32_t>(runs[i].x1 - runs[i].x0 + 1);
    if (runs[i].peak > c.peak || c.area == static_cast<uint32_t>(runs[i].x1 - runs[i].x0 + 1)) {
      c.peak = runs[i].peak;
      c.px = runs[i].peakX;
      c.py = runs[i].y;
    }
    runs[i].parent = index[root];  // from here on: the component
  }
  // Maxima grouped by component.
  std::stable_sort(d.maxima.begin(), d.maxima.end(), [&](const Maximum& a, const Maximum& b) {
    return runs[a.run].parent < runs[b.run].parent;
  });
  for (uint32_t i = 0; i < d.maxima.size(); ++i) {
    Component& c = d.components[runs[d.maxima[i].run].parent];
    if (c.maxCount == 0) c.firstMax = i;
    ++c.maxCount;
  }
  return Status::Ok;
}

// A 3x3 mean of samples around (x, y) in samples, clamped to the frame.
float boxMean(const SampleFrame& f, float x, float y) {
  const int64_t cx = static_cast<int64_t>(x), cy = static_cast<int64_t>(y);
  float sum = 0.0f;
  int n = 0;
  for (int64_t yy = cy - 1; yy <= cy + 1; ++yy)
    for (int64_t xx = cx - 1; xx <= cx + 1; ++xx) {
      if (yy < 0 || xx < 0 || yy >= f.height || xx >= f.width) continue;
      sum += f.row(static_cast<uint32_t>(yy))[xx];
      ++n;
    }
  return n ? sum / static_cast<float>(n) : 0.0f;
}

// Two maxima of one component are two stars when the samples dip between them.
bool separateStars(const SampleFrame& f, const Sky& sky, const Maximum& a, const Maximum& b) {
  const float ax = static_cast<float>(2 * a.x + 1), ay = static_cast<float>(2 * a.y + 1);
  const float bx = static_cast<float>(2 * b.x + 1), by = static_cast<float>(2 * b.y + 1);
  const float pa = boxMean(f, ax, ay) - sky.level(ax, ay);
  const float pb = boxMean(f, bx, by) - sky.level(bx, by);
  const float low = std::min(pa, pb);
  if (!(low > 0.0f)) return false;
  const float len = std::hypot(bx - ax, by - ay);
  const int steps = std::max(2, static_cast<int>(len * 2.0f));
  float dip = low;
  for (int i = 1; i < steps; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(steps);
    const float x = ax + (bx - ax) * t, y = ay + (by - ay) * t;
    dip = std::min(dip, boxMean(f, x, y) - sky.level(x, y));
  }
  return dip < kSaddleRatio * low;
}

bool blendedComponent(const SampleFrame& f, const Sky& sky, const Detection& d, const Component& c,
                      float threshold) {
  if (c.maxCount < 2) return false;
  const Maximum* first = &d.maxima[c.firstMax];
  const Maximum* top = first;
  for (uint32_t i = 1; i < c.maxCount; ++i)
    if (first[i].value > top->value) top = first + i;
  for (uint32_t i = 0; i < c.maxCount; ++i) {
    const Maximum& m = first[i];
    if (&m == top || m.value < kBlendRatio * top->value || m.value < 2.0f * threshold) continue;
    const int32_t dx = m.x - top->x, dy = m.y - top->y;
    if (dx * dx + dy * dy < 4) continue;
    if (separateStars(f, sky, *top, m)) return true;
  }
  return false;
}

// Peaks of every detection in buckets, for the neighbour test.
class PeakGrid {
 public:
  bool build(const std::vector<Component>& comps, const std::vector<uint8_t>& counted, uint32_t w,
             uint32_t h) {
    cols_ = w / kBucket + 1;
    rows_ = h / kBucket + 1;
    if (!tryAssign(start_, uint64_t{cols_} * rows_ + 1, 0u)) return false;
    for (size_t i = 0; i < comps.size(); ++i)
      if (counted[i]) ++start_[bucket(comps[i]) + 1];
    for (size_t i = 1; i < start_.size(); ++i) start_[i] += start_[i - 1];
    if (!tryResize(items_, start_.back())) return false;
    std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
    for (size_t i = 0; i < comps.size(); ++i)
      if (counted[i]) items_[fill[bucket(comps[i])]++] = static_cast<uint32_t>(i);
    comps_ = &comps;
    return true;
  }
  // Another counted detection's peak within r samples of (x, y).
  bool neighbourWithin(uint32_t self, float x, float y, float r) const {
    const int64_t bx0 = std::max<int64_t>(0, static_cast<int64_t>((x - r) / kBucket));
    const int64_t bx1 = std::min<int64_t>(cols_ - 1, static_cast<int64_t>((x + r) / kBucket));
    const int64_t by0 = std::max<int64_t>(0, static_cast<int64_t>((y - r) / kBucket));
    const int64_t by1 = std::min<int64_t>(rows_ - 1, static_cast<int64_t>((y + r) / kBucket));
    for (int64_t by = by0; by <= by1; ++by)
      for (int64_t bx = bx0; bx <= bx1; ++bx) {
        const uint64_t b = static_cast<uint64_t>(by) * cols_ + static_cast<uint64_t>(bx);
        for (uint32_t k = start_[b]; k < start_[b + 1]; ++k) {
          const uint32_t i = items_[k];
          if (i == self) continue;
          const Component& c = (*comps_)[i];
          const float dx = static_cast<float>(2 * c.px + 1) - x;
          const float dy = static_cast<float>(2 * c.py + 1) - y;
          if (dx * dx + dy * dy < r * r) return true;
        }
      }
    return false;
  }

 private:
  static constexpr uint32_t kBucket = 32;
  uint64_t bucket(const Component& c) const {
    return static_cast<uint64_t>(2 * c.py + 1) / kBucket * cols_ +
           static_cast<uint64_t>(2 * c.px + 1) / kBucket;
  }
  uint32_t cols_ = 0, rows_ = 0;
  std::vector<uint32_t> start_, items_;
  const std::vector<Component>* comps_ = nullptr;
};

// Shape of one star from adaptive moments, in samples.
struct Shape {
  float x = 0.0f, y = 0.0f;  // centroid, sample coordinates (centre of sample 0 at 0.5)
  float wxx = 0.0f, wyy = 0.0f, wxy = 0.0f;  // covariance of the sampled profile
  float shapeNoise = 0.0f;                   // variance that noise adds to the squared ellipticity
};

struct Eigen2 {
  float big = 0.0f, small = 0.0f, angle = 0.0f;
};

Eigen2 eigen(float xx, float yy, float xy) {
  Eigen2 e;
  const float mean = 0.5f * (xx + yy);
  const float r = std::sqrt(0.25f * (xx - yy) * (xx - yy) + xy * xy);
  e.big = mean + r;
  e.small = mean - r;
  e.angle = 0.5f * std::atan2(2.0f * xy, xx - yy);
  return e;
}

[[gnu::always_inline]] inline F32x4 splat(float v) {
  return F32x4{v, v, v, v};
}

// Square roots of four values, each as std::sqrt gives it.
[[gnu::always_inline]] inline F32x4 sqrt4(F32x4 v) {
#if defined(__SSE2__)
  return _mm_sqrt_ps(v);
#elif defined(__aarch64__)
  return vsqrtq_f32(v);
#else
  return F32x4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

[[gnu::always_inline]] inline I32x4 splat4(int32_t v) {
  return I32x4{v, v, v, v};
}

[[gnu::always_inline]] inline float sum4(F32x4 v) {
  return (v[0] + v[1]) + (v[2] + v[3]);
}

// e^x for |x| < 80, four at a time, within 2e-6 of the value: 2^(x log2 e) from the
// exponent's bits and, for its fraction f, sqrt(2) e^u with u = (f - 1/2) ln 2 as a
// polynomial of degree 6.
[[gnu::always_inline]] inline F32x4 exp4(F32x4 x) {
  F32x4 t = x * 1.44269504f;
  t = t < -125.0f ? splat(-125.0f) : t;
  t = t > 125.0f ? splat(125.0f) : t;
  I32x4 whole = __builtin_convertvector(t, I32x4);  // towards zero
  const F32x4 towardZero = __builtin_convertvector(whole, F32x4);
  whole += towardZero > t ? splat4(-1) : splat4(0);
  const F32x4 u = (t - __builtin_convertvector(whole, F32x4) - 0.5f) * 0.693147181f;
  const F32x4 p =
      1.41421356f *
      (1.0f + u * (1.0f + u * (0.5f + u * (1.0f / 6.0f +
                                           u * (1.0f / 24.0f +
                                                u * (1.0f / 120.0f + u * (1.0f / 720.0f)))))));
  const I32x4 bits = (whole + 127) << 23;
  F32x4 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// The window of a weight of covariance (wxx, wyy, wxy) about (cx, cy): 3 sigma along its
// major axis, clamped to the frame.
struct Window {
  int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  float ixx = 0.0f, iyy = 0.0f, ixy = 0.0f;  // the inverse covariance
};

bool windowOf(const SampleFrame& f, float cx, float cy, float wxx, float wyy, float wxy,
              Window& w) {
  const float det = wxx * wyy - wxy * wxy;
  if (!(det > 1e-6f)) return false;
  w.ixx = wyy / det;
  w.iyy = wxx / det;
  w.ixy = -wxy / det;
  const float big = 0.5f * (wxx + wyy) + std::sqrt(0.25f * (wxx - wyy) * (wxx - wyy) + wxy * wxy);
  const float half = std::min(kMaxAperture, std::ceil(3.0f * std::sqrt(big)));
  w.x0 = std::max<int64_t>(0, static_cast<int64_t>(cx - half));
  w.x1 = std::min<int64_t>(f.width - 1, static_cast<int64_t>(cx + half));
  w.y0 = std::max<int64_t>(0, static_cast<int64_t>(cy - half));
  w.y1 = std::min<int64_t>(f.height - 1, static_cast<int64_t>(cy + half));
  return true;
}

// The samples of the row dy below the weight's centre that the ellipse q <= 9 can reach
// (a sample to spare each side), within the window: the rest of the window weighs nothing.
// False when the ellipse misses the row.
[[gnu::always_inline]] inline bool rowSpan(const Window& w, float cx, float dy, int64_t& x0,
                                           int64_t& x1) {
  const float qMin = dy * dy * (w.iyy - w.ixy * w.ixy / w.ixx);
  if (!(qMin <= 9.0f)) return false;
  const float half = std::sqrt((9.0f - qMin) / w.ixx);
  const float mid = cx - 0.5f - w.ixy * dy / w.ixx;
  x0 = std::max(w.x0, static_cast<int64_t>(std::floor(mid - half)) - 1);
  x1 = std::min(w.x1, static_cast<int64_t>(std::ceil(mid + half)) + 1);
  return x0 <= x1;
}

// Four samples of row r from xx, the lanes past x1 marked out; a block that would leave
// the frame's row is read from a copy.
struct Lanes {
  F32x4 v;
  I32x4 in;
};

[[gnu::always_inline]] inline Lanes lanesAt(const float* r, int64_t xx, int64_t x1,
                                            uint32_t width) {
  const I32x4 lane = {0, 1, 2, 3};
  Lanes l;
  const int64_t left = x1 - xx;  // lanes 0 .. left are inside
  l.in = lane <= static_cast<int32_t>(std::min<int64_t>(left, 3));
  if (xx + 4 <= width) {
    l.v = load4(r + xx);
  } else {
    float tail[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int64_t k = 0; xx + k < width; ++k) tail[k] = r[xx + k];
    l.v = load4(tail);
  }
  return l;
}

// The weight exp(-q / 2) along a row, four samples a step: q is a quadratic in dx, so
// from one step to the next the weights change by a ratio that itself changes by a
// constant factor (e^(-16 ixx)), two products a step where an exponential would cost
// twenty. Over a row's few steps the products stay within 1e-5 of the exponential.
struct RowWeights {
  F32x4 w, ratio;
};

[[gnu::always_inline]] inline RowWeights rowWeights(const Window& win, F32x4 vdx, F32x4 qy,
                                                    F32x4 cross) {
  const F32x4 q = vdx * vdx * win.ixx + vdx * cross + qy;
  // q(dx + 4) - q(dx) = ixx (8 dx + 16) + 8 ixy dy, and cross is 2 ixy dy.
  const F32x4 rise = win.ixx * (8.0f * vdx + 16.0f) + 4.0f * cross;
  return RowWeights{exp4(-0.5f * q), exp4(-0.5f * rise)};
}

bool adaptiveMoments(const SampleFrame& f, const Sky& sky, float x, float y, float size,
                     float photonGain, Shape& out) {
  float cx = x, cy = y;
  float wxx = size * size, wyy = wxx, wxy = 0.0f;
  out.wxx = wxx;
  out.wyy = wyy;
  out.wxy = 0.0f;
  const float skyLevel = sky.level(x, y);
  const F32x4 lane = {0.0f, 1.0f, 2.0f, 3.0f}, zero = splat(0.0f);
  const F32x4 sky4 = splat(skyLevel);
  Window win;
  for (int iter = 0; iter < 10; ++iter) {
    if (!windowOf(f, cx, cy, wxx, wyy, wxy, win)) return false;
    const F32x4 step = splat(std::exp(-16.0f * win.ixx));
    double s0 = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (int64_t yy = win.y0; yy <= win.y1; ++yy) {
      const float* r = f.row(static_cast<uint32_t>(yy));
      const float dy = static_cast<float>(yy) + 0.5f - cy;
      int64_t x0 = 0, x1 = 0;
      if (!rowSpan(win, cx, dy, x0, x1)) continue;
      // A row's sums in single precision, four samples at a time, the window's in double.
      const F32x4 vdy = splat(dy);
      const F32x4 qy = vdy * vdy * win.iyy, cross = 2.0f * vdy * win.ixy;
      F32x4 vdx = splat(static_cast<float>(x0) + 0.5f - cx) + lane;
      RowWeights rw = rowWeights(win, vdx, qy, cross);
      F32x4 a0 = zero, ax = zero, axx = zero;
      for (int64_t xx = x0; xx <= x1; xx += 4) {
        const Lanes l = lanesAt(r, xx, x1, f.width);
        const F32x4 q = vdx * vdx * win.ixx + vdx * cross + qy;
        // Lanes outside the row's span (or non-finite ones the weight misses) add nothing.
        const F32x4 wv = l.in && q <= 9.0f ? rw.w * (l.v - sky4) : zero;
        const F32x4 wx = wv * vdx;
        a0 += wv;
        ax += wx;
        axx += wx * vdx;
        vdx += 4.0f;
        rw.w *= rw.ratio;
        rw.ratio *= step;
      }
      const float r0 = sum4(a0), rx = sum4(ax);
      s0 += static_cast<double>(r0);
      sx += static_cast<double>(rx);
      sy += static_cast<double>(r0 * dy);
      sxx += static_cast<double>(sum4(axx));
      syy += static_cast<double>(r0 * dy * dy);
      sxy += static_cast<double>(rx * dy);
    }
    if (!(s0 > 0.0)) return false;
    const double mx = sx / s0, my = sy / s0;
    // The weighted moments M of a Gaussian of covariance S under a weight W are
    // (S^-1 + W^-1)^-1: S = (M^-1 - W^-1)^-1, which the weight then follows, and at the
    // fixed point W = S = 2M. The weight is kept from shrinking below a sample, where a
    // star of a sample or two would collapse onto one row.
    const double mxx = sxx / s0 - mx * mx, myy = syy / s0 - my * my, mxy = sxy / s0 - mx * my;
    const double mdet = mxx * myy - mxy * mxy;
    if (!(mxx > 0.0) || !(myy > 0.0) || !(mdet > 0.0)) return false;
    const double dxx = myy / mdet - static_cast<double>(win.ixx);
    const double dyy = mxx / mdet - static_cast<double>(win.iyy);
    const double dxy = -mxy / mdet - static_cast<double>(win.ixy);
    const double ddet = dxx * dyy - dxy * dxy;
    float nxx, nyy, nxy;
    // The weighted centroid m of that Gaussian lies M S^-1 of the way from the weight's
    // centre to the star's: the step S M^-1 m lands on the star, where m alone would halve
    // the distance at each turn (W = S) and take ten turns to settle.
    double cxStep = mx, cyStep = my;
    if (dxx > 0.0 && dyy > 0.0 && ddet > 0.0) {
      const double sxx2 = dyy / ddet, syy2 = dxx / ddet, sxy2 = -dxy / ddet;
      nxx = static_cast<float>(sxx2);
      nyy = static_cast<float>(syy2);
      nxy = static_cast<float>(sxy2);
      const double ux = (myy * mx - mxy * my) / mdet, uy = (mxx * my - mxy * mx) / mdet;
      cxStep = sxx2 * ux + sxy2 * uy;
      cyStep = sxy2 * ux + syy2 * uy;
    } else {
      nxx = static_cast<float>(2.0 * mxx);
      nyy = static_cast<float>(2.0 * myy);
      nxy = static_cast<float>(2.0 * mxy);
    }
    // Steps are held to a sample, sizes to what a frame can hold.
    const float stepX = std::clamp(static_cast<float>(cxStep), -1.0f, 1.0f);
    const float stepY = std::clamp(static_cast<float>(cyStep), -1.0f, 1.0f);
    cx += stepX;
    cy += stepY;
    if (!(nxx > 0.0f) || !(nyy > 0.0f) || !(nxx * nyy - nxy * nxy > 0.0f)) return false;
    const float change =
        std::fabs(nxx - out.wxx) + std::fabs(nyy - out.wyy) + std::fabs(nxy - out.wxy);
    // A size beyond what a frame's star can have is scaled down whole, so that the
    // covariance stays positive definite.
    const float largest = eigen(nxx, nyy, nxy).big;
    const float shrink = largest > kMaxVariance ? kMaxVariance / largest : 1.0f;
    out.wxx = nxx * shrink;
    out.wyy = nyy * shrink;
    out.wxy = nxy * shrink;
    const Eigen2 e = eigen(out.wxx, out.wyy, out.wxy);
    const float lift = std::max(0.0f, kMinWeight - e.small);
    wxx = out.wxx + lift;
    wyy = out.wyy + lift;
    wxy = out.wxy;
    if (std::fabs(stepX) + std::fabs(stepY) < 3e-3f && change < 3e-3f * (out.wxx + out.wyy)) break;
    if (cx < 0.0f || cy < 0.0f || cx > static_cast<float>(f.width) ||
        cy > static_cast<float>(f.height))
      return false;
  }
  // The noise of the ellipticity (e1, e2) = (xx - yy, 2 xy) / (xx + yy) of the final weight's
  // sums: each sample's variance (sky and its own photons) times its pull on them.
  if (!windowOf(f, cx, cy, wxx, wyy, wxy, win)) return false;
  const F32x4 noise2 = splat(sky.sigma * sky.sigma), gain = splat(photonGain);
  const F32x4 step = splat(std::exp(-16.0f * win.ixx));
  double sxx = 0, syy = 0, sxy = 0, naa = 0, nab = 0, nbb = 0, ncc = 0, ncb = 0;
  for (int64_t yy = win.y0; yy <= win.y1; ++yy) {
    const float* r = f.row(static_cast<uint32_t>(yy));
    const float dy = static_cast<float>(yy) + 0.5f - cy;
    int64_t x0 = 0, x1 = 0;
    if (!rowSpan(win, cx, dy, x0, x1)) continue;
    const F32x4 vdy = splat(dy);
    const F32x4 qy = vdy * vdy * win.iyy, cross = 2.0f * vdy * win.ixy;
    F32x4 axx = zero, ayy = zero, axy = zero, aaa = zero, aab = zero, abb = zero, acc = zero,
          acb = zero;
    F32x4 vdx = splat(static_cast<float>(x0) + 0.5f - cx) + lane;
    RowWeights rw = rowWeights(win, vdx, qy, cross);
    for (int64_t xx = x0; xx <= x1; xx += 4, vdx += 4.0f, rw.w *= rw.ratio, rw.ratio *= step) {
      const Lanes l = lanesAt(r, xx, x1, f.width);
      const F32x4 q = vdx * vdx * win.ixx + vdx * cross + qy;
      const I32x4 in = l.in && q <= 9.0f;
      const F32x4 w = in ? rw.w : zero;
      const F32x4 v = in ? l.v - sky4 : zero;
      const F32x4 var = w * w * (noise2 + gain * (v > zero ? v : zero));
      const F32x4 dx2 = vdx * vdx, dy2 = vdy * vdy;
      const F32x4 a = dx2 - dy2, b = dx2 + dy2, c = 2.0f * vdx * vdy;
      const F32x4 wv = w * v;
      axx += wv * dx2;
      ayy += wv * dy2;
      axy += wv * vdx * vdy;
      aaa += var * a * a;
      aab += var * a * b;
      abb += var * b * b;
      acc += var * c * c;
      acb += var * c * b;
    }
    sxx += static_cast<double>(sum4(axx));
    syy += static_cast<double>(sum4(ayy));
    sxy += static_cast<double>(sum4(axy));
    naa += static_cast<double>(sum4(aaa));
    nab += static_cast<double>(sum4(aab));
    nbb += static_cast<double>(sum4(abb));
    ncc += static_cast<double>(sum4(acc));
    ncb += static_cast<double>(sum4(acb));
  }
  const double trace = sxx + syy;
  if (trace > 0.0) {
    const double e1 = (sxx - syy) / trace, e2 = 2.0 * sxy / trace;
    const double v1 = naa - 2.0 * e1 * nab + e1 * e1 * nbb;
    const double v2 = ncc - 2.0 * e2 * ncb + e2 * e2 * nbb;
    // The iteration doubles what the weighted sums see of a change in shape.
    out.shapeNoise = static_cast<float>(4.0 * (v1 + v2) / (trace * trace));
  }
  out.x = cx;
  out.y = cy;
  return true;
}

// sqrt(1 - b^2/a^2) of the moments, with noise's share of the ellipticity
// (a^2 - b^2) / (a^2 + b^2) taken out in quadrature. The sampling's 1/12 is left in: taken
// off a star of a sample or two (a mosaic's cells) it turns aliasing into elongation.
float eccentricityOf(const Eigen2& e, float shapeNoise) {
  const float trace = e.big + e.small;
  if (!(trace > 0.0f)) return 0.0f;
  const float eps = std::clamp((e.big - e.small) / trace, 0.0f, 1.0f);
  const float clean = std::sqrt(std::max(0.0f, eps * eps - shapeNoise));
  // b^2 / a^2 = (1 - eps) / (1 + eps).
  return std::sqrt(std::max(0.0f, 2.0f * clean / (1.0f + clean)));
}

// Median of the annulus from r0 to r1 around (x, y), from the samples under 48 points on
// each of three circles; false when it leaves the frame.
bool annulusSky(const SampleFrame& f, float x, float y, float r0, float r1, float& out) {
  if (x - r1 < 0.0f || y - r1 < 0.0f || x + r1 > static_cast<float>(f.width) ||
      y + r1 > static_cast<float>(f.height))
    return false;
  constexpr int kRings = 3, kPoints = 48;
  static const struct Circle {
    float c[kPoints], s[kPoints];
    Circle() {
      for (int k = 0; k < kPoints; ++k) {
        const float t = static_cast<float>(k) * (6.28318531f / kPoints);
        c[k] = std::cos(t);
        s[k] = std::sin(t);
      }
    }
  } circle;
  float values[kRings * kPoints], scratch[kRings * kPoints];
  size_t n = 0;
  const F32x4 cx = splat(x), cy = splat(y);
  for (int ring = 0; ring < kRings; ++ring) {
    const F32x4 r = splat(r0 + (r1 - r0) * (static_cast<float>(ring) + 0.5f) / 3.0f);
    for (int k = 0; k < kPoints; k += 4) {
      // The points four at a time; the samples under them one by one.
      const I32x4 xs = __builtin_convertvector(cx + r * load4(circle.c + k), I32x4);
      const I32x4 ys = __builtin_convertvector(cy + r * load4(circle.s + k), I32x4);
      for (int j = 0; j < 4; ++j) {
        const int32_t xx = xs[j], yy = ys[j];
        if (xx < 0 || yy < 0 || static_cast<uint32_t>(xx) >= f.width ||
            static_cast<uint32_t>(yy) >= f.height)
          continue;
        const float v = f.row(static_cast<uint32_t>(yy))[xx];
        values[n] = v;
        n += std::isfinite(v) ? 1 : 0;
      }
    }
  }
  if (n < 8) return false;
  out = selectKth(values, n, n / 2, scratch);
  return true;
}

struct Scratch {
  std::vector<float> growth;
};

// Flux and half-flux radius from the curve of growth within radius r.
bool growthCurve(const SampleFrame& f, float x, float y, float r, float skyLevel, Scratch& s,
                 float& flux, float& hfr, float& peak) {
  const size_t bins = static_cast<size_t>(std::ceil(r * kGrowthBins)) + 1;
  s.growth.assign(bins + 1, 0.0f);  // and one more for what lies outside r, not counted
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(x - r));
  const int64_t x1 = std::min<int64_t>(f.width - 1, static_cast<int64_t>(x + r));
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(y - r));
  const int64_t y1 = std::min<int64_t>(f.height - 1, static_cast<int64_t>(y + r));
  const float r2 = r * r;
  constexpr float kSplit2 = static_cast<float>(kSplitRadius * kSplitRadius);
  const F32x4 lane = {0.0f, 1.0f, 2.0f, 3.0f}, bins4 = splat(kGrowthBins), r2v = splat(r2);
  const F32x4 sky4 = splat(skyLevel);
  const I32x4 outside = splat4(static_cast<int32_t>(bins));
  const F32x4 offsets = {-0.375f, -0.125f, 0.125f, 0.375f};  // of the 4 x 4 points in a pixel
  // The points of a split pixel lie within kSplitRadius + 0.375 sqrt 2 of the centre:
  // inside r, unless r is near its smallest.
  constexpr float kPointsReach = static_cast<float>(kSplitRadius) + 0.54f;
  const bool pointsInside = kPointsReach * kPointsReach < r2;
  // A row's values and bins, four at a time; the sums then run in the row's order, as they
  // always have. The pixels split lie in one stretch of the row.
  constexpr size_t kSpan = 2 * static_cast<size_t>(kMaxAperture) + 8;
  alignas(16) float vals[kSpan], d2s[kSpan];
  alignas(16) int32_t bin[kSpan];
  float* growth = s.growth.data();
  peak = -1e30f;
  for (int64_t yy = y0; yy <= y1; ++yy) {
    const float* row = f.row(static_cast<uint32_t>(yy));
    const float dy = static_cast<float>(yy) + 0.5f - y;
    const F32x4 dy2 = splat(dy * dy);
    const size_t n = static_cast<size_t>(x1 - x0 + 1);
    for (size_t k = 0; k < n; k += 4) {
      const int64_t xx = x0 + static_cast<int64_t>(k);
      const F32x4 dx = splat(static_cast<float>(xx) + 0.5f - x) + lane;
      const F32x4 d2 = dx * dx + dy2;
      store4(vals + k, lanesAt(row, xx, x1, f.width).v - sky4);
      store4(d2s + k, d2);
      const I32x4 b = __builtin_convertvector(sqrt4(d2) * bins4, I32x4);
      const I32x4 counted = d2 < r2v ? b : outside;
      std::memcpy(bin + k, &counted, sizeof counted);
    }
    size_t k = 0;
    for (; k < n && !(d2s[k] < kSplit2); ++k) growth[bin[k]] += vals[k];
    for (; k < n && d2s[k] < kSplit2; ++k) {
      const float v = vals[k];
      peak = std::max(peak, v);
      // Spread over the pixel: 4 x 4 points at their own radii.
      const float part = v * (1.0f / 16.0f);
      const F32x4 px = splat(static_cast<float>(x0 + static_cast<int64_t>(k)) + 0.5f - x) + offsets;
      const F32x4 px2 = px * px;
      for (int sy = 0; sy < 4; ++sy) {
        const float py = dy + (static_cast<float>(sy) - 1.5f) * 0.25f;
        const F32x4 pd2 = px2 + splat(py * py);
        const I32x4 pb = __builtin_convertvector(sqrt4(pd2) * bins4, I32x4);
        int32_t at[4];
        if (pointsInside) {
          std::memcpy(at, &pb, sizeof at);
        } else {
          const I32x4 kept = pd2 < r2v ? pb : outside;
          std::memcpy(at, &kept, sizeof at);
        }
        growth[at[0]] += part;
        growth[at[1]] += part;
        growth[at[2]] += part;
        growth[at[3]] += part;
      }
    }
    for (; k < n; ++k) growth[bin[k]] += vals[k];
  }
  double total = 0.0;
  for (size_t i = 0; i < bins; ++i) total += static_cast<double>(s.growth[i]);
  if (!(total > 0.0) || !std::isfinite(total)) return false;  // samples at the type's limit
  const double half = total * 0.5;
  double cum = 0.0;
  hfr = r;
  for (size_t i = 0; i < bins; ++i) {
    const double next = cum + static_cast<double>(s.growth[i]);
    if (next >= half && s.growth[i] > 0.0f) {
      const double t = (half - cum) / static_cast<double>(s.growth[i]);
      hfr = static_cast<float>((static_cast<double>(i) + t) / static_cast<double>(kGrowthBins));
      break;
    }
    cum = next;
  }
  flux = static_cast<float>(total);
  return std::isfinite(flux) && std::isfinite(hfr);
}

// FWHM (geometric mean of the axes) from a fit to the log of the profile above
// floorFraction of the peak: a quadratic in r^2 (terms 3) or a Gaussian's line (terms 2).
// False with fewer than minPoints samples or a fit that does not fall.
bool fitProfile(const SampleFrame& f, const Shape& shape, float r, float skyLevel, float peak,
                float floorFraction, int terms, int minPoints, float& fwhm) {
  const Eigen2 e = eigen(shape.wxx, shape.wyy, shape.wxy);
  if (!(e.small > 0.0f) || !(peak > 0.0f)) return false;
  const float ratio = std::sqrt(e.small / e.big);  // b / a
  const float c = std::cos(e.angle), s = std::sin(e.angle);
  const float scale = std::sqrt(e.big * e.small);  // r^2 in units of the moments' area
  const float floor = floorFraction * peak;
  const float lnPeak = std::log(peak);
  double m[5] = {0, 0, 0, 0, 0};  // sums of w t^k
  double v[3] = {0, 0, 0};        // sums of w t^k ln(value)
  int points = 0;
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(shape.x - r));
  const int64_t x1 = std::min<int64_t>(f.width - 1, static_cast<int64_t>(shape.x + r));
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(shape.y - r));
  const int64_t y1 = std::min<int64_t>(f.height - 1, static_cast<int64_t>(shape.y + r));
  for (int64_t yy = y0; yy <= y1; ++yy) {
    const float* row = f.row(static_cast<uint32_t>(yy));
    const float dy = static_cast<float>(yy) + 0.5f - shape.y;
    for (int64_t xx = x0; xx <= x1; ++xx) {
      const float val = row[xx] - skyLevel;
      if (!(val > floor)) continue;
      const float dx = static_cast<float>(xx) + 0.5f - shape.x;
      const float p = dx * c + dy * s, q = -dx * s + dy * c;
      const double t = static_cast<double>((p * p * ratio + q * q / ratio) / scale);
      const double w = static_cast<double>(val / peak) * static_cast<double>(val / peak);
      const double ln = static_cast<double>(std::log(val) - lnPeak);
      double tk = 1.0;
      for (int k = 0; k < 5; ++k) {
        m[k] += w * tk;
        if (k < 3) v[k] += w * tk * ln;
        tk *= t;
      }
      ++points;
    }
  }
  if (points < minPoints) return false;
  double c1 = 0.0, c2 = 0.0;
  if (terms == 2) {
    // ln = c0 + c1 t.
    const double det = m[0] * m[2] - m[1] * m[1];
    if (!(std::fabs(det) > 1e-300)) return false;
    c1 = (m[0] * v[1] - m[1] * v[0]) / det;
  } else {
    // Normal equations of ln = c0 + c1 t + c2 t^2, solved by Cramer's rule.
    const double a[3][3] = {{m[0], m[1], m[2]}, {m[1], m[2], m[3]}, {m[2], m[3], m[4]}};
    auto det3 = [](const double q[3][3]) {
      return q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1]) -
             q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0]) +
             q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]);
    };
    const double det = det3(a);
    if (!(std::fabs(det) > 1e-300)) return false;
    double coef[3];
    for (int k = 0; k < 3; ++k) {
      double b[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b[i][j] = j == k ? v[i] : a[i][j];
      coef[k] = det3(b) / det;
    }
    c1 = coef[1];
    c2 = coef[2];
  }
  if (!(c1 < 0.0)) return false;
  // Half of the fitted peak: c1 t + c2 t^2 = -ln 2, the smallest positive root.
  double t = -static_cast<double>(kLn2) / c1;
  if (std::fabs(c2) > 1e-9) {
    const double disc = c1 * c1 - 4.0 * c2 * static_cast<double>(kLn2);
    if (disc >= 0.0) {
      const double root = std::sqrt(disc);
      const double ta = (-c1 - root) / (2.0 * c2), tb = (-c1 + root) / (2.0 * c2);
      double best = -1.0;
      for (double cand : {ta, tb})
        if (cand > 0.0 && (best < 0.0 || cand < best)) best = cand;
      if (best > 0.0) t = best;
    }
  }
  const double width2 = 4.0 * t * static_cast<double>(scale) -
                        8.0 * static_cast<double>(kLn2) * static_cast<double>(kSampling);
  if (!(width2 > 0.0) || !std::isfinite(width2)) return false;
  fwhm = static_cast<float>(std::sqrt(width2));
  return true;
}

// The quadratic where the star spans enough samples for it; a Gaussian from further down
// the profile for a star of a few samples (an undersampled star, a mosaic's cells).
bool profileFwhm(const SampleFrame& f, const Shape& shape, float r, float skyLevel, float peak,
                 float& fwhm) {
  return fitProfile(f, shape, r, skyLevel, peak, kFitFloor, 3, 8, fwhm) ||
         fitProfile(f, shape, r, skyLevel, peak, kFitFloorSmall, 2, 3, fwhm);
}

// A clipped core: the format's ceiling reached, or a flat top at the frame's maximum,
// within 3 samples of (x, y).
bool saturatedAt(const SampleFrame& f, float x, float y, float plateau) {
  float top = -1e30f;
  uint32_t flat = 0;
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(x - 3.0f));
  const int64_t x1 = std::min<int64_t>(f.width - 1, static_cast<int64_t>(x + 3.0f));
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(y - 3.0f));
  const int64_t y1 = std::min<int64_t>(f.height - 1, static_cast<int64_t>(y + 3.0f));
  for (int64_t yy = y0; yy <= y1; ++yy)
    for (int64_t xx = x0; xx <= x1; ++xx) {
      const float v = f.row(static_cast<uint32_t>(yy))[xx];
      top = std::max(top, v);
      if (v >= plateau) ++flat;
    }
  return (f.fullScale > 0.0f && top >= kSaturatedFraction * f.fullScale) || flat >= kPlateauSamples;
}

// The samples a star's window and annulus (of a few FWHMs) are likely to touch, into the cache.
void prefetchAround(const SampleFrame& f, const Component& c) {
  constexpr int64_t kReach = 16;  // samples each way
  constexpr int64_t kLine = 16;   // floats of a cache line
  const int64_t cx = 2 * int64_t{c.px} + 1, cy = 2 * int64_t{c.py} + 1;
  const int64_t x0 = std::max<int64_t>(0, cx - kReach);
  const int64_t x1 = std::min<int64_t>(f.width - 1, cx + kReach);
  for (int64_t y = std::max<int64_t>(0, cy - kReach);
       y <= std::min<int64_t>(f.height - 1, cy + kReach); ++y) {
    const float* row = f.row(static_cast<uint32_t>(y));
    for (int64_t x = x0; x <= x1; x += kLine) __builtin_prefetch(row + x);
    __builtin_prefetch(row + x1);
  }
}

float median(std::vector<float> v) {
  return medianOf(v);
}

}  // namespace

double pixelScaleOf(const ImageDesc& desc) {
  const Metadata md = extractMetadata(desc);
  if (md.imageScale.has && md.imageScale.value > 0.0) return md.imageScale.value;
  // CDELT and CD are degrees only on celestial axes (a spectrum's or a bare image's are not).
  const std::string axis = desc.keywordValue("CTYPE1", "");
  bool celestial = false;
  for (const char* kind : {"RA--", "DEC-", "GLON", "GLAT", "ELON", "ELAT"})
    celestial = celestial || axis.rfind(kind, 0) == 0;
  if (!celestial) return 0.0;
  // The area of a pixel on the sky is the determinant of the pixel-to-sky matrix: CD, or else
  // CDELT times PC (identity when absent; some writers keep the scale in PC, CDELT 1).
  const auto matrixScale = [&](const char* prefix, double& det) {
    double m11 = 0.0, m12 = 0.0, m21 = 0.0, m22 = 0.0;
    const std::string p = prefix;
    const bool given = desc.keywordDouble((p + "1_1").c_str(), m11) |
                       desc.keywordDouble((p + "1_2").c_str(), m12) |
                       desc.keywordDouble((p + "2_1").c_str(), m21) |
                       desc.keywordDouble((p + "2_2").c_str(), m22);
    det = m11 * m22 - m12 * m21;
    return given;
  };
  double det = 0.0;
  if (!matrixScale("CD", det)) {
    double a = 0.0, b = 0.0;
    if (!desc.keywordDouble("CDELT1", a) || !desc.keywordDouble("CDELT2", b)) return 0.0;
    double pc = 1.0;
    if (matrixScale("PC", pc))
      det = a * b * pc;
    else
      det = a * b;
  }
  det = std::fabs(det);
  return det > 0.0 && std::isfinite(det) ? std::sqrt(det) * 3600.0 : 0.0;
}

Status measureSamples(const SampleFrame& f, const MeasureOptions& opts, FrameMeasures& out) {
  out.cell = f.cell;
  out.cfa = f.cfa;
  out.starList.clear();
  if (f.width < 8 || f.height < 8 || !f.buffer) return Status::Malformed;
  Sky sky;
  if (!sky.build(f)) return Status::ResourceLimit;
  const float cellPx = static_cast<float>(f.cell);
  out.background = sky.background;
  out.noise = sky.sigma;
  if (!(sky.sigma > 0.0f) || !std::isfinite(sky.sigma)) return Status::Ok;  // a flat frame

  Detection d;
  const float threshold = kDetectSigma * kSmoothNoise * sky.sigma;
  if (Status s = detect(f, sky, threshold, opts.cancel, d); s != Status::Ok) return s;
  out.crowded = d.crowded;
  std::vector<uint8_t> counted(d.components.size(), 0);
  uint32_t detections = 0;
  for (size_t i = 0; i < d.components.size(); ++i)
    if (d.components[i].area >= kMinArea) {
      counted[i] = 1;
      ++detections;
    }
  out.detections = detections;
  PeakGrid grid;
  if (!grid.build(d.components, counted, f.width, f.height)) return Status::ResourceLimit;

  // Beyond the bound, every k-th detection: spread over the frame and over brightness.
  const uint32_t stride =
      detections > kMaxMeasured ? (detections + kMaxMeasured - 1) / kMaxMeasured : 1;
  if (stride > 1) out.crowded = true;
  std::vector<float> hfrs, fwhms, eccs, brightHfrs, brightFwhms, brightEccs;
  Scratch scratch;
  const float plateau = 0.999f * d.frameMax;
  // Photon noise per unit of signal, at most what the sky's own noise allows (a camera's
  // offset makes the sky look brighter than its photons): it never over-corrects.
  const float photonGain = sky.background > 0.0f ? sky.sigma * sky.sigma / sky.background : 0.0f;
  uint32_t seen = 0;
  for (size_t i = 0; i < d.components.size(); ++i) {
    if (!counted[i]) continue;
    if (seen++ % stride != 0) continue;
    if ((out.measured & 255) == 0 && opts.cancel && opts.cancel->load(std::memory_order_acquire))
      return Status::Canceled;
    ++out.measured;
    const Component& c = d.components[i];
    // The plane is far larger than the caches: the star after next is fetched while this
    // one is measured, so that its window does not wait on memory.
    for (size_t k = i + 1, ahead = 0; k < d.components.size(); ++k)
      if (counted[k] && ++ahead == 2) {
        prefetchAround(f, d.components[k]);
        break;
      }
    Star star;
    // The iteration grows a small weight to the star's size in a few cheap steps.
    const float size = 1.0f;
    Shape shape;
    float r = 0.0f, skyLevel = 0.0f, flux = 0.0f, hfr = 0.0f, peak = 0.0f, fwhm = 0.0f;
    Eigen2 e;
    bool ok = adaptiveMoments(f, sky, static_cast<float>(2 * c.px + 1),
                              static_cast<float>(2 * c.py + 1), size, photonGain, shape);
    const float px = static_cast<float>(2 * c.px + 1), py = static_cast<float>(2 * c.py + 1);
    if (saturatedAt(f, px, py, plateau)) {
      // Measured no further: a clipped profile has no true width.
      ok = false;
      star.x = px * cellPx;
      star.y = py * cellPx;
      star.fate = StarFate::Saturated;
    } else if (ok) {
      e = eigen(shape.wxx, shape.wyy, shape.wxy);
      r = std::clamp(kApertureFwhm * kFwhmSigma * std::sqrt(e.big), 4.0f, kMaxAperture);
      star.x = shape.x * cellPx;
      star.y = shape.y * cellPx;
      if (!annulusSky(f, shape.x, shape.y, r + 1.0f, r + 4.0f, skyLevel)) {
        star.fate = StarFate::Edge;
        ok = false;
      }
    } else {
      star.x = px * cellPx;
      star.y = py * cellPx;
      star.fate = StarFate::Failed;
    }
    if (ok && !growthCurve(f, shape.x, shape.y, r, skyLevel, scratch, flux, hfr, peak)) {
      star.fate = StarFate::Failed;
      ok = false;
    }
    const float corrected =
        std::sqrt(std::max(hfr * hfr - 2.0f * kLn2 * 2.0f * kSampling, 0.0625f * hfr * hfr));
    // Noise can bend the fit of a faint star's few samples anywhere; a width that no star's
    // profile has beside its half-flux radius is such a fit, and the moments' Gaussian
    // width stands in.
    if (ok &&
        (!profileFwhm(f, shape, r, skyLevel, peak, fwhm) ||
         fwhm < kFwhmPerHfrLow * 2.0f * corrected || fwhm > kFwhmPerHfrHigh * 2.0f * corrected)) {
      const float a = std::max(e.big - kSampling, 0.01f), b = std::max(e.small - kSampling, 0.01f);
      fwhm = kFwhmSigma * std::sqrt(std::sqrt(a * b));
    }
    if (ok) {
      star.flux = flux;
      star.peak = peak;
      star.hfr = corrected * cellPx;
      star.fwhm = fwhm * cellPx;
      star.eccentricity = eccentricityOf(e, shape.shapeNoise);
      star.angle = e.angle;
      if (blendedComponent(f, sky, d, c, threshold) ||
          grid.neighbourWithin(static_cast<uint32_t>(i), shape.x, shape.y, r))
        star.fate = StarFate::Blended;
    }
    switch (star.fate) {
      case StarFate::Kept:
        ++out.stars;
        hfrs.push_back(star.hfr);
        fwhms.push_back(star.fwhm);
        eccs.push_back(star.eccentricity);
        if (star.peak >= kSizeSnr * sky.sigma) {
          brightHfrs.push_back(star.hfr);
          brightFwhms.push_back(star.fwhm);
          brightEccs.push_back(star.eccentricity);
        }
        break;
      case StarFate::Saturated: ++out.saturated; break;
      case StarFate::Blended: ++out.blended; break;
      case StarFate::Edge: ++out.edge; break;
      case StarFate::Failed: break;
    }
    if (opts.keepStars && !tryAllocate([&] { out.starList.push_back(star); }))
      return Status::ResourceLimit;
  }
  if (brightHfrs.size() >= kSizeStars) {
    hfrs.swap(brightHfrs);
    fwhms.swap(brightFwhms);
    eccs.swap(brightEccs);
  }
  if (out.stars > 0) {
    out.hfr = median(std::move(hfrs));
    out.fwhm = median(std::move(fwhms));
    out.eccentricity = median(std::move(eccs));
  }
  return Status::Ok;
}

void describeFrameOf(const ImageDesc& desc, FrameMeasures& out) {
  if (desc.frames.count == 0) return;
  out.seriesFrame = desc.frames.shown + 1;
  out.seriesFrames = desc.frames.count;
  out.sharpestOf = desc.frames.sampled > 1 ? desc.frames.ranked : 0;
}

Status measureImage(Reader& reader, const ImageDesc& desc, const MeasureOptions& opts,
                    FrameMeasures& out, SampleFrame& samples) {
  out = FrameMeasures();
  SampleFrameOptions fo = opts.frame;
  if (!fo.cancel) fo.cancel = opts.cancel;
  if (Status s = readSampleFrame(reader, desc, fo, samples); s != Status::Ok) return s;
  out.width = static_cast<uint32_t>(std::min<uint64_t>(desc.image.width, UINT32_MAX));
  out.height = static_cast<uint32_t>(std::min<uint64_t>(desc.image.height, UINT32_MAX));
  out.pixelScale = pixelScaleOf(desc);
  const Status s = measureSamples(samples, opts, out);
  describeFrameOf(desc, out);
  return s;
}

Status measureImage(Reader& reader, const ImageDesc& desc, const MeasureOptions& opts,
                    FrameMeasures& out) {
  SampleFrame samples;
  return measureImage(reader, desc, opts, out, samples);
}

Status measureFile(const char* path, const MeasureOptions& opts, FrameMeasures& out,
                   SampleFrame& samples) {
  out = FrameMeasures();
  FileReader reader;
  if (!path || !reader.open(path)) return Status::ReadError;
  ImageDesc desc;
  if (Status s = openImage(reader, desc, -1); s != Status::Ok) return s;
  return measureImage(reader, desc, opts, out, samples);
}

Status measureFile(const char* path, const MeasureOptions& opts, FrameMeasures& out) {
  SampleFrame samples;
  return measureFile(path, opts, out, samples);
}

}  // namespace sv
