// A check of a window built with fixed frames: every control's text fits
// its frame, no control escapes its container, and no two visible sibling
// controls overlap. Meant for every window of the system's programs.
#pragma once

#include <QStringList>

class QWidget;

namespace talvesh::testing {

// One line per problem found under `root` (empty when the layout holds),
// naming the controls by their text.
QStringList layoutProblems(const QWidget *root);

}  // namespace talvesh::testing
