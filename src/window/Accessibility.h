// What screen readers see of the window's own controls: the list boxes as lists of their rows and
// the report's treemap as nested tiles, each with its name and state, as Qt's item views show
// theirs. The controls say here when their rows or their current entry change.
#pragma once

#include <QAccessibleInterface>

namespace qm {

class TListBox;
class TreemapView;

// Teaches Qt's accessibility how to show the window's own controls; once per program.
void InstallAccessibility();

// A list box's rows were replaced, added or removed.
void ListRowsChanged(TListBox* list);
// A list box's current row changed (-1: none).
void ListCurrentChanged(TListBox* list, int row);
// The treemap's report or layout changed: its tiles are new.
void TreemapChanged(TreemapView* map);
// The treemap's selected tile changed (-1: none).
void TreemapSelectionChanged(TreemapView* map, int row);

}  // namespace qm
