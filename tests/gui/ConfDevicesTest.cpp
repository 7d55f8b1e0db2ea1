// Input devices dialog: adding from the catalogue, deleting, the state
// column, and the way to a device's parameters.
#include "capture/RecDevInfoList.h"
#include "config/Conf.h"
#include "dialogs/FormConfDevices.h"
#include "dialogs/FormDeviceParams.h"
#include "platform/IniFile.h"

#include "FocusWalk.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs `action` on the first modal window that opens while it is alive, other
// than `except`; counts every such window it saw.
class ModalWatcher {
public:
    // The timer fires every 5 ms, but only while an event loop is running, such as inside a modal
    // exec() or QTest::qWait. That is how the action reaches a dialog that blocks the test's own
    // code.
    ModalWatcher(QWidget* except, std::function<void(QWidget*)> action) : except_(except), action_(std::move(action))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // The form under test and the window already handled are skipped, so each new modal
            // window gets the action exactly once.
            if (!modal || modal == except_ || modal == handled_)
                return;
            handled_ = modal;
            ++seen;
            action_(modal);
        });
        timer_.start(5);
    }
    // The number of distinct modal windows acted on; tests expect 0 to prove that no dialog
    // opened.
    int seen = 0;

private:
    QWidget* except_;
    QPointer<QWidget> handled_; // a later window may reuse the address
    std::function<void(QWidget*)> action_;
    // QTimer cannot be copied, so the watcher cannot be either; this keeps the captured this
    // pointer valid, and the polling stops when the watcher is destroyed.
    QTimer timer_;
};

// A cell with no item reads as an empty string, so the blank row shown for an empty list compares
// without null checks.
QString Cell(const QTableWidget* grid, int row, int column)
{
    const auto* item = grid->item(row, column);
    return item ? item->text() : QString();
}

// The single click first makes the row current, because the form's double-click acts on the
// selected row, as the header double-click test below shows.
void DoubleClickRow(QTableWidget* grid, int row)
{
    const QRect rect = grid->visualRect(grid->model()->index(row, 0));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, rect.center());
}

// catalogue plays the list of available capture devices and workConf the settings the form edits.
// Each test points form.workConf at workConf before calling show().
class ConfDevicesTest : public ::testing::Test {
protected:
    void SetCatalogue(const std::vector<std::string>& names)
    {
        catalogue.items.clear();
        for (size_t i = 0; i < names.size(); ++i) {
            auto info = std::make_unique<TRecDevInfo>();
            info->name = names[i];
            // Each entry's device number is its index, which keeps entries distinct.
            info->deviceNumber = static_cast<int32_t>(i);
            catalogue.items.push_back(std::move(info));
        }
    }

    // Adds a record straight to the settings, bypassing the form, so the form finds it when it
    // opens.
    void AddUsed(const std::string& name, int32_t rate, int32_t gainL, int32_t gainR)
    {
        auto device = std::make_unique<TConfDevice>();
        device->name = name;
        device->sampleRate = rate;
        device->gainL = gainL;
        device->gainR = gainR;
        workConf.devices.push_back(std::move(device));
    }

    // Returns the names in order, so checks cover both content and order.
    std::vector<std::string> UsedNames() const
    {
        std::vector<std::string> names;
        for (const auto& device : workConf.devices)
            names.push_back(device->name);
        return names;
    }

    TRecDevInfoList catalogue;
    TConf workConf;
};

TEST_F(ConfDevicesTest, DoubleClickAddsACatalogueDeviceOnlyOnce)
{
    // Names that differ only by the catalogue's duplicate number are two devices.
    SetCatalogue({"Line In", "Line In 2"});
    TFormConfDevices form(&catalogue, nullptr);
    form.workConf = &workConf;
    form.show();

    ASSERT_EQ(form.StringGridAll->rowCount(), 2);
    EXPECT_EQ(form.StringGridAll->horizontalHeaderItem(0)->text(), QStringLiteral("Доступные устройства"));

    // The second double-click finds the name already in use and adds nothing.
    DoubleClickRow(form.StringGridAll, 0);
    DoubleClickRow(form.StringGridAll, 0);
    ASSERT_EQ(UsedNames(), (std::vector<std::string>{"Line In"}));
    // A newly added record starts at 11025 with both gains at 0.
    EXPECT_EQ(workConf.DeviceAt(0)->sampleRate, 11025);
    EXPECT_EQ(workConf.DeviceAt(0)->gainL, 0);
    EXPECT_EQ(workConf.DeviceAt(0)->gainR, 0);

    // A double-click acts on the selected row wherever it lands, the title included.
    form.StringGridAll->setCurrentCell(1, 0);
    // The point lands on the header, yet the current row 1 is added.
    QTest::mouseDClick(form.StringGridAll->horizontalHeader()->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
    EXPECT_EQ(UsedNames(), (std::vector<std::string>{"Line In", "Line In 2"}));
    ASSERT_EQ(form.StringGridUsed->rowCount(), 2);
    EXPECT_EQ(Cell(form.StringGridUsed, 1, 0), QStringLiteral("Line In 2"));
    EXPECT_EQ(Cell(form.StringGridUsed, 1, 1), QStringLiteral("OK"));
}

TEST_F(ConfDevicesTest, NothingToAddDeleteOrOpenWhenBothListsAreEmpty)
{
    SetCatalogue({});
    TFormConfDevices form(&catalogue, nullptr);
    form.workConf = &workConf;
    form.show();

    EXPECT_EQ(form.StringGridAll->rowCount(), 0);
    // Titles and one empty row.
    ASSERT_EQ(form.StringGridUsed->rowCount(), 1);
    EXPECT_EQ(form.StringGridUsed->horizontalHeaderItem(0)->text(), QStringLiteral("Используемые устройства"));
    EXPECT_EQ(form.StringGridUsed->horizontalHeaderItem(1)->text(), QStringLiteral("Состояние"));
    EXPECT_EQ(Cell(form.StringGridUsed, 0, 0), QString());

    // The watcher closes any dialog that opens, so an unexpected message cannot block the test;
    // seen must stay 0.
    ModalWatcher watcher(&form, [](QWidget* modal) { modal->close(); });
    QTest::mouseDClick(form.StringGridAll->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
    form.ButtonDel->click();
    DoubleClickRow(form.StringGridUsed, 0);
    // Waiting 30 ms lets the 5 ms timer fire several times, so a window opened by any of the three
    // actions would be counted.
    QTest::qWait(30);

    EXPECT_TRUE(workConf.devices.empty());
    EXPECT_EQ(watcher.seen, 0);
}

TEST_F(ConfDevicesTest, UsedDeviceMissingFromCatalogueShowsError)
{
    SetCatalogue({"Line In", "USB Audio"});
    AddUsed("USB Audio", 11025, 0, 0);
    AddUsed("line in", 11025, 0, 0); // names match case-sensitively
    AddUsed("Unplugged", 11025, 0, 0);
    TFormConfDevices form(&catalogue, nullptr);
    form.workConf = &workConf;
    form.show();

    // A row reads "OK" only when its name matches a catalogue name exactly; the differently cased
    // name and the absent one both show the error text.
    ASSERT_EQ(form.StringGridUsed->rowCount(), 3);
    EXPECT_EQ(Cell(form.StringGridUsed, 0, 1), QStringLiteral("OK"));
    EXPECT_EQ(Cell(form.StringGridUsed, 1, 1), QStringLiteral("Ошибка!"));
    EXPECT_EQ(Cell(form.StringGridUsed, 2, 0), QStringLiteral("Unplugged"));
    EXPECT_EQ(Cell(form.StringGridUsed, 2, 1), QStringLiteral("Ошибка!"));
}

// The catalogue shows what each device is, and a stored ALSA name whose card
// number moved is the device the capture set will open: present, in use
// already, and kept as stored.
TEST_F(ConfDevicesTest, DescriptionsBesideNamesAndStoredNamesMatchedAsCaptureDoes)
{
    // The stored "(hw:1,0)" matches only one catalogue entry once the card number is set aside, so
    // it counts as present. "Twin (hw:5,0)" fits both hw:3 and hw:4, so it matches neither and
    // shows the error.
    SetCatalogue({"USB Audio CODEC: USB Audio (hw:2,0)", "radio1.monitor", "Twin (hw:3,0)", "Twin (hw:4,0)"});
    catalogue.items[1]->description = "Monitor of Radio 1";
    AddUsed("USB Audio CODEC: USB Audio (hw:1,0)", 22050, 0, 0); // card moved
    AddUsed("Twin (hw:5,0)", 11025, 0, 0);                        // two cards fit: which one?
    TFormConfDevices form(&catalogue, nullptr);
    form.workConf = &workConf;
    form.show();

    ASSERT_EQ(form.StringGridAll->columnCount(), 2);
    EXPECT_EQ(form.StringGridAll->horizontalHeaderItem(1)->text(), QStringLiteral("Описание"));
    EXPECT_EQ(Cell(form.StringGridAll, 1, 0), QStringLiteral("radio1.monitor"));
    EXPECT_EQ(Cell(form.StringGridAll, 1, 1), QStringLiteral("Monitor of Radio 1"));
    EXPECT_EQ(Cell(form.StringGridAll, 0, 1), QString());
    // Both columns are in view, side by side.
    const QRect name = form.StringGridAll->visualItemRect(form.StringGridAll->item(1, 0));
    const QRect description = form.StringGridAll->visualItemRect(form.StringGridAll->item(1, 1));
    // The description cell lies fully inside the viewport, so both columns are readable without
    // scrolling sideways.
    EXPECT_TRUE(form.StringGridAll->viewport()->rect().contains(description)) << description.x();
    EXPECT_EQ(description.top(), name.top());
    EXPECT_GT(description.left(), name.right());

    ASSERT_EQ(form.StringGridUsed->rowCount(), 2);
    EXPECT_EQ(Cell(form.StringGridUsed, 0, 0), QStringLiteral("USB Audio CODEC: USB Audio (hw:1,0)"));
    EXPECT_EQ(Cell(form.StringGridUsed, 0, 1), QStringLiteral("OK"));
    // The tooltip names the catalogue entry the stored name was matched to.
    EXPECT_TRUE(form.StringGridUsed->item(0, 0)->toolTip().contains("(hw:2,0)"));
    EXPECT_EQ(Cell(form.StringGridUsed, 1, 1), QStringLiteral("Ошибка!"));

    // The card under its new number is in use already; either twin is not.
    DoubleClickRow(form.StringGridAll, 0);
    DoubleClickRow(form.StringGridAll, 3);
    EXPECT_EQ(UsedNames(), (std::vector<std::string>{"USB Audio CODEC: USB Audio (hw:1,0)", "Twin (hw:5,0)",
                                                     "Twin (hw:4,0)"}));
    // The matched record keeps its own rate and stored name.
    EXPECT_EQ(workConf.DeviceAt(0)->sampleRate, 22050);
}

TEST_F(ConfDevicesTest, DeletingTheFirstOfThreeRenumbersTheSavedSections)
{
    SetCatalogue({"A", "C"});
    AddUsed("A", 11025, 1, 2);
    AddUsed("B", 22050, 3, 4);
    AddUsed("C", 11025, 5, 6);
    TFormConfDevices form(&catalogue, nullptr);
    form.workConf = &workConf;
    form.show();

    form.StringGridUsed->setCurrentCell(0, 0);
    form.ButtonDel->click();

    ASSERT_EQ(UsedNames(), (std::vector<std::string>{"B", "C"}));
    ASSERT_EQ(form.StringGridUsed->rowCount(), 2);
    EXPECT_EQ(Cell(form.StringGridUsed, 0, 0), QStringLiteral("B"));
    // B is not in the catalogue, so its state reads as the error text.
    EXPECT_EQ(Cell(form.StringGridUsed, 0, 1), QStringLiteral("Ошибка!"));
    EXPECT_EQ(Cell(form.StringGridUsed, 1, 0), QStringLiteral("C"));
    EXPECT_EQ(Cell(form.StringGridUsed, 1, 1), QStringLiteral("OK"));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString oldCwd = QDir::currentPath();
    // SaveSettings writes settings.ini into the current folder, as the read below shows. The test
    // therefore switches into a temporary folder and back again.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    workConf.SaveSettings();
    QDir::setCurrent(oldCwd);

    TIniFile ini;
    ASSERT_TRUE(ini.LoadFromFile((dir.path() + "/settings.ini").toStdString()));
    // The keys are numbered from 0 again, so the surviving records now sit under the first two
    // indexes with their own rates and gains.
    EXPECT_EQ(ini.ReadKeys("devices"), (std::vector<std::string>{"name0", "name1"}));
    EXPECT_EQ(ini.ReadString("devices", "name0", ""), "B");
    EXPECT_EQ(ini.ReadString("devices", "name1", ""), "C");
    EXPECT_EQ(ini.ReadInteger("device-0", "sampleRate", -1), 22050);
    EXPECT_EQ(ini.ReadInteger("device-0", "gainL", -1), 3);
    EXPECT_EQ(ini.ReadInteger("device-0", "gainR", -1), 4);
    EXPECT_EQ(ini.ReadInteger("device-1", "sampleRate", -1), 11025);
    EXPECT_EQ(ini.ReadInteger("device-1", "gainL", -1), 5);
    EXPECT_EQ(ini.ReadInteger("device-1", "gainR", -1), 6);
}

TEST_F(ConfDevicesTest, DeletingTheLastRowMovesTheSelectionUp)
{
    SetCatalogue({});
    AddUsed("A", 11025, 0, 0);
    AddUsed("B", 11025, 0, 0);
    TFormConfDevices form(&catalogue, nullptr);
    form.workConf = &workConf;
    form.show();

    // Row 1 is the last row; once it is deleted the selection moves up to row 0, so the second
    // click deletes A.
    form.StringGridUsed->setCurrentCell(1, 0);
    form.ButtonDel->click();
    EXPECT_EQ(UsedNames(), (std::vector<std::string>{"A"}));
    form.ButtonDel->click();
    EXPECT_TRUE(workConf.devices.empty());
    // An empty list still shows one blank row.
    EXPECT_EQ(form.StringGridUsed->rowCount(), 1);
    EXPECT_EQ(Cell(form.StringGridUsed, 0, 0), QString());
}

TEST_F(ConfDevicesTest, DoubleClickOnAUsedDeviceEditsThatRecord)
{
    SetCatalogue({"A", "B"});
    AddUsed("A", 11025, 0, 0);
    AddUsed("B", 11025, 0, 0);
    TFormConfDevices form(&catalogue, nullptr);
    form.workConf = &workConf;
    form.show();

    TConfDevice* edited = nullptr;
    QWidget* owner = nullptr;
    // ASSERT_NE inside the lambda only returns from the lambda; the checks after DoubleClickRow
    // catch a wrong dialog.
    ModalWatcher watcher(&form, [&](QWidget* modal) {
        auto* params = qobject_cast<TFormDeviceParams*>(modal);
        ASSERT_NE(params, nullptr);
        edited = params->confDevice;
        owner = params->parentWidget();
        params->trackBarGainR->setValue(12);
        params->ButtonOk->click();
    });
    DoubleClickRow(form.StringGridUsed, 1);

    EXPECT_EQ(watcher.seen, 1);
    // The dialog edits the record of the clicked row in place, is owned by the form, and only that
    // record changes.
    EXPECT_EQ(edited, workConf.DeviceAt(1));
    EXPECT_EQ(owner, &form);
    EXPECT_EQ(workConf.DeviceAt(1)->gainR, 12);
    EXPECT_EQ(workConf.DeviceAt(0)->gainR, 0);
}

TEST_F(ConfDevicesTest, OkAcceptsAndEscapeCancels)
{
    SetCatalogue({"A"});
    {
        TFormConfDevices form(&catalogue, nullptr);
        form.workConf = &workConf;
        form.show();
        // OK accepts and hides the dialog; Escape below rejects it.
        form.ButtonOk->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_FALSE(form.isVisible());
    }
    {
        TFormConfDevices form(&catalogue, nullptr);
        form.workConf = &workConf;
        form.show();
        QTest::keyClick(&form, Qt::Key_Escape);
        EXPECT_EQ(form.result(), QDialog::Rejected);
        EXPECT_FALSE(form.isVisible());
    }
}

TEST_F(ConfDevicesTest, TabStopsAtEachListAndButtonOnce)
{
    SetCatalogue({"A", "B", "C"});
    AddUsed("A", 11025, 0, 0);
    AddUsed("Gone", 11025, 0, 0);
    TFormConfDevices form(&catalogue, nullptr);
    form.workConf = &workConf;
    form.show();
    form.activateWindow();
    // The window must be active before key clicks can move focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    // Many rows in each grid, and still one stop each.
    const QStringList expected = {"StringGridAll", "ButtonAdd",    "StringGridUsed", "ButtonDel",
                                  "ButtonOk",      "ButtonCancel", "StringGridAll"};
    QStringList seen{FocusedControl(form)};
    for (qsizetype i = 1; i < expected.size(); ++i) {
        // Tab goes to whichever widget has focus. After Cancel the focus wraps back to
        // StringGridAll, and each grid counts as one stop however many rows it has.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen << FocusedControl(form);
    }
    EXPECT_EQ(seen.join(u' ').toStdString(), expected.join(u' ').toStdString());
    // Arrow keys walk the rows of the grid that has the focus.
    QTest::keyClick(form.StringGridAll, Qt::Key_Down);
    EXPECT_EQ(form.StringGridAll->currentRow(), 1);
    EXPECT_EQ(FocusedControl(form), QStringLiteral("StringGridAll"));
}

TEST_F(ConfDevicesTest, ArrowButtonAddsTheSelectedDeviceByMouseAndKeys)
{
    SetCatalogue({"A", "B", "C"});
    TFormConfDevices form(&catalogue, nullptr);
    form.workConf = &workConf;
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_EQ(form.ButtonAdd->toolTip(), QStringLiteral("Добавить выбранное устройство"));

    form.StringGridAll->selectRow(1);
    // The arrow adds the selected catalogue row, not the first one.
    QTest::mouseClick(form.ButtonAdd, Qt::LeftButton);
    EXPECT_EQ(UsedNames(), (std::vector<std::string>{"B"}));
    EXPECT_EQ(Cell(form.StringGridUsed, 0, 0), QStringLiteral("B"));
    // Again: in use already, nothing changes.
    QTest::mouseClick(form.ButtonAdd, Qt::LeftButton);
    EXPECT_EQ(UsedNames(), (std::vector<std::string>{"B"}));

    // Enter on the arrow adds and leaves the dialog open; so does Space.
    form.ButtonAdd->setFocus();
    form.StringGridAll->selectRow(2);
    // Return and Space on the focused arrow add the selected device. The result stays Rejected
    // because nothing has accepted the dialog yet.
    QTest::keyClick(form.ButtonAdd, Qt::Key_Return);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Rejected); // not closed by OK
    EXPECT_EQ(UsedNames(), (std::vector<std::string>{"B", "C"}));
    form.StringGridAll->selectRow(0);
    QTest::keyClick(form.ButtonAdd, Qt::Key_Space);
    EXPECT_EQ(UsedNames(), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_TRUE(form.isVisible());

    // Enter elsewhere is still OK.
    form.ButtonDel->setFocus();
    // Return pressed on the delete button accepts the dialog, as OK does.
    QTest::keyClick(form.ButtonDel, Qt::Key_Return);
    EXPECT_EQ(form.result(), QDialog::Accepted);
}

TEST_F(ConfDevicesTest, ArrowButtonDoesNothingWithoutASelection)
{
    // The fixture is reused on each pass: SetCatalogue rebuilds the catalogue and the used list is
    // cleared before a new form is built.
    for (const bool emptyCatalogue : {false, true}) {
        SCOPED_TRACE(emptyCatalogue ? "empty catalogue" : "selection cleared");
        SetCatalogue(emptyCatalogue ? std::vector<std::string>{} : std::vector<std::string>{"A", "B"});
        workConf.devices.clear();
        TFormConfDevices form(&catalogue, nullptr);
        form.workConf = &workConf;
        form.show();
        form.StringGridAll->clearSelection();
        // With no selected row, the arrow adds nothing and the used grid keeps its one blank row.
        form.ButtonAdd->click();
        EXPECT_TRUE(workConf.devices.empty());
        ASSERT_EQ(form.StringGridUsed->rowCount(), 1);
        EXPECT_EQ(Cell(form.StringGridUsed, 0, 0), QString());
    }
}

} // namespace
