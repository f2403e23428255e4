// The editor's place button: it opens the picker through the application's service at the
// note's place, and the places chosen there reach the editor until the editor goes.
#include "EditorTestSupport.h"

#include <QPointer>
#include <QTest>
#include <QToolButton>

using namespace brimwald;
using namespace brimwald::test;

namespace {

class NoteEditorLocationTest : public EditorFixture {};

TEST_F(NoteEditorLocationTest, ThePlaceButtonOpensThePickerAndChoicesReachTheEditor) {
  struct Request {
    QWidget* anchor;
    double latitude, longitude;
    std::function<void(double, double)> changed;
  };
  std::vector<Request> requests;
  NoteEditorServices services;
  services.currentCoordinate = [] { return std::pair<double, double>{52.5, 13.4}; };
  services.showLocationPicker = [&](QWidget* anchor, double latitude, double longitude,
                                    std::function<void(double, double)> changed) {
    requests.push_back({anchor, latitude, longitude, std::move(changed)});
  };
  NoteViewController& editor = makeEditor(nullptr, services);
  editor.clearRepresentedNote(true);
  auto* button = editor.findChild<QToolButton*>(QStringLiteral("locationButton"));
  ASSERT_TRUE(button);
  int signals_ = 0;
  QObject::connect(&editor, &NoteViewController::locationPickerRequested, [&](double, double) { ++signals_; });

  button->click();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(signals_, 1);
  EXPECT_EQ(requests[0].anchor, button);
  EXPECT_EQ(requests[0].latitude, 52.5);  // a new note starts where the computer is
  EXPECT_EQ(requests[0].longitude, 13.4);

  requests[0].changed(48.85, 2.35);
  EXPECT_EQ(editor.latitude(), 48.85);
  EXPECT_EQ(editor.longitude(), 2.35);
  EXPECT_TRUE(editor.dirty());
  requests[0].changed(0, 0);  // removed
  EXPECT_EQ(editor.latitude(), 0);

  // The next opening shows the place the editor now holds.
  button->click();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].latitude, 0);

  // A picker that outlives its editor reaches nothing.
  QPointer<NoteViewController> gone(&editor);
  editors_.clear();
  EXPECT_TRUE(gone.isNull());
  requests[1].changed(1, 2);
}

TEST_F(NoteEditorLocationTest, ASetPlaceShowsOnThePlaceButtonByItsNameElided) {
  const QString longName = QStringLiteral("Jardin du Luxembourg, Rue de Médicis, 6e Arrondissement, Paris, France");
  std::function<void(double, double)> pick;
  std::vector<std::function<void(const QString&)>> lateNames;
  NoteEditorServices services;
  services.currentCoordinate = [] { return std::pair<double, double>{0, 0}; };
  services.showLocationPicker = [&](QWidget*, double, double, std::function<void(double, double)> changed) {
    pick = std::move(changed);
  };
  std::weak_ptr<void> lateLookup;
  services.placeName = [&](double latitude, double longitude,
                           std::function<void(const QString&)> named) -> std::shared_ptr<void> {
    if (latitude == 48.85 && longitude == 2.35) named(QStringLiteral("Paris"));
    if (latitude == 48.846 && longitude == 2.337) named(longName);
    if (latitude == 51.5 && longitude == -0.12) {  // answers later
      lateNames.push_back(std::move(named));
      auto lookup = std::make_shared<int>(0);
      lateLookup = lookup;
      return lookup;
    }
    return nullptr;
  };
  NoteViewController& editor = makeEditor(nullptr, services);
  editor.resize(700, 400);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  editor.clearRepresentedNote(true);
  auto* button = editor.findChild<QToolButton*>(QStringLiteral("locationButton"));
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), "Place");  // no place yet

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(pick);
  pick(48.85, 2.35);
  EXPECT_EQ(button->text(), "Paris");
  EXPECT_EQ(button->toolTip(), "Paris");

  pick(48.846, 2.337);
  EXPECT_TRUE(button->text().endsWith(QChar(0x2026))) << button->text().toStdString();
  EXPECT_TRUE(longName.startsWith(button->text().chopped(1)));
  EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), NoteViewController::kLocationButtonTextWidth);
  EXPECT_EQ(button->toolTip(), longName);

  // A name that comes after the place changed again is not shown, and its lookup is let go.
  pick(51.5, -0.12);
  EXPECT_EQ(button->text(), "Place");
  EXPECT_FALSE(lateLookup.expired());
  pick(0, 0);
  EXPECT_TRUE(lateLookup.expired());
  ASSERT_EQ(lateNames.size(), 1u);
  lateNames[0](QStringLiteral("London"));
  EXPECT_EQ(button->text(), "Place");

  // The button makes room for the elided name; nothing else of the header moves off.
  pick(48.846, 2.337);
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->width() >= button->sizeHint().width(); }));
  EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()));
  saveScreenshot(editor, "place-button");
}

}  // namespace
