// Which page segmentation reads field crops best: scanned pages with values
// below printed labels (one of them two lines long) and in smaller type far
// right of them, at three type sizes, are read the way the targeted OCR reads
// them (page OCR, crops next to the labels, enlarged 4x), once with each
// segmentation the OCR helper offers. For every crop that holds a value, a
// mode "reads" it when its text contains the value and reads it "alone" when
// the text is the value and nothing else (no clipped neighbouring lines).
//
//   crop_segmentation_bench
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/document/extraction_vision.h"
#include "velmar/foundation/config.h"
#include "velmar/support/process.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace fx = velmar::testing;
using namespace velmar;

namespace {

struct Field {
  std::string field;
  std::string label;
  std::string value;
  bool below;  // the value on the next line, under the label
  std::string second_line = "";  // a value of two lines, under the label
};

const std::vector<Field> FIELDS = {
    {"reference", "Invoice number:", "INV-2024-0117", false},
    {"date", "Date:", "12 March 2024", true},
    {"name", "Patient name:", "Jane Citizen", false},
    {"amount", "Total amount:", "$1,234.56", false},
    {"sender", "From:", "Northwind Traders Pty Ltd", true},
    {"recipient", "Bill to:", "Acme Holdings", true, "PO Box 77 Perth"},
    {"location", "Site address:", "14 Harbour Road, Fremantle", false},
    {"status", "Status:", "Overdue", false},
};

std::string comparable(const std::string& text) { return text::lower(text::collapse_whitespace(text)); }

}  // namespace

int main() {
  WorkerSettings tools;
  tools.PERNEL_EXECUTABLE = TALVESH_PERNEL_PATH;
  ScopedSettings scoped(tools);
  report::ScopedSink quiet([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  const std::vector<std::pair<const char*, PageSegmentation>> modes = {
      {"auto", PageSegmentation::automatic},
      {"single-block", PageSegmentation::single_block},
      {"single-line", PageSegmentation::single_line},
      {"sparse", PageSegmentation::sparse_text}};
  std::map<std::string, int> read;
  std::map<std::string, int> clean;  // the crop read as the value and nothing else
  int crops_with_value = 0;
  fx::TempDir dir;
  for (double size : {9.0, 11.0, 14.0}) {
    fx::PageLines lines;
    double y = 110;
    for (const Field& f : FIELDS) {
      lines.emplace_back(f.label, 72, y, size);
      if (f.below) {
        y += size * 1.5;
        lines.emplace_back(f.value, 72, y, size);
        if (!f.second_line.empty()) {
          y += size * 1.3;
          lines.emplace_back(f.second_line, 72, y, size);
        }
      } else {
        lines.emplace_back(f.value, 400, y, size * 0.6);
      }
      y += size * 3.2;
    }
    const fx::Image scan = fx::render_page(lines, 225);
    RGBImage page{scan.width, scan.height, 225, scan.pixels};
    const stdfs::path path = dir / "page.png";
    const StructuredOCR ocr = extract_structured_ocr(path, page);
    std::set<std::string> targets;
    for (const Field& f : FIELDS) targets.insert(f.field);
    const auto candidates = field_crop_candidates(ocr.lines, targets, 100);
    for (const auto& [label, box] : candidates) {
      const Field* field = nullptr;
      for (const Field& f : FIELDS)
        if (text::starts_with(label, f.field + " near")) field = &f;
      if (!field) continue;
      const PixelRect rect{int(box.left * page.width), int(box.top * page.height), int(box.right * page.width),
                           int(box.bottom * page.height)};
      const auto crop = enlarged_crop(page, rect, CROP_ENLARGEMENT);
      if (!crop) continue;
      std::map<std::string, std::string> texts;
      bool any = false;
      for (const auto& [name, mode] : modes) {
        texts[name] = text::replace_all(extract_structured_ocr(path, *crop, mode).text, "\n", " | ");
        any = any || comparable(texts[name]).find(comparable(field->value)) != std::string::npos;
      }
      std::string value = field->value;
      if (!field->second_line.empty()) value += " " + field->second_line;
      for (auto& [name, got] : texts) {
        (void)name;
        got = text::replace_all(got, " | ", " ");
      }
      // Only crops that hold the value count.
      if (!any) continue;
      ++crops_with_value;
      std::printf("%4.0fpt %-26s\n", size, label.c_str());
      for (const auto& [name, mode] : modes) {
        const std::string got = comparable(texts[name]);
        read[name] += got.find(comparable(value)) != std::string::npos;
        clean[name] += got == comparable(value);
        std::printf("    %-13s \"%s\"\n", name, texts[name].c_str());
      }
    }
  }
  std::printf("\ncrops holding a value: %d\n", crops_with_value);
  for (const auto& [name, mode] : modes)
    std::printf("%-13s value read %2d   value alone %2d\n", name, read[name], clean[name]);
  return 0;
}
