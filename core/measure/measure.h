// Star measures of one frame, from its full-resolution pixels: the sky's background and
// noise, the stars above a threshold in noise units, and per star its centroid, flux,
// half-flux radius, FWHM and shape. docs/measures.md says the same for users.
//
// 1. Samples: the main image as one plane of floats (core/decode/sample_frame.h); a
//    colour-filter mosaic is measured on the luminance of its 2x2 cells (super-pixels).
//    Every size reported is scaled back to the sensor's pixels (a super-pixel is 2 px), so
//    mono and colour frames of one camera read alike and the header's image scale applies.
// 2. Sky: the plane is cut into meshes of 128 x 128 samples; in each, the median and MAD of
//    every eighth sample of every eighth row (sixteenth on a large frame), once clipped at
//    median + 3 sigma, give
//    the mesh's level and sigma (MAD x 1.4826). A 3 x 3 median over the meshes drops those
//    a large object fills; the sky under a pixel is the bilinear blend of the mesh levels.
//    The frame's background is the median mesh level, its noise the median mesh sigma.
// 3. Detection: the sky-subtracted plane is summed over 2 x 2 samples and smoothed with the
//    3 x 3 binomial kernel; pixels above kDetectSigma times the smoothed noise (white noise
//    assumed: 0.75 sigma of a sample) form 8-connected components of at least
//    kMinArea binned pixels. Local maxima inside a component count as separate stars when
//    they reach kBlendRatio of the brightest and twice the threshold, and the samples dip
//    between them below kSaddleRatio of the fainter one: the component is then blended.
// 4. Each star, on the samples: an adaptive (Gaussian-weighted, elliptical) moment
//    iteration gives the centroid and the second moments (each turn the weight takes the
//    covariance S a Gaussian star would have, and its centre steps by S M^-1 times the
//    weighted centroid's offset, which lands on a Gaussian's centre; at most ten turns,
//    until the centre moves by under 0.003 samples and the covariance by under 0.3 %);
//    eccentricity = sqrt(1 - b^2/a^2) from their eigenvalues, with the share of noise in
//    the shape taken out. The aperture R is kApertureFwhm times the moments' FWHM along
//    the major axis (at least 4 samples); the local sky is the median of the annulus
//    R + 1 .. R + 4 around it.
//    - flux: the sky-subtracted sum within R;
//    - HFR: the radius of the circle around the centroid holding half the flux (SExtractor's
//      FLUX_RADIUS 0.5; N.I.N.A.'s HFR, half ASTAP's HFD), from a curve of growth with each
//      pixel near the centre split 4 x 4, corrected for the two pixel-sized blurs that
//      sampling and the split add (2 ln 2 x 1/6 sample^2 off HFR^2, exact for a Gaussian);
//    - FWHM: the width at half the fitted peak of a quadratic in r^2 fitted to the log of the
//      samples above kFitFloor of the peak, r measured in the ellipse of the moments scaled
//      to a circle of the same area (so the FWHM of an elongated star is sqrt(major x
//      minor)), less the sampling's blur (8 ln 2 / 12 sample^2 off FWHM^2). A Gaussian is a
//      quadratic with no r^4 term and a Moffat profile is close to one down to a fifth. A
//      star with fewer than 8 samples above a fifth (undersampled, or a mosaic's cells) is
//      fitted as a Gaussian to the samples above kFitFloorSmall of the peak.
// 5. Exclusions: a star is left out of the frame's figures when its peak reaches
//    kSaturatedFraction of the format's full scale (or, for floating-point samples, when
//    kPlateauSamples of its samples lie within 0.1 % of the frame's maximum), when its
//    aperture and annulus do not fit inside the frame (edge), when it is blended or another
//    detection lies inside its aperture, or when its moments or curve of growth fail. A
//    FWHM fit outside kFwhmPerHfrLow .. kFwhmPerHfrHigh times twice the HFR is one that
//    noise bent: the Gaussian FWHM of the moments stands in for it. The frame's
//    figures are the count of the stars kept and the medians of their HFR, FWHM and eccentricity.
// Bounds: at most kMaxRuns runs of detected pixels and kMaxMeasured stars measured (spread
// evenly over the detections); a frame beyond them is measured on what fits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/status.h"
#include "core/decode/sample_frame.h"
#include "core/image/image_desc.h"
#include "core/io/reader.h"

namespace sv {

constexpr float kDetectSigma = 5.0f;         // detection threshold, in smoothed-noise units
constexpr uint32_t kMinArea = 3;             // binned pixels of a component
constexpr float kBlendRatio = 0.05f;         // a second maximum this bright is a star
constexpr float kSaddleRatio = 0.75f;        // ... when the profile dips below this between
constexpr float kApertureFwhm = 3.0f;        // aperture radius in FWHMs of the moments
constexpr float kFitFloor = 0.2f;            // FWHM fit uses samples above this of the peak
constexpr float kFitFloorSmall = 0.05f;      // ... or this, for a star of few samples
constexpr float kFwhmPerHfrLow = 0.5f;       // FWHM / (2 HFR) of a believable fit, from
constexpr float kFwhmPerHfrHigh = 1.4f;      // a cusped profile to a flat-topped one
constexpr float kSaturatedFraction = 0.98f;  // of the format's full scale
constexpr uint32_t kPlateauSamples = 3;
constexpr float kSizeSnr = 10.0f;  // peak over the sky's sigma of a star the medians use
constexpr size_t kSizeStars = 5;
constexpr uint32_t kMaxRuns = 1u << 19;
constexpr uint32_t kMaxMeasured = 20000;

// Why a detected star does not count.
enum class StarFate : uint8_t { Kept = 0, Saturated = 1, Blended = 2, Edge = 3, Failed = 4 };

// One detected star, in the picture's pixels (rows top to bottom, the centre of the
// top-left pixel at 0.5, 0.5): sizes in pixels whatever the sampling.
struct Star {
  float x = 0.0f, y = 0.0f;
  float flux = 0.0f;  // sky-subtracted, on the display scale, summed over samples
  float peak = 0.0f;  // highest sample above the sky
  float hfr = 0.0f;
  float fwhm = 0.0f;
  float eccentricity = 0.0f;
  float angle = 0.0f;  // of the major axis, radians from +x towards +y
  StarFate fate = StarFate::Kept;
};

struct FrameMeasures {
  uint32_t width = 0, height = 0;  // of the image, in pixels
  uint32_t cell = 1;               // pixels per sample along each side (2: a mosaic's cells)
  bool cfa = false;
  uint32_t detections = 0;  // components above the threshold
  uint32_t measured = 0;    // of them, measured (all unless over kMaxMeasured)
  uint32_t stars = 0;       // kept: the frame's figures come from these
  uint32_t saturated = 0, blended = 0, edge = 0;
  bool crowded = false;  // a bound was reached: figures from part of the frame
  // Medians over the kept stars, in pixels; 0 when no star was kept.
  float hfr = 0.0f, fwhm = 0.0f, eccentricity = 0.0f;
  float background = 0.0f;     // sky level, display scale (0 black, 1 the format's white)
  float noise = 0.0f;          // sky sigma of one sample, display scale
  double pixelScale = 0.0;     // arcseconds per pixel from the header; 0 when unknown
  std::vector<Star> starList;  // every measured star, kept or not, when asked for
  // A capture (SER) is measured on the frame its pictures show: that frame, from 1, of how
  // many, and of how many it was chosen as the sharpest (0: not ranked). 0 for an image.
  uint64_t seriesFrame = 0, seriesFrames = 0;
  uint32_t sharpestOf = 0;
};

struct MeasureOptions {
  SampleFrameOptions frame;
  bool keepStars = false;  // fill FrameMeasures::starList
  const std::atomic<bool>* cancel = nullptr;
};

// HFR or FWHM in arcseconds; 0 when the scale is unknown.
inline double toArcsec(const FrameMeasures& m, float pixels) {
  return m.pixelScale > 0.0 ? m.pixelScale * static_cast<double>(pixels) : 0.0;
}

// Arcseconds per pixel: XPIXSZ/FOCALLEN or the XISF instrument properties, then CDELT or
// the CD matrix; 0 when the header gives none.
double pixelScaleOf(const ImageDesc& desc);

// Measures a plane of samples (cell pixels each); samples that are not finite are left out
// of the sky and never make a star. The caller fills the image size and the scale;
// Canceled when the flag is set, Malformed for a plane under 8 x 8.
Status measureSamples(const SampleFrame& frame, const MeasureOptions& opts, FrameMeasures& out);

// Which frame of a capture desc describes, into out's series fields; nothing for an image.
void describeFrameOf(const ImageDesc& desc, FrameMeasures& out);

// Reads desc's main image from reader and measures it. samples holds the plane between
// calls: a caller measuring many frames passes the same one and pays for its memory once.
Status measureImage(Reader& reader, const ImageDesc& desc, const MeasureOptions& opts,
                    FrameMeasures& out, SampleFrame& samples);
Status measureImage(Reader& reader, const ImageDesc& desc, const MeasureOptions& opts,
                    FrameMeasures& out);

// Opens, recognises and measures the file at path: ReadError when it cannot be opened,
// NotRecognized when it is no image we read, and the failures of measureImage.
Status measureFile(const char* path, const MeasureOptions& opts, FrameMeasures& out,
                   SampleFrame& samples);
Status measureFile(const char* path, const MeasureOptions& opts, FrameMeasures& out);

}  // namespace sv
