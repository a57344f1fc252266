#include "core/open/open_image.h"

#include "core/base/failure.h"
#include "core/fits/fits.h"
#include "core/image/image_desc.h"
#include "core/io/gzip_reader.h"
#include "core/ser/ser.h"
#include "core/xisf/lmproj.h"
#include "core/xisf/xisf.h"

namespace sv {

namespace {

// The XISF image inside a project file, read through a window onto the container.
Status openProjectImage(Reader& reader, const Limits& limits, ImageDesc& desc) {
  LmProjImage found;
  if (Status s = findLmProjImage(reader, found); s != Status::Ok) return s;
  SliceReader slice(&reader, found.offset, found.size);
  if (Status s = readXisfHeader(slice, desc, -1, limits); s != Status::Ok) return s;
  // The decoder reads through the container's reader, so positions become absolute.
  if (desc.image.location == Location::Attachment) desc.image.position += found.offset;
  if (desc.hasThumbnail && desc.thumbnail.location == Location::Attachment)
    desc.thumbnail.position += found.offset;
  desc.container = Container::LumoraProject;
  desc.imageCount = static_cast<int32_t>(found.count);
  return Status::Ok;
}

}  // namespace

Status openImage(Reader& reader, ImageDesc& desc, int imageIndex) {
  return openImage(reader, desc, imageIndex, Limits());
}

Status openImage(Reader& reader, ImageDesc& desc, int imageIndex, const Limits& limits) {
  desc = ImageDesc();
  if (looksLikeXisf(reader)) return readXisfHeader(reader, desc, imageIndex, limits);
  if (looksLikeFits(reader)) return readFitsHeader(reader, desc, limits);
  if (isLmProj(reader)) return openProjectImage(reader, limits, desc);
  if (looksLikeSer(reader)) return readSerHeader(reader, desc, limits);
  if (looksLikeGzip(reader)) {
    // A gzipped FITS file: the header walk reads forward through the inflated bytes.
    GzipStreamReader gz(reader);
    if (Status s = gz.init(); s != Status::Ok) {
      const FailureNote why = currentFailure();
      return failWith(Status::NotRecognized, "a gzip file Skyvane cannot inflate: %s",
                      why.status == s && why.text[0] ? why.text : statusText(s));
    }
    if (!looksLikeFits(gz))
      return failWith(Status::NotRecognized, "a gzip file that holds no FITS file");
    Status s = readFitsHeader(gz, desc, limits);
    desc.gzipped = true;
    return s;
  }
  return Status::NotRecognized;
}

}  // namespace sv
