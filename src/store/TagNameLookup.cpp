/*
 * Finds a tag by folding the wanted name once and comparing it with each stored name, folded
 * alike, until one matches.
 */
#include "store/TagNameLookup.h"

namespace brimwald {

// Normalised again at the end because folding can leave a string that is no longer in NFC.
QString foldedTagName(const QString& name) {
  return name.normalized(QString::NormalizationForm_C).toCaseFolded().normalized(QString::NormalizationForm_C);
}

std::optional<Tag> tagWithNameIgnoringCase(NoteManager& notes, const QString& name) {
  const auto& connection = notes.connection();
  if (!connection) return std::nullopt;
  const QString wanted = foldedTagName(name);
  // Held outside the block so that the statement is gone before the tag is read.
  std::optional<QString> identifier;
  {
    auto rows = connection->prepare("SELECT identifier, name FROM Tag ORDER BY rowid");
    if (!rows.valid()) return std::nullopt;
    while (rows.step() == db::Statement::Step::row) {
      if (foldedTagName(rows.text(1)) == wanted) {
        identifier = rows.text(0);
        break;
      }
    }
  }
  if (!identifier) return std::nullopt;
  return notes.tagWithIdentifier(*identifier);
}

}  // namespace brimwald
