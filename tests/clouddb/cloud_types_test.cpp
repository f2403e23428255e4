// The byte forms clients keep: a record's system fields and change tokens.

#include "clouddb/CloudTypes.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace brimwald;

namespace {

// The one user value is there so that the round-trip test can notice if it leaks into the system
// fields. The two times lie 5000 ms apart, so they cannot stand in for each other.
CloudRecord sampleRecord() {
  CloudRecord r(QStringLiteral("note"), CloudRecordID(QStringLiteral("Note-9B2E"), CloudZoneID(QStringLiteral("NoteZone"))));
  r.setSystemFields(QStringLiteral("abc-12"), QDateTime::fromMSecsSinceEpoch(1600000000000, QTimeZone::utc()),
                    QDateTime::fromMSecsSinceEpoch(1600000005000, QTimeZone::utc()));
  r.setValue(QStringLiteral("searchable"), QStringLiteral("not part of the system fields"));
  return r;
}

TEST(CloudTypes, SystemFieldsRoundTripWithoutUserFields) {
  const CloudRecord r = sampleRecord();
  const auto decoded = CloudRecord::decodeSystemFields(r.encodeSystemFields());
  ASSERT_TRUE(decoded);
  // Compared with the stripped copy, because r itself still carries "searchable".
  EXPECT_EQ(*decoded, r.systemFieldsOnly());
  EXPECT_TRUE(decoded->allKeys().isEmpty());

  // With no system fields set and no zone named, the missing change tag must come back as missing
  // and the zone as the default one.
  CloudRecord neverSaved(QStringLiteral("tag"), CloudRecordID(QStringLiteral("Tag-1")));
  const auto plain = CloudRecord::decodeSystemFields(neverSaved.encodeSystemFields());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->recordChangeTag());
  EXPECT_TRUE(plain->recordID().zoneID.isDefaultZone());
}

TEST(CloudTypes, AnyDefectInEncodedFormsDecodesToNothing) {
  const QByteArray fields = sampleRecord().encodeSystemFields();
  const QByteArray token = CloudServerChangeToken::wrap("payload").data();
  for (const QByteArray& good : {fields, token}) {
    for (int i = 0; i < good.size(); ++i) {
      QByteArray flipped = good;
      // XOR with 0x20 changes exactly one bit, so the copy differs at each position: 'a' (0x61)
      // becomes 'A' (0x41), for example.
      flipped[i] = char(flipped[i] ^ 0x20);
      EXPECT_FALSE(CloudRecord::decodeSystemFields(flipped)) << "byte " << i;
      EXPECT_FALSE(CloudServerChangeToken::fromData(flipped)) << "byte " << i;
      // i stops at size - 1, so this covers each proper prefix, the empty one included, but never
      // the intact form.
      EXPECT_FALSE(CloudRecord::decodeSystemFields(good.left(i))) << "length " << i;
      EXPECT_FALSE(CloudServerChangeToken::fromData(good.left(i))) << "length " << i;
    }
    EXPECT_FALSE(CloudRecord::decodeSystemFields(good + 'x'));
  }
  // Both inputs are undamaged here, so the decoders must tell the two forms apart and not merely
  // detect corruption.
  EXPECT_FALSE(CloudRecord::decodeSystemFields(token));
  EXPECT_FALSE(CloudServerChangeToken::fromData(fields));
}

TEST(CloudTypes, ChangeTokensTravelAsBase64) {
  const auto token = CloudServerChangeToken::wrap("position 42");
  const auto back = CloudServerChangeToken::fromBase64(token.toBase64());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, token);
  EXPECT_EQ(back->payload(), QByteArray("position 42"));
  // "QUJD" is valid base64 for the bytes "ABC", so its refusal has to come from the check of the
  // token form after decoding.
  for (const char* bad : {"", "not base64 at all!", "QUJD"})
    EXPECT_FALSE(CloudServerChangeToken::fromBase64(QString::fromLatin1(bad))) << bad;
}

TEST(CloudTypes, TypedReadsAnswerOnlyForTheirType) {
  CloudRecord r = sampleRecord();
  r.setValue(QStringLiteral("favorite"), qint64(1));
  EXPECT_EQ(r.int64Value(QStringLiteral("favorite")), 1);
  // An integer is not converted to text: a read of the wrong type gives nothing, just as a missing
  // key does.
  EXPECT_FALSE(r.stringValue(QStringLiteral("favorite")));
  EXPECT_FALSE(r.doubleValue(QStringLiteral("missing")));
  // Storing monostate removes the key itself, which is why allKeys below lists only "searchable".
  r.setValue(QStringLiteral("favorite"), std::monostate{});
  EXPECT_FALSE(r.contains(QStringLiteral("favorite")));
  EXPECT_EQ(r.allKeys(), QStringList{QStringLiteral("searchable")});
}

}  // namespace
