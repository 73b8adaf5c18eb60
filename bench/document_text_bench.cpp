// How much the document text costs beyond the outside programs it runs: for
// a 10-page text PDF and a scanned A4 page at 225 dpi (as an image-only PDF
// and as a PNG), the time of extract_document_text against the Poppler
// utilities and the OCR helper run directly on the same input.
//
//   document_text_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_tools.h"
#include "testing/fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/document/document_text.h"
#include "velmar/support/fs.h"
#include "velmar/support/process.h"
#include "velmar/support/report.h"

namespace fx = velmar::testing;
using velmar::stdfs::path;

using bench::run_or_die;
using bench::seconds;
using bench::tool;

namespace {

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Median wall times of the two steps, in seconds, run in turns so that a
// change in the machine's load hits both alike.
std::pair<double, double> compare(int repetitions, const std::function<void()>& ours,
                                  const std::function<void()>& outside) {
  std::vector<double> a, b;
  for (int i = 0; i < repetitions; ++i) {
    a.push_back(seconds(ours));
    b.push_back(seconds(outside));
  }
  return {median(a), median(b)};
}

void report(const char* input, const char* baseline, std::pair<double, double> times) {
  const auto [document_text, outside] = times;
  std::printf("%-28s document text %8.1f ms   %-34s %8.1f ms   ratio %.3f\n", input, document_text * 1e3, baseline,
              outside * 1e3, document_text / outside);
}

fx::PageLines text_page(int number) {
  fx::PageLines lines{"INVOICE " + std::to_string(number), "Date: 12 March 2024"};
  for (int i = 0; i < 36; ++i)
    lines.emplace_back("Item " + std::to_string(i) + ": consulting services for the quarter, total 1,234.56");
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string pernel = TALVESH_PERNEL_PATH;
  if (!velmar::fs::is_regular_file(pernel)) {
    std::fprintf(stderr, "build pernel first: %s\n", pernel.c_str());
    return 1;
  }
  velmar::WorkerSettings settings;
  settings.PDFINFO_EXECUTABLE = tool("pdfinfo");
  settings.PDFTOTEXT_EXECUTABLE = tool("pdftotext");
  settings.PDFTOPPM_EXECUTABLE = tool("pdftoppm");
  settings.PERNEL_EXECUTABLE = pernel;
  settings.VISION_DPI = 225;
  velmar::ScopedSettings use(settings);
  std::vector<std::string> messages;
  velmar::report::ScopedSink quiet([&](std::string_view line) { messages.emplace_back(line); });

  fx::TempDir dir;
  std::vector<fx::PageLines> pages;
  for (int page = 1; page <= 10; ++page) pages.push_back(text_page(page));
  const path text_pdf = dir / "letter.pdf";
  fx::make_text_pdf(text_pdf, pages, fx::PageOptions{.font_size = 10});

  const fx::Image scan = fx::render_page(text_page(1), 225);
  const path scan_pdf = dir / "scan.pdf";
  const path scan_png = dir / "scan.png";
  fx::make_image_pdf(scan_pdf, {scan});
  fx::write_png(scan_png, scan);

  std::printf("median of %d runs each\n", repetitions);

  // A useful text layer: the document text runs pdftotext on page 1 only.
  report("10-page text PDF", "pdftotext page 1",
         compare(repetitions, [&] { velmar::extract_document_text(text_pdf); },
                 [&] { run_or_die({settings.PDFTOTEXT_EXECUTABLE, "-f", "1", "-l", "1", "-layout", text_pdf, "-"}); }));

  // A scan: the empty text layer, the page count, the rendering and OCR.
  const path rendered = dir / "page";
  report("scanned A4 PDF, 225 dpi", "Poppler utilities + pernel",
         compare(repetitions, [&] { velmar::extract_document_text(scan_pdf); },
                 [&] {
                   run_or_die({settings.PDFTOTEXT_EXECUTABLE, "-f", "1", "-l", "1", "-layout", scan_pdf, "-"});
                   run_or_die({settings.PDFINFO_EXECUTABLE, scan_pdf});
                   run_or_die({settings.PDFTOPPM_EXECUTABLE, "-r", "225", "-png", "-singlefile", scan_pdf, rendered});
                   run_or_die({pernel, rendered.string() + ".png"});
                 }));

  report("scanned A4 PNG, 225 dpi", "pernel (Tesseract) alone",
         compare(repetitions, [&] { velmar::extract_document_text(scan_png); }, [&] { run_or_die({pernel, scan_png}); }));

  if (!messages.empty()) {
    std::fprintf(stderr, "unexpected messages, first: %s\n", messages.front().c_str());
    return 1;
  }
  return 0;
}
