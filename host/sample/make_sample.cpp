// make_sample: the bundled sample page and the README's side-by-side picture.
//
//   bitmorph_make_sample page OUT.pbm
//       renders a text page with the DejaVu fonts and makes it look scanned: a slight skew,
//       blur, uneven lighting, sensor noise and dust, then a threshold at mid-grey.
//   bitmorph_make_sample compose OUT.png X Y W H LABEL=IMAGE...
//       the W x H crop at (X, Y) of each image, side by side with a caption above each.
//
// Notes
//  1. Everything is deterministic (fixed seed, fixed fonts from fonts-dejavu-core), so running
//     scripts/make-sample twice gives the same bytes.
//  2. Qt renders the text (QTextDocument lays out the paragraphs, QPainter draws them) on the
//     offscreen platform; no display is needed.
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/image_io/host_error.h"
#include "host/module_access/atomic_file.h"
#include "host/module_access/image_file.h"

namespace {

// Makes a synthetic scanned page, or a captioned comparison picture made from existing images. For
// the page, text is rendered to grey values in a plane, the plane is damaged in place with dust,
// blur, uneven light and noise, and a threshold reduces it to one bit per pixel. The functions
// working on the plane share these fixed dimensions and index it as y * kWidth + x. The comparison
// loads each image, copies the same crop from it and paints the crops in a row. main() picks the
// mode and turns exceptions into an exit code.
constexpr int kWidth = 1700;  // 8.5 x 11 inches at 200 dpi
constexpr int kHeight = 2200;
constexpr double kDpi = 200.0;
// Scanners cut darker than mid-grey to keep thin strokes whole.
constexpr float kInkThreshold = 165.0f;

const char* kPage = R"(
<h2 style="text-align:center">Notes on Binary Morphology for Scanned Documents</h2>
<p style="text-align:center"><i>Technical memorandum 14, imaging group</i></p>
<h3>1. Why scanned pages need cleaning</h3>
<p>A page that passes through a flatbed scanner comes back as a grid of grey values, and the
first step of almost every document pipeline is to cut that grid into black and white. The
threshold that does so is never perfect: thin strokes break where the toner was light, isolated
specks appear where dust sat on the glass, and the edges of every letter grow a fringe of
single pixels that belong neither to the glyph nor to the paper. Optical character recognition,
compression and measurement all work better when these defects are removed first.</p>
<p>Binary morphology offers two elementary tools for the task. <b>Erosion</b> removes every
black pixel that touches a white one and so thins each stroke by one pixel on every side;
<b>dilation</b> does the reverse and thickens every stroke. Both look only at the eight
neighbours of a pixel, which makes them fast, predictable and easy to run on many cores at
once: each row of the output depends on three rows of the input and on nothing else.</p>
<h3>2. Opening and closing</h3>
<p>Used alone, either operation changes the weight of the text. Used in pairs they become
filters that keep the weight and remove only the defects. An erosion followed by a dilation,
called an <i>opening</i>, deletes black specks smaller than the neighbourhood and smooths the
outer corners of letters. A dilation followed by an erosion, a <i>closing</i>, fills pinholes
and bridges the small breaks in strokes. Repeating a pair widens its reach by one pixel per
round, at the price of merging letters that stand close together.</p>
<table border="1" cellpadding="6" cellspacing="0" align="center">
<tr><th>Sequence</th><th>Effect on text</th><th>Typical use</th></tr>
<tr><td>erode 1</td><td>strokes one pixel thinner</td><td>bold faces, ink spread</td></tr>
<tr><td>dilate 1</td><td>strokes one pixel thicker</td><td>faint or broken print</td></tr>
<tr><td>erode, dilate</td><td>specks removed</td><td>dusty scans</td></tr>
<tr><td>dilate, erode</td><td>holes filled</td><td>pitted toner</td></tr>
</table>
<h3>3. Borders and padding</h3>
<p>Every neighbourhood operation must say what lies outside the image. The rule used here
repeats the nearest row or column, so that a page is never eaten from its margins and a black
border that touches the edge stays where it is. The bits that pad each packed row to a whole
byte carry no pixels: whatever they hold never changes a pixel of the page.</p>
<h3>4. Measuring the result</h3>
<p>The quality of a cleaning step is best judged on real material. Run the filter on a page
like this one, compare the output with the input at full size, and count what changed: the
number of specks removed, the number of broken strokes joined, and the number of letters that
were merged by mistake. A good setting removes most of the first two and none of the third.
For ordinary office print at two hundred dots per inch a single opening is usually enough;
heavier damage calls for a closing as well, and for a look at the result before the next step.</p>
<p>The pixels of this page were drawn by a program, blurred, darkened unevenly and sprinkled
with noise and dust before the threshold, so that it shows the same defects as a real scan:
ragged edges, isolated dots and strokes of uneven weight. Its text, 0123456789 and all, is
meant to be read by people and machines alike.</p>
)";

// A plane of grey values in 0..255, row-major.
using Plane = std::vector<float>;

Plane render_text() {
  QImage canvas(kWidth, kHeight, QImage::Format_Grayscale8);
  // An inch is 0.0254 m, so 200 dots per inch become 7874 dots per metre.
  const int dots_per_metre = static_cast<int>(std::lround(kDpi / 0.0254));
  canvas.setDotsPerMeterX(dots_per_metre);
  canvas.setDotsPerMeterY(dots_per_metre);
  // A new QImage has undefined pixels, so the paper must be painted first.
  canvas.fill(Qt::white);
  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // A slight skew, as a page never lies square on the glass.
  painter.translate(kWidth / 2.0, kHeight / 2.0);
  // Qt applies the last transform to a point first: the page centre moves to the origin, the page
  // turns by 0.4 degrees there, and the first translate moves it back. Without the pair it would
  // turn about its top left corner.
  painter.rotate(0.4);
  painter.translate(-kWidth / 2.0, -kHeight / 2.0);
  QTextDocument document;
  // The document lays out in the screen's logical dots; scale those to the page's.
  const double scale = kDpi / QGuiApplication::primaryScreen()->logicalDotsPerInch();
  document.setDefaultFont(QFont("DejaVu Serif", 10));
  document.setDocumentMargin(0);
  document.setHtml(QString::fromUtf8(kPage));
  const double margin = kDpi * 0.75;
  // The width is in document units. With margins of 150 pixels 1400 remain, which at 96 logical
  // dpi (scale 2.083) is a text width of 672.
  document.setTextWidth((kWidth - 2 * margin) / scale);
  // Comes before the scaling, so the offsets of 150 and 120 are page pixels and not document
  // units.
  painter.translate(margin, kDpi * 0.6);
  painter.scale(scale, scale);
  document.drawContents(&painter);
  // Finishes painting before the pixels are read below.
  painter.end();

  Plane plane(static_cast<size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    // Fetched row by row because QImage may pad its rows, while the plane has no padding.
    const uchar* row = canvas.constScanLine(y);
    for (int x = 0; x < kWidth; ++x) plane[static_cast<size_t>(y) * kWidth + x] = row[x];
  }
  return plane;
}

// Averages 3 x 3 pixels in two steps, along rows into `tmp` and then down columns back into the
// plane. The separate buffer keeps already blurred values out of the sums. At a border the edge
// pixel is repeated, so at x = 0 it counts twice and its right neighbour once.
void box_blur(Plane& plane) {
  Plane tmp(plane.size());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int l = std::max(x - 1, 0), r = std::min(x + 1, kWidth - 1);
      const size_t row = static_cast<size_t>(y) * kWidth;
      tmp[row + x] = (plane[row + l] + plane[row + x] + plane[row + r]) / 3.0f;
    }
  }
  for (int y = 0; y < kHeight; ++y) {
    const int u = std::max(y - 1, 0), d = std::min(y + 1, kHeight - 1);
    for (int x = 0; x < kWidth; ++x) {
      plane[static_cast<size_t>(y) * kWidth + x] =
          (tmp[static_cast<size_t>(u) * kWidth + x] + tmp[static_cast<size_t>(y) * kWidth + x] +
           tmp[static_cast<size_t>(d) * kWidth + x]) /
          3.0f;
    }
  }
}

// The order shapes the result: dust is placed before the blur and gets soft edges, while noise is
// added after it and keeps its single-pixel grain.
void scan_defects(Plane& plane) {
  // The standard fixes the output of mt19937 for a given seed, but the draws must also keep their
  // order: an extra one shifts all that follow.
  std::mt19937 random(20240611);
  // Dust on the glass: small dark blobs, and a few light dropouts.
  std::uniform_int_distribution<int> px(0, kWidth - 1), py(0, kHeight - 1), radius(0, 2);
  for (int i = 0; i < 160; ++i) {
    const int cx = px(random), cy = py(random), r = radius(random);
    // Every ninth blob is light, starting with the first: 18 of 160, leaving 142 dark.
    const float value = i % 9 == 0 ? 255.0f : 20.0f;
    for (int y = std::max(cy - r, 0); y <= std::min(cy + r, kHeight - 1); ++y) {
      for (int x = std::max(cx - r, 0); x <= std::min(cx + r, kWidth - 1); ++x) {
        // The added 1 rounds the shape out: radius 0 gives one pixel, radius 1 a full 3 x 3
        // square, and radius 2 a 5 x 5 square without its four corners.
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r + 1) {
          plane[static_cast<size_t>(y) * kWidth + x] = value;
        }
      }
    }
  }
  box_blur(plane);
  // Uneven lighting, a shadow along the spine, and sensor noise.
  std::normal_distribution<float> noise(0.0f, 22.0f);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Brightness is 0.93 at the top left, rises to almost 0.98 at the right and drops by up to
      // 0.06 towards the bottom.
      float light =
          0.93f + 0.05f * static_cast<float>(x) / kWidth - 0.06f * static_cast<float>(y) / kHeight;
      // The shadow starts at 0.45 and fades out at column 40. In the top left corner white paper
      // drops to 255 * 0.93 * 0.45, about 107 and below kInkThreshold, so the page gets a mostly
      // black left edge.
      if (x < 40) light *= 0.45f + 0.55f * static_cast<float>(x) / 40.0f;
      float& v = plane[static_cast<size_t>(y) * kWidth + x];
      // The sum can leave 0..255; that does not matter to threshold(), which only compares it.
      v = v * light + noise(random);
    }
  }
}

// A set pixel means paper: values from kInkThreshold upwards are set and darker ones stay clear.
// compose() reads the bits the same way.
BitImage threshold(const Plane& plane) {
  BitImage image = BitImage::make(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      image.set_pixel(x, y, plane[static_cast<size_t>(y) * kWidth + x] >= kInkThreshold);
    }
  }
  return image;
}

int make_page(const std::string& out) {
  // All three faces are loaded before rendering, because Qt would otherwise quietly substitute
  // another font and change the page.
  for (const char* file : {"DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf", "DejaVuSerif-Italic.ttf"}) {
    const QString path = QString("/usr/share/fonts/truetype/dejavu/") + file;
    if (QFontDatabase::addApplicationFont(path) < 0) {
      std::fprintf(stderr, "make_sample: %s: cannot load font (install fonts-dejavu-core)\n",
                   path.toUtf8().constData());
      return 1;
    }
  }
  Plane plane = render_text();
  scan_defects(plane);
  SaveOptions options;
  save_image(out, threshold(plane), options);
  std::printf("wrote %s (%d x %d)\n", out.c_str(), kWidth, kHeight);
  return 0;
}

int compose(int argc, char** argv) {
  // Eight is the program name, the mode, the output, four numbers and at least one panel.
  if (argc < 8) {
    std::fprintf(stderr, "usage: make_sample compose OUT.png X Y W H LABEL=IMAGE...\n");
    return 2;
  }
  const std::string out = argv[2];
  // std::stoi throws on text that is not a number; main() catches that and reports it.
  const int cx = std::stoi(argv[3]), cy = std::stoi(argv[4]);
  const int cw = std::stoi(argv[5]), ch = std::stoi(argv[6]);
  const int gap = 24, caption = 56, count = argc - 7;
  // Gaps surround the panels on both sides, hence count + 1 of them: two crops 850 wide need 2 *
  // 850 + 3 * 24 = 1772 pixels.
  QImage canvas(count * cw + (count + 1) * gap, ch + caption + gap, QImage::Format_RGB32);
  canvas.fill(QColor(236, 236, 236));
  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont font("DejaVu Sans");
  font.setPixelSize(26);
  painter.setFont(font);
  for (int i = 0; i < count; ++i) {
    const std::string panel = argv[7 + i];
    // Splits at the first equals sign, so the path may contain more of them. Without one, npos + 1
    // wraps to 0 and the whole argument serves as both label and path.
    const size_t equals = panel.find('=');
    const std::string label = panel.substr(0, equals);
    const BitImage image = load_image(panel.substr(equals + 1)).image;
    QImage crop(cw, ch, QImage::Format_RGB32);
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        // The bounds are tested before pixel() is called; parts of the crop beyond the right or
        // bottom edge come out black.
        const bool white =
            cx + x < image.width && cy + y < image.height && image.pixel(cx + x, cy + y);
        crop.setPixel(x, y, white ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
      }
    }
    const int left = gap + i * (cw + gap);
    painter.setPen(Qt::black);
    painter.drawText(QRect(left, 0, cw, caption), Qt::AlignCenter, QString::fromStdString(label));
    painter.drawImage(left, caption, crop);
    painter.setPen(QColor(160, 160, 160));
    // A one-pixel outline covers one pixel more than the given size each way, so this frame lies
    // just outside the crop and hides none of it.
    painter.drawRect(left - 1, caption - 1, cw + 1, ch + 1);
  }
  // The painter must let go of the canvas before it is saved.
  painter.end();
  if (!canvas.save(QString::fromStdString(out), "PNG")) {
    std::fprintf(stderr, "make_sample: %s: cannot write\n", out.c_str());
    return 1;
  }
  std::printf("wrote %s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must be set before QGuiApplication is constructed, which is when Qt chooses its platform
  // plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  try {
    if (argc == 3 && std::string(argv[1]) == "page") return make_page(argv[2]);
    if (argc >= 2 && std::string(argv[1]) == "compose") return compose(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  // Reached when no mode matches, also for "page" with a wrong number of arguments. Usage errors
  // exit with 2, failures with 1.
  std::fprintf(stderr,
               "usage: make_sample page OUT.pbm\n"
               "       make_sample compose OUT.png X Y W H LABEL=IMAGE...\n");
  return 2;
}
