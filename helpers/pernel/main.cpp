// pernel: reads the text lines of one page image for the worker.
//
//   pernel [--page-segmentation MODE] IMAGE.png
//
// MODE tells the engine what the image holds: "auto" (a page, the default),
// "single-block", "single-line" or "sparse" (a crop cut from a page). Prints {"lines": [...]} on standard output. Exit status: 0 success, 1 the
// image cannot be read, 2 wrong arguments, 3 the OCR engine failed.
#include <leptonica/allheaders.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ocr_lines.h"
#include "page_image.h"
#include "tesseract_engine.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_IMAGE = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ENGINE = 3;

constexpr const char* USAGE =
    "usage: pernel [--page-segmentation MODE] IMAGE.png\n"
    "Recognises the text lines of a page image and prints them as JSON:\n"
    "  {\"lines\": [{\"text\", \"confidence\" (0-1), \"x\", \"y\", \"width\", \"height\"}]}\n"
    "with boxes as fractions of the image, (x, y) the lower-left corner.\n"
    "MODE: auto (a whole page, the default), single-block, single-line or sparse.\n"
    "Exit status: 0 success, 1 unreadable image, 2 wrong arguments, 3 OCR engine failure.\n"
    "TESSDATA_PREFIX names the folder holding eng.traineddata.\n";

std::string tessdata_dir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  return prefix && *prefix ? prefix : PERNEL_TESSDATA_DIR;
}

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "pernel: %s\n", message.c_str());
  return status;
}

struct Arguments {
  std::string image;
  pernel::PageSegmentation segmentation = pernel::PageSegmentation::automatic;
};

// None when the command line is not one image with at most one known option.
std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments arguments;
  int at = 1;
  if (argc == 4 && std::string_view(argv[1]) == "--page-segmentation") {
    const auto segmentation = pernel::parse_page_segmentation(argv[2]);
    if (!segmentation) return std::nullopt;
    arguments.segmentation = *segmentation;
    at = 3;
  } else if (argc != 2) {
    return std::nullopt;
  }
  arguments.image = argv[at];
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  const std::optional<Arguments> arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  // Leptonica reports failures as messages of its own; ours name the file.
  setMsgSeverity(L_SEVERITY_NONE);

  try {
    const pernel::PageImage page = pernel::PageImage::read(arguments->image);
    pernel::TesseractEngine engine(tessdata_dir(), "eng");
    const std::string answer = pernel::lines_json(engine.recognize_lines(page, arguments->segmentation)) + "\n";
    if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size() ||
        std::fflush(stdout) != 0)
      return fail(EXIT_ENGINE, "cannot write the result");
    return EXIT_OK;
  } catch (const pernel::ImageError& e) {
    return fail(EXIT_IMAGE, e.what());
  } catch (const std::exception& e) {
    return fail(EXIT_ENGINE, e.what());
  }
}
