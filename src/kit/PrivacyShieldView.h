#pragma once
// A password overlay: a light grey view with the lock picture ("imageView", "PrivacyIcon"), a
// tip ("tipTextField") and a password field with hidden characters ("passwordTextField").
// Clicks on the view stop at it; nothing behind it receives them.
//
// Return in the field submits: an empty password does nothing at all; otherwise the verify
// function decides (the shell passes NoteManager::verifyPassword, which opens nothing) and
// the unlocked callback runs when it accepts (the shell lifts its covers); when it refuses, the
// tip reads "The password you entered was invalid. Please try again.". Each submit checks once.
//
// hideControls shows the greyed lock ("PrivacyIconDisabled") alone; showControls shows the lock,
// the tip and the field and focuses the field. The view is placed by whoever lays it out.
//
// Main thread only.

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;

namespace brimwald {

class PrivacyShieldView : public QWidget {
  Q_OBJECT
 public:
  explicit PrivacyShieldView(QWidget* parent = nullptr);

  void setVerifyPassword(std::function<bool(const QString&)> verify) { verify_ = std::move(verify); }
  void setUnlocked(std::function<void()> unlocked) { unlocked_ = std::move(unlocked); }

  void hideControls();
  void showControls();
  void makePasswordFieldFirstResponder();
  // The action of the password field (Return).
  void passwordEntered();

  QLabel* imageView() const { return imageView_; }
  QLabel* tipTextField() const { return tipTextField_; }
  QLineEdit* passwordTextField() const { return passwordTextField_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void showImage(const QString& name);

  QLabel* imageView_;
  QLabel* tipTextField_;
  QLineEdit* passwordTextField_;
  std::function<bool(const QString&)> verify_;
  std::function<void()> unlocked_;
};

}  // namespace brimwald
