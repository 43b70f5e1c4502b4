// The named counts' table of the connection dialog.
#include "CountsEditor.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "CountPresets.h"

namespace qm {

namespace {

// Edits named counts as rows of a table and hands them back as pairs of name and filter. The
// constructor wires up the buttons: Add and the presets append through AddRow(), Remove acts on
// the current row, and Test is only passed on as TestRequested(), whose receiver can answer
// through ShowResult(). Counts() and Selected() read the cells alike, trimming both and lowering
// the name, so a test sees the same values as a save. Remove and Test are enabled only while the
// table has rows, which each change of the rows has to keep up.
QString Text(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string Utf8(const QString& s) {
  QByteArray bytes = s.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

// The & marks a keyboard mnemonic: u here, then d, m, s and n on the buttons. A new button needs a
// letter of its own.
CountsEditor::CountsEditor(QWidget* parent) : QGroupBox(QStringLiteral("Co&unts"), parent) {
  setAccessibleName(QStringLiteral("Named counts"));
  Table = new QTableWidget(0, kColumns);
  Table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("LDAP filter")});
  Table->setAccessibleName(QStringLiteral("Named counts: name and LDAP filter"));
  Table->verticalHeader()->hide();
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->horizontalHeader()->setSectionResizeMode(kName, QHeaderView::ResizeToContents);
  Table->horizontalHeader()->setSectionResizeMode(kFilter, QHeaderView::Stretch);
  Table->verticalHeader()->setDefaultSectionSize(Table->fontMetrics().height() + 8);
  // With a font 15 pixels high, a row takes 23 and the table at least 92, header included.
  Table->setMinimumHeight(4 * (Table->fontMetrics().height() + 8));
  Table->setToolTip(QStringLiteral("Each report counts, per container, the objects below it that "
                                   "match the filter; the server evaluates it"));

  Add = new QPushButton(QStringLiteral("A&dd"));
  Add->setAccessibleName(QStringLiteral("Add a named count"));
  Remove = new QPushButton(QStringLiteral("Re&move"));
  Remove->setAccessibleName(QStringLiteral("Remove the selected named count"));
  Kind = new QComboBox;
  Kind->setAccessibleName(QStringLiteral("Kind of server for the presets"));
  for (const ServerKindName& kind : kServerKinds) {
    // The kind travels as item data, so the preset handler depends on neither the label nor the
    // order of the entries.
    Kind->addItem(QString::fromUtf8(kind.label), static_cast<int>(kind.kind));
  }
  AddPresets = new QPushButton(QStringLiteral("Add pre&sets"));
  AddPresets->setAccessibleName(QStringLiteral("Add the presets of that kind of server"));
  Test = new QPushButton(QStringLiteral("Test cou&nt"));
  Test->setAccessibleName(QStringLiteral("Count the selected filter on the server"));
  Result = new QLabel;
  Result->setTextFormat(Qt::PlainText);  // it quotes the server
  Result->setWordWrap(true);
  Result->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Result->setAccessibleName(QStringLiteral("Count test result"));

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(Add);
  buttons->addWidget(Remove);
  buttons->addSpacing(12);
  buttons->addWidget(Kind);
  buttons->addWidget(AddPresets);
  buttons->addStretch(1);
  buttons->addWidget(Test);
  // The widgets were made without a parent; this layout hands them to the group box, which then
  // owns and deletes them.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Table);
  layout->addLayout(buttons);
  layout->addWidget(Result);

  connect(Add, &QPushButton::clicked, this, [this] {
    AddRow(QString(), QString());
    // AddRow() appends, so the last row is the new one. Its name cell opens for typing at once; if
    // both cells stay empty, Counts() leaves the row out.
    int row = Table->rowCount() - 1;
    Table->setCurrentCell(row, kName);
    Table->setFocus();
    Table->editItem(Table->item(row, kName));
  });
  connect(Remove, &QPushButton::clicked, this, [this] {
    int row = Table->currentRow();
    // currentRow() is -1 when no cell is current; nothing is removed then.
    if (row >= 0) Table->removeRow(row);
    Remove->setEnabled(Table->rowCount() > 0);
    Test->setEnabled(Table->rowCount() > 0);
  });
  connect(AddPresets, &QPushButton::clicked, this, [this] {
    auto kind = static_cast<ServerKind>(Kind->currentData().toInt());
    std::vector<NamedCount> have = Counts();
    for (const NamedCount& preset : PresetCounts(kind)) {
      bool taken = false;
      // Only names are compared, so a row already holding a preset's name keeps its own filter.
      // Counts() lowers the names in the table, so a preset's name must be lower case to be
      // recognised.
      for (const NamedCount& c : have) taken = taken || c.name == preset.name;
      if (!taken) AddRow(Text(preset.name), Text(preset.filter));
    }
  });
  connect(Test, &QPushButton::clicked, this, &CountsEditor::TestRequested);
  Remove->setEnabled(false);
  Test->setEnabled(false);
}

void CountsEditor::AddRow(const QString& name, const QString& filter) {
  int row = Table->rowCount();
  Table->insertRow(row);
  // The table takes ownership of both items. An empty text still gets an item, which the Add
  // handler needs to open the editor.
  Table->setItem(row, kName, new QTableWidgetItem(name));
  Table->setItem(row, kFilter, new QTableWidgetItem(filter));
  Remove->setEnabled(true);
  Test->setEnabled(true);
}

void CountsEditor::SetCounts(const std::vector<NamedCount>& counts) {
  // Removing the rows also deletes their items.
  Table->setRowCount(0);
  for (const NamedCount& c : counts) AddRow(Text(c.name), Text(c.filter));
  // With an empty list AddRow() never runs, so the buttons must be switched off here.
  Remove->setEnabled(Table->rowCount() > 0);
  Test->setEnabled(Table->rowCount() > 0);
}

std::vector<NamedCount> CountsEditor::Counts() const {
  std::vector<NamedCount> out;
  for (int row = 0; row < Table->rowCount(); ++row) {
    QTableWidgetItem* name = Table->item(row, kName);
    QTableWidgetItem* filter = Table->item(row, kFilter);
    // A cell may have no item, which reads as empty. " Users " becomes "users", while the filter
    // keeps its letter case.
    QString n = name == nullptr ? QString() : name->text().trimmed().toLower();
    QString f = filter == nullptr ? QString() : filter->text().trimmed();
    // A row with just one cell filled is kept, so the caller has to deal with an empty name or
    // filter.
    if (n.isEmpty() && f.isEmpty()) continue;
    out.push_back(NamedCount{Utf8(n), Utf8(f)});
  }
  return out;
}

bool CountsEditor::Selected(NamedCount& count) const {
  int row = Table->currentRow();
  // Without a current row, a table of exactly one row still has an obvious choice. With none or
  // several the result is false and count is left untouched.
  if (row < 0) row = Table->rowCount() == 1 ? 0 : -1;
  if (row < 0) return false;
  QTableWidgetItem* name = Table->item(row, kName);
  QTableWidgetItem* filter = Table->item(row, kFilter);
  count.name = Utf8(name == nullptr ? QString() : name->text().trimmed().toLower());
  count.filter = Utf8(filter == nullptr ? QString() : filter->text().trimmed());
  return true;
}

void CountsEditor::ShowResult(const QString& text) {
  Result->setText(text);
}

}  // namespace qm
