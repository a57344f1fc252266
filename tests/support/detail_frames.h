// Small frames of every kind a file manager's module reads, each with the observation
// details a capture program writes, for the module tests and the columns bench.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fits_writer.h"
#include "tests/support/lmproj_writer.h"
#include "tests/support/tiled_fits_writer.h"
#include "tests/support/xisf_writer.h"

namespace sv::test {

struct DetailFrame {
  const char* name;  // file name, with the extension the desktop types it by
  const char* mime;  // the type the desktop gives it
  std::vector<uint8_t> bytes;
  const char* object;  // the object its header names
};

// FITS keywords as N.I.N.A. writes them: a light frame of NGC 7023 through Ha.
inline FitsWriter& capturedCards(FitsWriter& w, bool withObject = true) {
  if (withObject) w.str("OBJECT", "NGC 7023");
  return w.str("IMAGETYP", "LIGHT")
      .str("FILTER", "Ha")
      .cardDouble("EXPTIME", 300)
      .cardDouble("GAIN", 100)
      .cardDouble("CCD-TEMP", -10)
      .card("XBINNING", 2)
      .card("YBINNING", 2)
      .str("DATE-OBS", "2024-07-30T22:44:36.118")
      .str("INSTRUME", "ZWO ASI2600MM Pro")
      .str("TELESCOP", "RedCat 51")
      .cardDouble("SITELAT", 48.25)
      .cardDouble("SITELONG", 8.5);
}

inline std::vector<uint8_t> capturedFits() {
  FitsWriter w;
  w.primary(16, {8, 6}).card("BZERO", 32768);
  capturedCards(w).end().zeros(8 * 6 * 2);
  return w.bytes();
}

// The same details as XISF properties, as PixInsight keeps them.
inline std::vector<uint8_t> capturedXisf() {
  XisfWriter w;
  w.image(8, 6)
      .sky()
      .property("Observation:Object:Name", "String", "NGC 7023")
      .property("Image:Type", "String", "Light")
      .property("Instrument:Filter:Name", "String", "Ha")
      .property("Instrument:ExposureTime", "Float32", "300")
      .property("Instrument:Sensor:Temperature", "Float32", "-10")
      .property("Instrument:Camera:Name", "String", "ZWO ASI2600MM Pro")
      .property("Instrument:Telescope:Name", "String", "RedCat 51")
      .property("Instrument:Camera:XBinning", "UInt8", "2")
      .property("Instrument:Camera:YBinning", "UInt8", "2")
      .property("Observation:Time:Start", "TimePoint", "2024-07-30T22:44:36.118Z")
      .property("Observation:Location:Latitude", "Float64", "48.25")
      .property("Observation:Location:Longitude", "Float64", "8.5")
      .keyword("GAIN", "100");
  return w.bytes();
}

// Tile-compressed, as fpack and Siril write it: the details sit in the table's header, whose
// object the tile writer names itself (M 42).
inline std::vector<uint8_t> capturedFz() {
  TiledFits t = tiledFrame("RICE_1", 16, 8, 6);
  FitsWriter cards;
  capturedCards(cards, false);
  const std::vector<uint8_t>& raw = cards.bytes();
  for (size_t at = 0; at + 80 <= raw.size(); at += 80) {
    std::string card(raw.begin() + long(at), raw.begin() + long(at) + 80);
    if (card.find_first_not_of(' ') != std::string::npos) t.extraCards.push_back(card);
  }
  return t.bytes();
}

// Every kind, with the same details: FITS, .fz, .fits.gz, XISF and a Lumora project.
inline std::vector<DetailFrame> detailFrames() {
  const std::vector<uint8_t> fits = capturedFits();
  const std::vector<uint8_t> xisf = capturedXisf();
  return {
      {"light.fits", "image/fits", fits, "NGC 7023"},
      {"light.fits.fz", "image/fits", capturedFz(), "M 42"},
      {"light.fits.gz", "application/x-compressed-fits", gzipFile(fits), "NGC 7023"},
      {"light.xisf", "image/x-xisf", xisf, "NGC 7023"},
      {"light.lmproj", "application/x-lumora-project",
       LmProjWriter().manifest("image.0.id=a\nrole.source=a\n").image(xisf).bytes(), "NGC 7023"},
  };
}

}  // namespace sv::test
