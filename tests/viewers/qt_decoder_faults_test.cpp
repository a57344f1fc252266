// The Qt image plugin against a decoder that goes wrong: QT_PLUGIN_PATH points at a prefix
// of the tests' own, where a stand-in decoder (fake_decoder.cpp) sits beside a copy of the
// plugin. Whatever the decoder does, QImageReader gets a null image and this process goes on.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QImageReader>
#include <QPluginLoader>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_processes.h"
#include "tests/support/fits_writer.h"
#include "tests/support/temp_dir.h"

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#define SV_QT_SUITE Qt6DecoderFaults
#else
#define SV_QT_SUITE Qt5DecoderFaults
#endif

namespace {

// The plugin's reasons go to the program's log.
std::string lastWarning;
void keepWarning(QtMsgType, const QMessageLogContext&, const QString& text) {
  lastWarning = text.toStdString();
}

std::vector<uint8_t> smallFits() {
  sv::test::FitsWriter fw;
  fw.primary(16, {64, 64});
  fw.card("BZERO", 32768);
  fw.end();
  fw.unsigned16(std::vector<uint16_t>(64 * 64, 1000));
  return fw.bytes();
}

struct Case {
  int box;  // picks the fake decoder's behaviour
  const char* what;
  const char* reason;    // "" for a picture
  bool hurried = false;  // the picture says the time budget shaped it
};

// Reads the file at a scaled box x box, from the file itself and from a memory buffer (a
// sealed copy of the bytes for the decoder).
void expectCases(const Case* begin, const Case* end) {
  sv::test::TempDir dir;
  const std::string path = dir.write("frame.fits", smallFits());
  QFile bytesFile(QString::fromStdString(path));
  ASSERT_TRUE(bytesFile.open(QIODevice::ReadOnly));
  QByteArray bytes = bytesFile.readAll();
  qInstallMessageHandler(keepWarning);
  for (const Case* c = begin; c != end; ++c) {
    for (const bool fromFile : {true, false}) {
      SCOPED_TRACE(std::string(c->what) + (fromFile ? ", from the file" : ", from memory"));
      lastWarning.clear();
      QBuffer buffer(&bytes);
      ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
      QImageReader reader;
      if (fromFile)
        reader.setFileName(QString::fromStdString(path));
      else
        reader.setDevice(&buffer);
      reader.setScaledSize(QSize(c->box, c->box));
      const QImage image = reader.read();
      if (*c->reason) {
        EXPECT_TRUE(image.isNull());
        EXPECT_NE(lastWarning.find(c->reason), std::string::npos) << lastWarning;
      } else {
        EXPECT_EQ(image.size(), QSize(c->box, c->box)) << lastWarning;  // 32 x 32, scaled by Qt
        EXPECT_EQ(image.text("Skyvane-Hurried") == "true", c->hurried);
      }
      EXPECT_EQ(sv::test::childProcesses(), std::vector<pid_t>());  // nothing left running
    }
  }
  qInstallMessageHandler(nullptr);
}

TEST(SV_QT_SUITE, FaultsOfTheDecoderAreErrors) {
  const Case cases[] = {
      {120, "a good picture", ""},
      {121, "a refusal with its reason", "Cannot show this file: the fake's reason"},
      {122, "a picture the time budget shaped", "", true},
      {123, "a flag nobody knows", "the decoder's answer does not add up"},
      {101, "abort", "the decoder crashed (signal 6"},
      {102, "killed half-way through its rows", "the decoder crashed (signal 9"},
      {104, "half the rows", "the decoder's picture does not add up (32 x 32, 1600 bytes"},
      {105, "larger than asked", "the decoder's picture does not add up (200 x 200"},
      {106, "rows of the wrong length", "the decoder's picture does not add up"},
      {107, "no answer", "the decoder ended without an answer (0 bytes)"},
      {108, "another version", "the decoder answers in version 2, not 1"},
      {109, "an exit status of its own", "the decoder failed (exit status 3)"},
      {110, "an unknown status", "the decoder's refusal does not add up"},
      {112, "a picture, yet exit 1", "the decoder's picture does not add up"},
      {113, "the preview's details after the rows", "the decoder's answer does not add up"},
  };
  expectCases(std::begin(cases), std::end(cases));
}

TEST(SV_QT_SUITE, HungDecoderIsStopped) {
  const Case cases[] = {
      {103, "waits for ever", "the decoder was stopped after "},
      {111, "closes its pipe and waits", "the decoder was stopped after "},
  };
  expectCases(std::begin(cases), std::end(cases));
}

// A copy of the plugin with no decoder beside it fails, saying so, and decodes nothing itself.
TEST(SV_QT_SUITE, MissingDecoderIsAnError) {
  sv::test::TempDir dir;
  const std::string folder = dir / "a/b/c/d/e";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(SV_FAKE_QT_PLUGIN, folder + "/libskyvane.so");
  QPluginLoader loader(QString::fromStdString(folder + "/libskyvane.so"));
  auto* plugin = qobject_cast<QImageIOPlugin*>(loader.instance());
  ASSERT_NE(plugin, nullptr) << loader.errorString().toStdString();
  QFile file(QString::fromStdString(dir.write("frame.fits", smallFits())));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::unique_ptr<QImageIOHandler> handler(plugin->create(&file, "fits"));
  qInstallMessageHandler(keepWarning);
  QImage image;
  EXPECT_FALSE(handler->read(&image));
  qInstallMessageHandler(nullptr);
  EXPECT_TRUE(image.isNull());
  EXPECT_NE(
      lastWarning.find("Cannot show this file: Skyvane's decoder is not installed (" + dir.path()),
      std::string::npos)
      << lastWarning;
}

}  // namespace
