#pragma once
// The content of the tag row's small popover: one line of up to five buttons titled with the
// names the row gives it ("All Tags", "Remove Tag", tag names, ...). As first name only,
// "Favorite382743" and "FavoriteSlash382743" show the star icons for marking and unmarking a
// favourite. A press reports the button's index (0-4) to the delegate.
//
// Each button is its title's (or icon's) width plus 26 wide; the content is the sum of the
// buttons in use by 24. Changing the names while the popover is shown fades the line out
// (0.15 s), lays it out again and fades it back in (0.15 s); otherwise at once.
//
// Main thread only. Owner: TagRowController, which makes one on first use.

#include "kit/Popover.h"
#include "kit/PopoverContentView.h"

#include <QAbstractButton>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <array>

namespace brimwald {

class TagPopoverController;

inline constexpr const char* kFavoriteButtonName = "Favorite382743";
inline constexpr const char* kFavoriteSlashButtonName = "FavoriteSlash382743";

class TagPopoverDelegate {
 public:
  virtual ~TagPopoverDelegate() = default;
  virtual void tagPopoverButtonPressedAtIndex(int index, TagPopoverController* controller) = 0;
};

// One button of the line: its title (white; half transparent while pressed) or an icon.
class TagPopoverButton final : public QAbstractButton {
  Q_OBJECT
 public:
  explicit TagPopoverButton(QWidget* parent = nullptr);
  void setIconName(const QString& name);  // "" for none
  QString iconName() const { return iconName_; }
  // The width of the title or the icon.
  int intrinsicWidth() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString iconName_;
};

class TagPopoverController final : public QObject {
  Q_OBJECT
 public:
  struct Constants {
    static constexpr double buttonPadding = 26.0;
    static constexpr double height = 24.0;
  };
  static constexpr int kButtonCount = 5;

  explicit TagPopoverController(QObject* parent = nullptr);
  ~TagPopoverController() override;

  // The content view (made with the controller; the popover owns it once it is its content).
  PopoverContentView* view() const { return view_.data(); }

  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& color);
  void setDelegate(TagPopoverDelegate* delegate) { delegate_ = delegate; }
  void setPopover(Popover* popover) { popover_ = popover; }
  Popover* popover() const { return popover_; }
  const QStringList& buttonNames() const { return buttonNames_; }
  // Stores the names and lays the buttons out (faded while the popover is shown).
  void setButtonNames(const QStringList& names);

  // Length of each of the two fades (tests shorten it).
  void setFadeSeconds(double seconds) { fadeSeconds_ = seconds; }
  double fadeSeconds() const { return fadeSeconds_; }

  TagPopoverButton* button(int index) const { return buttons_[size_t(index)]; }
  // Lays the buttons out; returns the content width (nothing with no names: -1).
  double layoutButtons();
  void updateButtons(bool animated);

 private:
  void buttonAction(int index);
  void applySize(double width);
  void fadeTo(double opacity);

  QPointer<PopoverContentView> view_;
  QWidget* line_;  // holds the buttons; the fades act on it
  std::array<TagPopoverButton*, kButtonCount> buttons_{};
  QColor backgroundColor_;
  TagPopoverDelegate* delegate_ = nullptr;
  QPointer<Popover> popover_;
  QStringList buttonNames_;
  double fadeSeconds_ = 0.15;
};

}  // namespace brimwald
