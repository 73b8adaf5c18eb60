// A box drawn on the preview crops the same text in the dialog (its own
// rendering of the box) and on the worker's side (a pdftoppm page image cut
// at the box's fractions), on turned and cropped pages.
#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "box_geometry.h"
#include "box_text_reader.h"
#include "placed_text_pdf.h"
#include "review_pdf_view.h"

namespace {

using lindqua::testing::PlacedTextPage;

struct GeometryCase {
  const char *name;
  PlacedTextPage page;
  QStringList pdftoppmOptions;  // besides the resolution and the page range
};

class PageGeometry : public testing::TestWithParam<GeometryCase> {};

// The page image the worker cuts boxes from.
QImage workerPageImage(const QString &pdf, const QStringList &options) {
  QProcess pdftoppm;
  pdftoppm.start(QStringLiteral("pdftoppm"), options + QStringList{"-r", "150", pdf, "-f", "1", "-l", "1"});
  EXPECT_TRUE(pdftoppm.waitForFinished(30000));
  EXPECT_EQ(pdftoppm.exitCode(), 0);
  return QImage::fromData(pdftoppm.readAllStandardOutput(), "PPM");
}

TEST_P(PageGeometry, ABoxCropsTheSameTextInTheDialogAndForTheWorker) {
  const PlacedTextPage &page = GetParam().page;
  QTemporaryDir folder;
  const QString pdf = folder.filePath("page.pdf");
  lindqua::testing::writePlacedTextPdf(pdf, page);

  ReviewPDFView view;
  ASSERT_TRUE(view.open(pdf));
  const QSizeF displayed = lindqua::testing::displayedPageSize(page);
  EXPECT_NEAR(view.pageSize(0).width(), displayed.width(), 0.5);
  EXPECT_NEAR(view.pageSize(0).height(), displayed.height(), 0.5);

  // The box a person would drag round the text, as the overlay reports it.
  const double size = page.fontSize;
  const QPointF start = page.displayedBaseline + QPointF(-8, -size);
  const QPointF end = page.displayedBaseline + QPointF(page.text.size() * size * 0.75 + 8, size * 0.4);
  const std::optional<lindqua::ReviewLayoutBox> box = lindqua::boxFromDrag(start, end, view.pageSize(0), 1, "reference", "Reference");
  ASSERT_TRUE(box);

  BoxTextRecognizer recognizer(QStringLiteral(LINDQUA_TESSDATA_DIR));
  const std::optional<QRectF> area = lindqua::boxReadingRect(*box, view.pageSize(0));
  ASSERT_TRUE(area);
  const QImage dialogImage = view.renderArea(0, *area, lindqua::boxReadingImageSize(*area));
  EXPECT_EQ(recognizer.recognizeText(dialogImage).value_or("(nothing)"), page.text);

  const QImage pageImage = workerPageImage(pdf, GetParam().pdftoppmOptions);
  ASSERT_FALSE(pageImage.isNull());
  const QRect cut(qRound(box->x * pageImage.width()), qRound(box->y * pageImage.height()),
                  qRound(box->width * pageImage.width()), qRound(box->height * pageImage.height()));
  EXPECT_EQ(recognizer.recognizeText(pageImage.copy(cut)).value_or("(nothing)"), page.text);
}

const QRectF LETTER(0, 0, 612, 792);  // x0, y0 as the corner, x1, y1 as the far corner
const QRectF CROP(QPointF(100, 200), QPointF(500, 650));

INSTANTIATE_TEST_SUITE_P(
    Cases, PageGeometry,
    testing::Values(
        GeometryCase{"Upright", {LETTER, std::nullopt, 0, "REF 7731", 24, {120, 300}}, {}},
        GeometryCase{"Turned90", {LETTER, std::nullopt, 90, "REF 7731", 24, {420, 120}}, {}},
        GeometryCase{"Turned180", {LETTER, std::nullopt, 180, "REF 7731", 24, {300, 500}}, {}},
        GeometryCase{"Turned270", {LETTER, std::nullopt, 270, "REF 7731", 24, {80, 450}}, {}},
        // pdftoppm renders the media box unless told to use the crop box.
        GeometryCase{"Cropped", {LETTER, CROP, 0, "REF 7731", 24, {60, 200}}, {"-cropbox"}},
        GeometryCase{"CroppedAndTurned90", {LETTER, CROP, 90, "REF 7731", 24, {250, 90}}, {"-cropbox"}}),
    [](const testing::TestParamInfo<GeometryCase> &info) { return std::string(info.param.name); });

}  // namespace
