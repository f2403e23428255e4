/*
 * Describes each stored struct as a table and creates the tables. Each mappingOf specialisation
 * passes a table name, key, indexes and member pointers to makeMapping, which derives the column
 * types and defaults from the members' C++ types. The result is a function-local static, built on
 * the first call and returned by reference from then on. createStoreSchema runs the statements of
 * every table storeTables lists, then adds the search schema and the version number.
 */
#include "store/NoteSearchIndex.h"
#include "store/ObjectStore.h"

namespace brimwald {

namespace {

using db::ColumnType;

// The fields drive everything: each one yields a column of the same name, so adding a member to a
// struct's list is enough to give it a column. A null primaryKey is passed on as it is, for a
// table without one.
template <class T>
ObjectMapping<T> makeMapping(const char* table, const char* primaryKey, std::vector<std::vector<const char*>> indexes,
                             std::vector<FieldMapping<T>> fields) {
  ObjectMapping<T> mapping;
  mapping.table.name = table;
  mapping.table.primaryKey = primaryKey;
  mapping.table.indexes = std::move(indexes);
  // One default-built object supplies the integer and boolean defaults. Being const, it compiles
  // only if T has its own default constructor or initialises its plain members, so a bare qint64
  // field cannot leak an indeterminate default into the schema.
  const T defaults;
  for (const auto& field : fields) {
    // The text type is only a placeholder: every branch of the visit sets the type again.
    db::ColumnSchema column{field.name, ColumnType::text, {}, field.packed};
    // The visit turns the member pointer held by the field back into its exact type, and M, the
    // type of the member it points to, picks the branch at compile time.
    std::visit(
        [&](auto member) {
          using M = std::decay_t<decltype(defaults.*member)>;
          if constexpr (std::is_same_v<M, QString>) {
            column.type = ColumnType::text;
            // Always the empty string, whatever the struct's own initialiser says. QString("") is
            // empty but not null, unlike QString().
            column.defaultValue = db::Value(QString(""));
          } else if constexpr (std::is_same_v<M, std::optional<QString>>) {
            // No default is set for an optional column, so it keeps the empty one given above.
            column.type = ColumnType::optionalText;
          } else if constexpr (std::is_same_v<M, qint64>) {
            column.type = ColumnType::integer;
            // Taken from the struct: a member initialised to 3 gives a column default of 3.
            column.defaultValue = db::Value(defaults.*member);
          } else if constexpr (std::is_same_v<M, double>) {
            column.type = ColumnType::real;
            // Fixed at 0.0; unlike the integers, a struct's own initialiser is not looked at.
            column.defaultValue = db::Value(0.0);
          } else if constexpr (std::is_same_v<M, bool>) {
            column.type = ColumnType::boolean;
            // Booleans get an integer default, 1 for true and 0 for false. The upload queue's SQL
            // relies on the same form when it compares locked with 0 and 1.
            column.defaultValue = db::Value(qint64(defaults.*member ? 1 : 0));
          } else {
            // Whatever matched no branch lands here, so a further member type needs a branch of
            // its own above, or its column becomes an optional blob without any compile error.
            column.type = ColumnType::optionalBlob;
          }
        },
        field.member);
    // Columns are appended in field order, so column i and field i describe the same member.
    mapping.table.columns.push_back(column);
  }
  // Moved only now, because the loop above still reads the fields.
  mapping.fields = std::move(fields);
  return mapping;
}

}  // namespace

// Each inner index list is one index, so these are two single-column ones. The true after
// searchable sets the field's packed flag, which makeMapping copies into the column. The name
// cloudMetadata is spelled out again where clearAllCloudMetadata empties that column, so the two
// must stay the same.
template <>
const ObjectMapping<Note>& mappingOf<Note>() {
  using K = const char*;
  static const ObjectMapping<Note> mapping = makeMapping<Note>(
      "Note", RealmNoteKeys::identifier,
      {{K(RealmNoteKeys::identifier)}, {K(RealmNoteKeys::folderIdentifier)}},
      {
          {RealmNoteKeys::identifier, &Note::identifier},
          {RealmNoteKeys::folderIdentifier, &Note::folderIdentifier},
          {RealmNoteKeys::summary, &Note::summary},
          {RealmNoteKeys::searchable, &Note::searchable, true},
          {RealmNoteKeys::dateCreated, &Note::dateCreated},
          {RealmNoteKeys::dateEdited, &Note::dateEdited},
          {RealmNoteKeys::timeZoneIdentifier, &Note::timeZoneIdentifier},
          {RealmNoteKeys::favorite, &Note::favorite},
          {RealmNoteKeys::latitude, &Note::latitude},
          {RealmNoteKeys::longitude, &Note::longitude},
          {"cloudMetadata", &Note::cloudMetadata},
      });
  return mapping;
}

template <>
const ObjectMapping<Folder>& mappingOf<Folder>() {
  static const ObjectMapping<Folder> mapping = makeMapping<Folder>(
      "Folder", RealmFolderKeys::identifier, {},
      {
          {RealmFolderKeys::identifier, &Folder::identifier},
          {RealmFolderKeys::name, &Folder::name},
          {RealmFolderKeys::parentIdentifier, &Folder::parentIdentifier},
          {RealmFolderKeys::type, &Folder::type},
          {"cloudMetadata", &Folder::cloudMetadata},
      });
  return mapping;
}

// The name has no index: tagWithNameIgnoringCase folds and compares every name in code, which an
// index on the stored spelling could not speed up.
template <>
const ObjectMapping<Tag>& mappingOf<Tag>() {
  static const ObjectMapping<Tag> mapping = makeMapping<Tag>("Tag", RealmTagKeys::identifier, {},
                                                             {
                                                                 {RealmTagKeys::identifier, &Tag::identifier},
                                                                 {RealmTagKeys::name, &Tag::name},
                                                                 {"cloudMetadata", &Tag::cloudMetadata},
                                                             });
  return mapping;
}

// Tag assignments, contents and attachments are found by their note (and tag assignments by
// their tag) on every note save, every tag filter and every emptying of the Trash: those
// fields are indexed too, so that the lookups stay fast in large stores.
template <>
const ObjectMapping<TagAssignment>& mappingOf<TagAssignment>() {
  using K = const char*;
  static const ObjectMapping<TagAssignment> mapping = makeMapping<TagAssignment>(
      "TagAssignment", RealmTagAssignmentKeys::identifier,
      {{K(RealmTagAssignmentKeys::tagIdentifier)}, {K(RealmTagAssignmentKeys::noteIdentifier)}},
      {
          {RealmTagAssignmentKeys::identifier, &TagAssignment::identifier},
          {RealmTagAssignmentKeys::tagIdentifier, &TagAssignment::tagIdentifier},
          {RealmTagAssignmentKeys::noteIdentifier, &TagAssignment::noteIdentifier},
          {"cloudMetadata", &TagAssignment::cloudMetadata},
      });
  return mapping;
}

template <>
const ObjectMapping<Attachment>& mappingOf<Attachment>() {
  using K = const char*;
  static const ObjectMapping<Attachment> mapping = makeMapping<Attachment>(
      "Attachment", RealmAttachmentKeys::identifier, {{K(RealmAttachmentKeys::noteIdentifier)}},
      {
          {RealmAttachmentKeys::identifier, &Attachment::identifier},
          {RealmAttachmentKeys::noteIdentifier, &Attachment::noteIdentifier},
          {RealmAttachmentKeys::filename, &Attachment::filename},
          {RealmAttachmentKeys::type, &Attachment::type},
          {"cloudMetadata", &Attachment::cloudMetadata},
      });
  return mapping;
}

template <>
const ObjectMapping<Content>& mappingOf<Content>() {
  using K = const char*;
  static const ObjectMapping<Content> mapping = makeMapping<Content>(
      "Content", RealmContentKeys::identifier, {{K(RealmContentKeys::noteIdentifier)}},
      {
          {RealmContentKeys::identifier, &Content::identifier},
          {RealmContentKeys::noteIdentifier, &Content::noteIdentifier},
          {"cloudMetadata", &Content::cloudMetadata},
      });
  return mapping;
}

template <>
const ObjectMapping<Purse>& mappingOf<Purse>() {
  static const ObjectMapping<Purse> mapping = makeMapping<Purse>("Purse", RealmPurseKeys::identifier, {},
                                                                 {
                                                                     {RealmPurseKeys::identifier, &Purse::identifier},
                                                                     {RealmPurseKeys::value, &Purse::value},
                                                                     {"cloudMetadata", &Purse::cloudMetadata},
                                                                 });
  return mapping;
}

// Rows of keys and text values, shared by several users that keep apart by key prefix, such as the
// upload markers and the remembered versions of deleted notes. Both store space-separated lists in
// theValue.
template <>
const ObjectMapping<Setting>& mappingOf<Setting>() {
  static const ObjectMapping<Setting> mapping = makeMapping<Setting>("Setting", RealmSettingKeys::theKey, {},
                                                                     {
                                                                         {RealmSettingKeys::theKey, &Setting::theKey},
                                                                         {"theValue", &Setting::theValue},
                                                                     });
  return mapping;
}

// There is no primary key because one identifier may have several rows: a locked row being
// uploaded and a pending one recorded meanwhile. Rows are told apart by their row handle, and the
// identifier index is an ordinary lookup.
template <>
const ObjectMapping<Change>& mappingOf<Change>() {
  using K = const char*;
  // The sync reads the queue by type, in record-type order (Change_type_recordType, also added
  // to older stores when they open).
  static const ObjectMapping<Change> mapping = makeMapping<Change>("Change", nullptr,
                                                                   {{K(ChangeKeys::identifier)}, {K("type"), K(ChangeKeys::recordType)}},
                                                                   {
                                                                       {ChangeKeys::identifier, &Change::identifier},
                                                                       {ChangeKeys::recordType, &Change::recordType},
                                                                       {"type", &Change::type},
                                                                       {ChangeKeys::locked, &Change::locked},
                                                                   });
  return mapping;
}

// A new stored type must be added here as well as given a mapping, or createStoreSchema makes no
// table for it. The pointers are not the caller's to delete.
std::vector<const db::TableSchema*> storeTables() {
  return {&schemaOf<Note>(),    &schemaOf<Folder>(),  &schemaOf<Tag>(),     &schemaOf<TagAssignment>(),
          &schemaOf<Attachment>(), &schemaOf<Content>(), &schemaOf<Purse>(), &schemaOf<Setting>(),
          &schemaOf<Change>()};
}

// Everything runs inside one write, and the first statement that fails ends it with false.
bool createStoreSchema(db::Connection& connection) {
  return connection.write([&] {
    for (const auto* table : storeTables()) {
      for (const auto& statement : table->createStatements()) {
        if (!connection.exec(statement)) return false;
      }
    }
    // The version comes last and only after the search schema succeeded, so it is never set for a
    // schema whose creation stopped halfway.
    return search::createSchema(connection) && connection.setUserVersion(kStoreSchemaVersion);
  });
}

}  // namespace brimwald
