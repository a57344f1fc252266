// skyvane-quicklook: the preview panel. Shows one file the way the quick-look panel does,
// from the answer of the confined decoder installed beside it. With --snapshot it renders
// offscreen, saves a screenshot once the preview and its measures have answered and exits 0
// when it showed the file, 1 when it could not. --circle-stars opens it with the stars
// circled (the key S switches them in the window).
//
//   skyvane-quicklook [--size WxH] [--circle-stars] [--snapshot OUT.png] FILE

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/status.h"
#include "decoder/decoder_client.h"
#include "preview/preview_view_controller.h"
#include "programs/quicklook_panel.h"

namespace {

constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;
constexpr uint32_t kMaxSide = 16384;  // far beyond any screen

void usage() {
  std::fprintf(
      stderr, "usage: skyvane-quicklook [--size WxH] [--circle-stars] [--snapshot OUT.png] FILE\n");
}

bool parseSize(const char* text, int& width, int& height) {
  const char* x = std::strchr(text, 'x');
  if (!x) return false;
  uint32_t w = 0, h = 0;
  if (!sv::parseU32(sv::Span(text, size_t(x - text)), w) || !sv::parseU32(sv::spanOf(x + 1), h))
    return false;
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return false;
  width = int(w);
  height = int(h);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int width = kDefaultWidth, height = kDefaultHeight;
  const char* snapshot = nullptr;
  const char* file = nullptr;
  bool circleStars = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (!parseSize(argv[++i], width, height)) {
        std::fprintf(stderr, "skyvane-quicklook: --size wants WxH, for example 800x600\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--circle-stars") == 0) {
      circleStars = true;
    } else if (std::strcmp(argv[i], "--snapshot") == 0 && i + 1 < argc) {
      snapshot = argv[++i];
    } else if (!file && argv[i][0] != '-') {
      file = argv[i];
    } else {
      usage();
      return 2;
    }
  }
  if (!file) {
    usage();
    return 2;
  }
  // A snapshot needs no display.
  if (snapshot && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("skyvane-quicklook"));

  // Only the decoder installed beside this program, whatever the environment says.
  sv::hosts::QuickLookPanel panel(sv::hosts::decoderBesideProgram(SV_DECODER_FROM_PROGRAM));
  panel.resize(width, height);
  panel.controller().setCircleStars(circleStars);
  panel.show();

  int exitCode = 0;
  panel.open(file, [&](const std::optional<NSError>& error) {
    exitCode = error ? 1 : 0;
    if (!snapshot) return;
    // The picture is taken with its measures (and stars) in, once the last layout and paint
    // have happened.
    auto* wait = new QTimer(&panel);
    wait->setInterval(10);
    QObject::connect(wait, &QTimer::timeout, &panel, [&, wait, error] {
      if (!error && panel.controller().measuresPending()) return;
      wait->stop();
      const QImage shot = panel.grab().toImage();
      if (!shot.save(QString::fromLocal8Bit(snapshot), "PNG")) {
        std::fprintf(stderr, "skyvane-quicklook: cannot write %s\n", snapshot);
        exitCode = 1;
      } else if (error) {
        std::fprintf(stderr, "skyvane-quicklook: no preview of %s (error %lld%s%s)\n", file,
                     static_cast<long long>(error->code),
                     error->localizedDescription.empty() ? "" : ": ",
                     error->localizedDescription.c_str());
      }
      panel.close();
      QApplication::exit(exitCode);
    });
    wait->start();
  });
  const int status = QApplication::exec();
  return snapshot ? exitCode : status;
}
