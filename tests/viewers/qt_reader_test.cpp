// The Qt image-format plugin through QImageReader, built once against Qt 6 and once
// against Qt 5; QT_PLUGIN_PATH points at the build's plugins of the same major version.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_processes.h"
#include "tests/support/fits_writer.h"
#include "tests/support/hostile_files.h"
#include "tests/support/large_frames.h"
#include "tests/support/png_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/sample_files.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xisf_writer.h"

// One suite name per Qt major, so that ctest tells the two programs' cases apart.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#define SV_QT_SUITE Qt6ImageReader
#else
#define SV_QT_SUITE Qt5ImageReader
#endif

namespace {

std::vector<uint8_t> fitsHeaderOnly(uint64_t w, uint64_t h) {
  sv::test::FitsWriter fw;
  fw.primary(16, {w, h});
  fw.card("BZERO", 32768);
  fw.end();
  return fw.bytes();
}

QByteArray asBytes(const std::vector<uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()));
}

std::string sample(const char* rel) {
  const std::string path = std::string(SV_SHARED_SAMPLES) + "/" + rel;
  return QFile::exists(QString::fromStdString(path)) ? path : std::string();
}

// RGB bytes of an image without row padding.
std::vector<uint8_t> rgbOf(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  std::vector<uint8_t> out;
  for (int y = 0; y < rgb.height(); ++y) {
    const uint8_t* line = rgb.constScanLine(y);
    out.insert(out.end(), line, line + 3 * rgb.width());
  }
  return out;
}

TEST(SV_QT_SUITE, ListsTheTypesAndFormats) {
  const QList<QByteArray> mimes = QImageReader::supportedMimeTypes();
  for (const char* type : {"image/x-xisf", "application/fits", "image/fits", "image/x-fits",
                           "application/x-lumora-project", "application/x-compressed-fits",
                           "image/x-ser", "video/ser"})
    EXPECT_TRUE(mimes.contains(type)) << type;
  const QList<QByteArray> formats = QImageReader::supportedImageFormats();
  for (const char* key : {"xisf", "fits", "lmproj", "ser"})
    EXPECT_TRUE(formats.contains(key)) << key;
}

// The header is all there is: no pixel data at all, yet the size is known.
TEST(SV_QT_SUITE, SizeComesFromTheHeaderAlone) {
  struct Case {
    uint64_t w, h;
    int expectW, expectH;
  } cases[] = {{4000, 3000, 4000, 3000}, {40000, 30000, 8000, 6000}};  // the latter averaged 5 x 5
  for (const Case& c : cases) {
    QByteArray bytes = asBytes(fitsHeaderOnly(c.w, c.h));
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer);
    EXPECT_TRUE(reader.canRead());
    EXPECT_EQ(reader.format(), QByteArray("fits"));
    EXPECT_EQ(reader.size(), QSize(c.expectW, c.expectH));
    EXPECT_EQ(buffer.pos(), 0);           // left where it was for the read that follows
    EXPECT_TRUE(reader.read().isNull());  // and there are no pixels to read
  }
}

// By content, whatever the name says.
TEST(SV_QT_SUITE, RecognisesFilesByTheirBytes) {
  sv::test::TempDir dir;
  sv::test::XisfWriter w;
  w.image(64, 48).sky(2);
  const std::string path = dir.write("picture.dat", w.bytes());
  QImageReader reader(QString::fromStdString(path));
  ASSERT_TRUE(reader.canRead());
  EXPECT_EQ(reader.format(), QByteArray("xisf"));
  EXPECT_EQ(reader.size(), QSize(64, 48));
  const QImage image = reader.read();
  EXPECT_EQ(image.size(), QSize(64, 48));
}

// A scaled size is decoded at that size, and the picture is skyvane-thumbnailer's.
TEST(SV_QT_SUITE, ScaledSizeIsTheThumbnailersPicture) {
  sv::test::TempDir dir;
  std::vector<std::string> files;
  sv::test::LargeFrame frame;
  ASSERT_TRUE(sv::test::writeLargeFits(dir / "frame.fits", 3000, 2000, 16, frame));
  files.push_back(dir / "frame.fits");
  for (const char* rel :
       {"fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit",
        "fits/siril132_qhy268m_mono_u16_rice.fit.fz",
        "xisf/libxisf0213_seestar_cfa-grbg_u16_zstd-sh.xisf", "xisf/pi193_400x300-u16.xisf"})
    if (!sample(rel).empty()) files.push_back(sample(rel));
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::string png = dir / "thumb.png";
    sv::test::ProgramRun run =
        sv::test::runProgram(SV_THUMBNAILER, {"--verbose", "-s", "256", path, png});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const bool thumbnailerHurried =
        run.err.find("the time budget shaped this picture") != std::string::npos;
    sv::test::Png expected;
    ASSERT_TRUE(sv::test::readPng(png, expected));

    QImageReader reader(QString::fromStdString(path));
    reader.setScaledSize(
        QSize(static_cast<int>(expected.width), static_cast<int>(expected.height)));
    const QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    ASSERT_EQ(image.size(),
              QSize(static_cast<int>(expected.width), static_cast<int>(expected.height)));
    // Either run may say that the clock shaped its picture: then it may differ.
    if (!thumbnailerHurried && image.text("Skyvane-Hurried").isEmpty()) {
      EXPECT_TRUE(rgbOf(image) == expected.rgb);
    }
  }
}

// A gzipped FITS file is known by what its stream holds (Qt takes "gz" from the name), and
// shows the picture of the file inside.
TEST(SV_QT_SUITE, GzippedFitsIsReadByWhatItHolds) {
  sv::test::TempDir dir;
  sv::test::LargeFrame frame;
  ASSERT_TRUE(sv::test::writeLargeFits(dir / "frame.fits", 600, 400, 16, frame));
  const std::string plain = dir / "frame.fits", packed = dir / "frame.fits.gz";
  ASSERT_EQ(std::system(("gzip -1 -c '" + plain + "' > '" + packed + "'").c_str()), 0);
  QImageReader expected(QString::fromStdString(plain));
  const QImage want = expected.read();
  ASSERT_FALSE(want.isNull());
  QImageReader reader(QString::fromStdString(packed));
  ASSERT_TRUE(reader.canRead());
  EXPECT_EQ(reader.format(), QByteArray("fits"));
  EXPECT_EQ(reader.size(), QSize(600, 400));
  const QImage image = reader.read();
  ASSERT_EQ(image.size(), QSize(600, 400)) << reader.errorString().toStdString();
  EXPECT_TRUE(rgbOf(image) == rgbOf(want));
  // A gzipped file that holds something else is not taken.
  const std::string other = dir / "notes.txt.gz";
  ASSERT_EQ(
      std::system(("echo 'SIMPLE is not the first card here' | gzip -c > '" + other + "'").c_str()),
      0);
  QImageReader refused(QString::fromStdString(other));
  EXPECT_TRUE(refused.read().isNull());
}

TEST(SV_QT_SUITE, NoSizeAskedGivesTheFrameAtItsOwnSize) {
  const std::string path = sample("fits/seestar-s50_ngc7023_10s_bayer-grbg_u16.fit");
  SV_SKIP_WITHOUT_SAMPLES(path.empty(), "shared sample absent");
  QImageReader reader(QString::fromStdString(path));
  EXPECT_EQ(reader.size(), QSize(1080, 1920));
  const QImage image = reader.read();
  ASSERT_EQ(image.size(), QSize(1080, 1920));
  const std::vector<uint8_t> rgb = rgbOf(image);
  size_t coloured = 0;
  for (size_t i = 0; i < rgb.size(); i += 3 * 101)
    if (rgb[i] != rgb[i + 1] || rgb[i] != rgb[i + 2]) ++coloured;
  EXPECT_GT(coloured, rgb.size() / (3 * 101) / 4);
}

// The frame's image lies over the decoder's sealed answer, mapped copy-on-write: the program
// may change it, a copy made before keeps the picture, the next read is untouched, and rows
// of an odd width (not a multiple of four bytes) read as any image's.
TEST(SV_QT_SUITE, FrameImageIsTheProgramsToChange) {
  sv::test::TempDir dir;
  sv::test::FitsWriter fw;
  fw.primary(16, {33, 21}).card("BZERO", 32768).end();
  std::vector<uint16_t> samples(33 * 21);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(1000 + 97 * i);
  fw.unsigned16(samples);
  const QString path = QString::fromStdString(dir.write("odd.fits", fw.bytes()));
  QImage image = QImageReader(path).read();
  ASSERT_EQ(image.size(), QSize(33, 21));
  ASSERT_EQ(image.bytesPerLine(), 99);
  const std::vector<uint8_t> before = rgbOf(image);
  for (int y = 0; y < image.height(); y += 5)
    for (int x = 0; x < image.width(); x += 4) {
      const uint8_t* p = image.constScanLine(y) + 3 * x;
      EXPECT_EQ(image.pixel(x, y), qRgb(p[0], p[1], p[2])) << x << ", " << y;
    }
  const QImage kept = image;
  image.bits()[0] = static_cast<uchar>(~before[0]);
  image.scanLine(20)[98] = static_cast<uchar>(~before.back());
  EXPECT_EQ(rgbOf(kept), before);
  EXPECT_EQ(image.constBits()[0], static_cast<uchar>(~before[0]));
  EXPECT_EQ(rgbOf(QImageReader(path).read()), before);
}

TEST(SV_QT_SUITE, DamagedFileGivesANullImageAndAReason) {
  sv::test::XisfWriter w;
  w.image(300, 200).sky(3);
  std::vector<uint8_t> cut = w.bytes();
  cut.resize(cut.size() - 5000);
  std::vector<uint8_t> junk = {'X',  'I',  'S',  'F',  '0', '1', '0', '0',
                               0xFF, 0xFF, 0xFF, 0x7F, 0,   0,   0,   0};
  // QImageReader's own error string is fixed; the plugin's reason reaches the log.
  static std::string logged;
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        logged += text.toStdString();
      });
  const struct {
    const std::vector<uint8_t>* file;
    std::string reason;
  } cases[] = {
      {&cut, "skyvane: Cannot show this file: the file ends at byte " + std::to_string(cut.size()) +
                 ", but the image's data run to byte " + std::to_string(cut.size() + 5000)},
      {&junk,
       "skyvane: Cannot show this file: an XISF header of 2147483647 bytes, more than "
       "Skyvane reads (16777216)"},
  };
  for (const auto& c : cases) {
    logged.clear();
    QByteArray bytes = asBytes(*c.file);
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    QImageReader reader(&buffer, "xisf");
    const QImage image = reader.read();
    EXPECT_TRUE(image.isNull());
    EXPECT_NE(reader.error(), QImageReader::UnknownError);
    EXPECT_FALSE(reader.errorString().isEmpty());
    EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
  }
  qInstallMessageHandler(previous);
}

// A file device that is no regular file is refused before a byte is read, saying what it
// is: the FIFO has a writer that never writes, so a read would wait for ever, and the
// device never ends.
TEST(SV_QT_SUITE, WhatIsNoFileIsRefusedSayingWhatItIs) {
  sv::test::TempDir dir;
  const sv::test::SpecialFiles special(dir.path());
  ASSERT_EQ(special.files().size(), 4u);
  static std::string logged;
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        logged += text.toStdString();
      });
  for (const sv::test::SpecialFile& f : special.files()) {
    SCOPED_TRACE(f.kind);
    logged.clear();
    QFile file;
    ASSERT_TRUE(file.open(f.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle));
    // Only this plugin asked: others (GIF's) would read the FIFO to see what it holds.
    QImageReader reader(&file, "fits");
    reader.setAutoDetectImageFormat(false);
    EXPECT_FALSE(reader.canRead());
    EXPECT_FALSE(reader.size().isValid());
    EXPECT_TRUE(reader.read().isNull());
    EXPECT_NE(logged.find("skyvane: Cannot show this file: the file " +
                          sv::test::SpecialFiles::reason(f)),
              std::string::npos)
        << logged << " (Qt: " << reader.errorString().toStdString() << ")";
  }
  qInstallMessageHandler(previous);
}

// The decoder killed in the middle of a large decode (once it has the room for the picture,
// before it has filled it): the reader gets a null image and a reason, and goes on.
TEST(SV_QT_SUITE, DecoderKilledMidwayIsAnError) {
  sv::test::TempDir dir;
  sv::test::LargeFrame frame;
  ASSERT_TRUE(sv::test::writeLargeFits(dir / "frame.fits", 6000, 4000, 16, frame));
  static std::string logged;
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        logged += text.toStdString();
      });
  std::atomic<bool> reading{true};
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    while (reading && !killed) {
      for (const pid_t pid : sv::test::childProcesses())
        if (sv::test::processName(pid) == "skyvane-decode" && sv::test::openFileSize(pid, 4) > 0)
          killed = kill(pid, SIGKILL) == 0;
      usleep(100);
    }
  });
  QImageReader reader(QString::fromStdString(dir / "frame.fits"));
  const QImage image = reader.read();
  reading = false;
  killer.join();
  qInstallMessageHandler(previous);
  ASSERT_TRUE(killed) << "the decoder finished before it could be killed";
  EXPECT_TRUE(image.isNull());
  EXPECT_NE(logged.find("skyvane: Cannot show this file: the decoder crashed (signal 9"),
            std::string::npos)
      << logged;
  EXPECT_EQ(sv::test::childProcesses(), std::vector<pid_t>());
  // And the next picture comes as before.
  EXPECT_EQ(QImageReader(QString::fromStdString(dir / "frame.fits")).read().size(),
            QSize(6000, 4000));
}

// The crafted hostile files through the plugin at a thumbnail's size: each gives the picture
// or the refusal skyvane-thumbnailer gives, with the same reason, and this process goes on.
TEST(SV_QT_SUITE, HostileFilesGiveTheThumbnailersAnswer) {
  sv::test::TempDir dir;
  const std::filesystem::path crafted = std::filesystem::path(dir.path()) / "crafted";
  sv::test::makeHostileFiles(crafted);
  static std::string logged;
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        logged += text.toStdString();
      });
  size_t files = 0, stopped = 0;
  for (const auto& entry : std::filesystem::directory_iterator(crafted)) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    ++files;
    const std::string png = dir / "thumb.png";
    const sv::test::ProgramRun run = sv::test::runProgram(SV_THUMBNAILER, {"-s", "256", path, png});
    ASSERT_TRUE(run.exited);
    // "skyvane-thumbnailer: no thumbnail: REASON: PATH"
    const std::string lead = "skyvane-thumbnailer: no thumbnail: ";
    const std::string tail = ": " + path + "\n";
    std::string want = "picture";
    if (run.exitCode != 0) {
      ASSERT_EQ(run.err.rfind(lead, 0), 0u) << run.err;
      ASSERT_GE(run.err.size(), lead.size() + tail.size()) << run.err;
      want = run.err.substr(lead.size(), run.err.size() - lead.size() - tail.size());
    }
    logged.clear();
    // Qt 5's SVG reader, where it is installed, claims any gzip stream before ours: a .gz
    // file is named as FITS, so that the answer is our plugin's whatever else is there.
    QImageReader reader(QString::fromStdString(path),
                        path.ends_with(".gz") ? QByteArray("fits") : QByteArray());
    reader.setScaledSize(QSize(256, 256));
    const QImage image = reader.read();
    const std::string viewerLead = "skyvane: Cannot show this file: ";
    const std::string got = !image.isNull()                    ? "picture"
                            : logged.rfind(viewerLead, 0) == 0 ? logged.substr(viewerLead.size())
                                                               : "unreadable: " + logged;
    // A decoder stopped at its time limit is this run's own word that the machine was too
    // busy for the file (a bomb's unpacking, under a sanitizer): it tells nothing of the file.
    if (got.rfind("the decoder was stopped after ", 0) == 0) {
      ++stopped;
      continue;
    }
    EXPECT_EQ(got, want);
  }
  qInstallMessageHandler(previous);
  EXPECT_GT(files, 20u);
  EXPECT_LT(stopped, files / 4) << "too few files were answered to compare";
  EXPECT_EQ(sv::test::childProcesses(), std::vector<pid_t>());
}

}  // namespace
