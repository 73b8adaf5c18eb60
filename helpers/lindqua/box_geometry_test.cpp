/*
 * Checks the page geometry with worked numbers, mostly on an A4 page in points. The drag table
 * runs each case through boxFromDrag and compares the fractions, or expects no box. The other
 * tests cover the way back from fractions to points, the size of reading images, chip positions
 * and zoom limits. Expected values are written out by hand, so changing a margin, scale or limit
 * in the code means working them out again here.
 */
#include "box_geometry.h"

#include <gtest/gtest.h>

namespace lindqua {
namespace {

const QSizeF A4(595, 842);

struct DragCase {
  const char *name;
  QPointF start;
  QPointF end;
  std::optional<ReviewLayoutBox> box;
};

class Drag : public testing::TestWithParam<DragCase> {};

// Both sides must agree on whether there is a box before either is opened; cases that expect none
// stop at the early return.
TEST_P(Drag, GivesAFractionBoxClippedToTheStartPage) {
  const std::optional<ReviewLayoutBox> box = boxFromDrag(GetParam().start, GetParam().end, A4, 2, "date", "Date");
  ASSERT_EQ(box.has_value(), GetParam().box.has_value());
  if (!box) return;
  const ReviewLayoutBox &want = *GetParam().box;
  EXPECT_EQ(box->page, 2);
  EXPECT_EQ(box->field, "date");
  EXPECT_EQ(box->label, "Date");
  EXPECT_DOUBLE_EQ(box->x, want.x);
  EXPECT_DOUBLE_EQ(box->y, want.y);
  EXPECT_DOUBLE_EQ(box->width, want.width);
  EXPECT_DOUBLE_EQ(box->height, want.height);
}

ReviewLayoutBox fractions(double x, double y, double w, double h) { return {"date", "Date", 2, x, y, w, h}; }

// The limit of 4 points is inclusive: a 4 by 4 drag leaves a box, while 3.9 in either direction
// leaves none. The case names become part of the test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, Drag,
    testing::Values(
        DragCase{"WholePage", {0, 0}, {595, 842}, fractions(0, 0, 1, 1)},
        DragCase{"Backwards", {297.5, 421}, {0, 0}, fractions(0, 0, 0.5, 0.5)},
        DragCase{"FarBeyondTheBottomRight", {297.5, 421}, {5000, 9000}, fractions(0.5, 0.5, 0.5, 0.5)},
        DragCase{"BeyondTheTopLeft", {59.5, 84.2}, {-300, -40}, fractions(0, 0, 0.1, 0.1)},
        DragCase{"FourByFour", {100, 100}, {104, 104}, fractions(100 / 595.0, 100 / 842.0, 4 / 595.0, 4 / 842.0)},
        DragCase{"NarrowerThanFour", {100, 100}, {103.9, 140}, std::nullopt},
        DragCase{"LowerThanFour", {100, 100}, {140, 103.9}, std::nullopt},
        DragCase{"AClick", {100, 100}, {100, 100}, std::nullopt},
        DragCase{"OutsideThePage", {-50, -50}, {-10, -10}, std::nullopt}),
    [](const testing::TestParamInfo<DragCase> &info) { return std::string(info.param.name); });

TEST(BoxGeometry, FractionsAndRectanglesRoundTrip) {
  const QSizeF landscape(842, 595);
  const ReviewLayoutBox box{"amount", "Amount", 1, 0.125, 0.75, 0.25, 0.0625};
  const QRectF rect = boxRectOnPage(box, landscape);
  // 842 x 0.125 = 105.25 and 595 x 0.75 = 446.25. The fractions are sums of powers of two, so the
  // products carry no rounding.
  EXPECT_EQ(rect, QRectF(105.25, 446.25, 210.5, 37.1875));
  const std::optional<ReviewLayoutBox> back = boxFromDrag(rect.topLeft(), rect.bottomRight(), landscape, 1, "amount", "Amount");
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(back->x, box.x);
  EXPECT_DOUBLE_EQ(back->y, box.y);
  EXPECT_DOUBLE_EQ(back->width, box.width);
  EXPECT_DOUBLE_EQ(back->height, box.height);
}

TEST(BoxGeometry, ReadingNeedsTwoPointsInsideThePageAtFourPixelsAPoint) {
  // The box starts at 0.9 x 595 = 535.5 and would run past the right edge, so 59.5 points of width
  // remain. Its height is 8.42 points, or 33.68 pixels, cut to 33.
  const std::optional<QRectF> rect = boxReadingRect({"date", "Date", 1, 0.9, 0.5, 0.5, 0.01}, A4);
  ASSERT_TRUE(rect);
  EXPECT_DOUBLE_EQ(rect->right(), 595);  // clipped to the page
  EXPECT_EQ(boxReadingImageSize(*rect), QSize(238, 33));
  EXPECT_FALSE(boxReadingRect({"date", "Date", 1, 0.5, 0.5, 1.9 / 595, 0.1}, A4));
  EXPECT_FALSE(boxReadingRect({"date", "Date", 1, 0.5, 0.5, 0.1, 1.9 / 842}, A4));
}

TEST(LabelChip, SitsAboveTheBoxAndStaysInsideTheOverlay) {
  const QSizeF text(60, 14);
  // The chip's top is 200 - 14 - 3 = 183. With the box at 10 the same sum gives -7, which is
  // raised to the margin of 4. On the right, x stops at 700 - 60 - 4 = 636.
  EXPECT_EQ(labelChipOrigin(text, QRectF(100, 200, 50, 20), 700), QPointF(100, 183));
  EXPECT_EQ(labelChipOrigin(text, QRectF(100, 10, 50, 20), 700), QPointF(100, 4));   // no room above
  EXPECT_EQ(labelChipOrigin(text, QRectF(-30, 200, 50, 20), 700), QPointF(4, 183));  // left edge
  EXPECT_EQ(labelChipOrigin(text, QRectF(680, 200, 50, 20), 700), QPointF(636, 183)); // right edge
}

TEST(Zoom, PinchesAreClampedPerEventAndOverall) {
  EXPECT_FALSE(pinchScale(1.0, -1.0));
  EXPECT_FALSE(pinchScale(1.0, -1.5));
  EXPECT_FALSE(pinchScale(1.0, qInf()));
  // A factor of 1 + 9 = 10 is cut to 4 for one event, and 1 - 0.9 = 0.1 is raised to 0.25.
  EXPECT_DOUBLE_EQ(*pinchScale(1.0, 9.0), 4.0);
  EXPECT_DOUBLE_EQ(*pinchScale(1.0, -0.9), 0.25);
  EXPECT_DOUBLE_EQ(*pinchScale(0.2, -0.9, 0.01, 8), 0.05);  // never below 0.05 by pinching
  EXPECT_FALSE(pinchScale(8.0, 0.5));                        // already at the top
  // 7 x 1.2 = 8.4 is held at 8, and 0.11 / 1.2, about 0.092, is held at 0.1.
  EXPECT_DOUBLE_EQ(zoomedInScale(7.0), 8.0);
  EXPECT_DOUBLE_EQ(zoomedOutScale(0.11), 0.1);
  EXPECT_DOUBLE_EQ(zoomedOutScale(1.2), 1.0);
}

}  // namespace
}  // namespace lindqua
