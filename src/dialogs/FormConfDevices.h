// Input devices dialog: picks which capture devices of the catalogue the
// program records from, and opens each one's parameters. It edits only the
// working copy its caller hands it; saving and switching over is the
// caller's business.
#pragma once

#include <QDialog>

class QGroupBox;
class QLabel;
class QPushButton;
class QTableWidget;
class TConf;

class TFormConfDevices : public QDialog {
    Q_OBJECT
public:
    explicit TFormConfDevices(QWidget* owner);

    // Set by the caller before the dialog is shown; not owned.
    TConf* workConf = nullptr;

    QGroupBox* GroupBox1;
    QTableWidget* StringGridAll;
    QLabel* Label1;
    QTableWidget* StringGridUsed;
    QPushButton* ButtonDel;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    // Refills the right grid from workConf->devices.
    void RefreshUsedGrid();

    void FormShow();
    void StringGridAllDblClick();
    void StringGridUsedDblClick();
    void ButtonDelClick();
    void ButtonOkClick();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
};
