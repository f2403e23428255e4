#pragma once
// The instruction window shown before the earlier database's folder is chosen: what the
// migration needs, and Proceed (stop code 1) or Cancel (stop code 0). Main thread.

#include <QDialog>

namespace brimwald::migration {

class MigrationInfoViewController : public QDialog {
  Q_OBJECT
 public:
  explicit MigrationInfoViewController(QWidget* parent = nullptr);
  void proceedAction();
  void cancelAction();
};

}  // namespace brimwald::migration
