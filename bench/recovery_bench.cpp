// What recovery costs beyond the outside programs it runs: a batch of
// scanned two-page documents whose date is only on page 2, read as the
// pipeline reads them (page 1's document text, then the recovery pages, and
// then the whole preparation with its label crops), against pdftoppm and
// pernel run directly on the same two pages.
//
//   recovery_bench [documents]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_tools.h"
#include "testing/fixtures.h"
#include "testing/worker_fixtures.h"
#include "velmar/batch/workflow.h"
#include "velmar/document/extraction_vision.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/process.h"
#include "velmar/support/report.h"

namespace fx = velmar::testing;
using velmar::stdfs::path;

using bench::run_or_die;
using bench::seconds;

namespace {

// Takes both times in seconds and prints milliseconds. The ratio is our time over the outside
// time, so 1.050 means five percent on top of the programs alone.
void report(const char* ours, double our_time, double outside) {
  std::printf("%-44s %8.1f ms   pdftoppm + pernel alone %8.1f ms   ratio %.3f\n", ours, our_time * 1e3, outside * 1e3,
              our_time / outside);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all end up as 1 and the
  // batch is never empty.
  const int documents = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const std::string pernel = TALVESH_PERNEL_PATH;
  if (!velmar::fs::is_regular_file(pernel)) {
    std::fprintf(stderr, "build pernel first: %s\n", pernel.c_str());
    return 1;
  }
  const velmar::WorkerSettings settings = fx::ocr_settings(pernel, 225);
  velmar::ScopedSettings use(settings);
  velmar::report::ScopedSink quiet([](std::string_view) {});

  fx::TempDir dir;
  std::vector<path> batch;
  // The PDFs are made before the first timing starts, so drawing them counts towards none of the
  // three results.
  for (int i = 0; i < documents; ++i) {
    const path pdf = dir / ("scan-" + std::to_string(i) + ".pdf");
    fx::make_image_pdf(pdf, {fx::render_page({"TAX INVOICE " + std::to_string(i), "Patient: Jane Citizen",
                                              "Consulting services for the quarter"},
                                             225),
                             fx::render_page({"Payment terms", "Invoice date: 12/03/2024", "Status:"}, 225)});
    batch.push_back(pdf);
  }

  // One output name serves every page: with -singlefile pdftoppm adds no page number, so each
  // render overwrites page.png. pernel therefore has to read a page before the next one is
  // rendered.
  const path rendered = dir / "page";
  const double outside = seconds([&] {
    for (const path& pdf : batch) {
      for (const char* page : {"1", "2"}) {
        run_or_die({settings.PDFTOPPM_EXECUTABLE, "-r", "225", "-f", page, "-l", page, "-png", "-singlefile",
                    pdf.string(), rendered.string()});
        run_or_die({pernel, rendered.string() + ".png"});
      }
    }
  });
  // Shared by both timings below. Once it is false, the && skips the remaining recovery calls, so
  // the printed times are comparable only when the program returns 0.
  bool recovered = true;
  const double recovery = seconds([&] {
    for (const path& pdf : batch) {
      // Each document starts with a fresh cache, which both calls share, so no page read for one
      // document carries over to the next through it.
      velmar::DocumentOCRCache cache;
      const std::string text = velmar::extract_document_text(pdf, &cache);
      recovered = recovered && velmar::enhance_text_with_recovery_pages(pdf, text, {"date"}, &cache) != text;
    }
  });
  const double preparation = seconds([&] {
    for (const path& pdf : batch) {
      const velmar::RenamePlan plan = velmar::prepare_rename_document(pdf);
      // Page 2 says 12/03/2024, which the plan has to give as 12-03-24.
      recovered = recovered && plan.details.document_date == "12-03-24";
    }
  });
  std::printf("%d scanned two-page documents, 225 dpi\n", documents);
  report("document text + recovery pages", recovery, outside);
  report("whole preparation (recovery and label crops)", preparation, outside);
  if (!recovered) {
    std::fprintf(stderr, "a date on page 2 was not recovered\n");
    return 1;
  }
  return 0;
}
