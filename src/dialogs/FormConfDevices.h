// Input devices dialog: picks which capture devices of the catalogue the
// program records from, and opens each one's parameters. The catalogue is
// shown with each device's description; the arrow button between the grids
// (or a double-click on the left) adds the selected device. A device in use
// is matched with the catalogue as the capture set opens it (see
// TRecDevInfoList::FindByStoredName), and keeps its stored name. It edits
// only the working copy its caller hands it; saving and switching over is
// the caller's business.
#pragma once

#include "dialogs/DialogForm.h"

class QGroupBox;
class QPushButton;
class QTableWidget;
class QToolButton;
class TConf;
class TRecDevInfoList;

class TFormConfDevices : public TDialogForm {
    Q_OBJECT
public:
    // `catalogue` (may be null: no devices to offer) outlives the dialog.
    TFormConfDevices(const TRecDevInfoList* catalogue, QWidget* owner);

    // Set by the caller before the dialog is shown; not owned.
    TConf* workConf = nullptr;

    QGroupBox* GroupBoxDevices;
    QTableWidget* StringGridAll;
    QToolButton* ButtonAdd; // the arrow between the grids
    QTableWidget* StringGridUsed;
    QPushButton* ButtonDel;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    // Refills the right grid from workConf->devices.
    void RefreshUsedGrid();

    void FormShow() override;
    void StringGridAllDblClick();
    // Adds the device selected on the left; nothing without a selection.
    void ButtonAddClick();
    void StringGridUsedDblClick();
    void ButtonDelClick();
    void ButtonOkClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    const TRecDevInfoList* catalogue_;
    void FormCreate();
    // Index in workConf->devices of the right grid's selected row, or -1
    // when that row holds no device.
    int SelectedDevice() const;
};
