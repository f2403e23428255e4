// The editor's place button: it opens the picker through the application's service at the
// note's place, and the places chosen there reach the editor until the editor goes.
#include "EditorTestSupport.h"

#include <QPointer>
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

}  // namespace
