#include "dialogs/FormConfDevices.h"

#include "dialogs/DialogForm.h"

#include "capture/RecDevInfoList.h"
#include "config/Conf.h"
#include "dialogs/FormDeviceParams.h"
#include "ui/ErrorBox.h"

#include <QEvent>
#include <QKeyEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>

#include <algorithm>
#include <memory>

namespace {

constexpr int kRowHeight = 16;
constexpr int kDescriptionWidth = 200;

QTableWidget* MakeGrid(QWidget* parent, const QRect& bounds, std::initializer_list<int> columnWidths)
{
    auto* grid = new QTableWidget(parent);
    grid->setGeometry(bounds);
    grid->setColumnCount(static_cast<int>(columnWidths.size()));
    int column = 0;
    for (int width : columnWidths)
        grid->setColumnWidth(column++, width);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setMinimumSectionSize(kRowHeight);
    grid->verticalHeader()->setDefaultSectionSize(kRowHeight);
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->horizontalHeader()->setFixedHeight(kRowHeight + 2);
    grid->horizontalHeader()->setSectionsClickable(false);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setShowGrid(true);
    grid->setWordWrap(false);
    return grid;
}

void SetCell(QTableWidget* grid, int row, int column, const QString& text)
{
    auto* item = grid->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        grid->setItem(row, column, item);
    }
    item->setText(text);
}

QString CellText(const QTableWidget* grid, int row, int column)
{
    const auto* item = grid->item(row, column);
    return item ? item->text() : QString();
}

// The entry of `catalogue` that a stored device name opens; -1 when none.
int32_t CataloguePosition(const TRecDevInfoList* catalogue, const std::string& stored)
{
    return catalogue ? catalogue->FindByStoredName(stored) : -1;
}

} // namespace

TFormConfDevices::TFormConfDevices(const TRecDevInfoList* catalogue, QWidget* owner)
    : TDialogForm(owner), catalogue_(catalogue)
{
    setWindowTitle(QStringLiteral("Настройка - Устройства ввода"));
    setWindowFlags(kSettingsDialogFlags);
    // The left grid has a column for the devices' descriptions (a sound
    // server's source names say little to people); everything right of it
    // moves over by that column's width.
    constexpr int kWider = kDescriptionWidth;
    setFixedSize(636 + kWider, 265);

    GroupBoxDevices = new QGroupBox(this);
    GroupBoxDevices->setGeometry(4, 0, 629 + kWider, 233);

    StringGridAll = MakeGrid(GroupBoxDevices, QRect(8, 12, 257 + kWider, 189), {234, kDescriptionWidth});

    // The arrow between the grids is a button: it adds the device selected
    // on the left, as a double-click there does.
    ButtonAdd = new QToolButton(GroupBoxDevices);
    ButtonAdd->setObjectName(QStringLiteral("ButtonAdd"));
    ButtonAdd->setArrowType(Qt::RightArrow);
    ButtonAdd->setToolTip(QStringLiteral("Добавить выбранное устройство"));
    ButtonAdd->setAccessibleName(ButtonAdd->toolTip());
    ButtonAdd->setFocusPolicy(Qt::StrongFocus);
    ButtonAdd->setGeometry(266 + kWider, 96, 21, 21);

    StringGridUsed = MakeGrid(GroupBoxDevices, QRect(288 + kWider, 12, 333, 189), {234, 76});

    ButtonDel = new QPushButton(QStringLiteral("Удалить"), GroupBoxDevices);
    ButtonDel->setGeometry(416 + kWider, 204, 75, 21);

    ButtonOk = new QPushButton(QStringLiteral("OK"), this);
    ButtonOk->setGeometry(164 + kWider / 2, 240, 75, 21);

    ButtonCancel = new QPushButton(QStringLiteral("Отмена"), this);
    ButtonCancel->setGeometry(348 + kWider / 2, 240, 75, 21);

    // Tab goes from control to control as they stand, left to right: a grid
    // is one stop, its rows are walked with the arrow keys.
    for (QTableWidget* grid : {StringGridAll, StringGridUsed})
        grid->setTabKeyNavigation(false);
    // Named as the program's tests find them.
    StringGridAll->setObjectName(QStringLiteral("StringGridAll"));
    StringGridUsed->setObjectName(QStringLiteral("StringGridUsed"));
    ButtonDel->setObjectName(QStringLiteral("ButtonDel"));
    ButtonOk->setObjectName(QStringLiteral("ButtonOk"));
    ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
    setTabOrder(StringGridAll, ButtonAdd);
    setTabOrder(ButtonAdd, StringGridUsed);
    setTabOrder(StringGridUsed, ButtonDel);
    setTabOrder(ButtonDel, ButtonOk);
    setTabOrder(ButtonOk, ButtonCancel);

    // A double-click acts on the grid's selected row wherever it lands,
    // title row and empty area included.
    for (QTableWidget* grid : {StringGridAll, StringGridUsed}) {
        grid->viewport()->installEventFilter(this);
        grid->horizontalHeader()->viewport()->installEventFilter(this);
    }

    ConnectGuarded(ButtonDel, &QPushButton::clicked, this, &TFormConfDevices::ButtonDelClick);
    ConnectGuarded(ButtonOk, &QPushButton::clicked, this, &TFormConfDevices::ButtonOkClick);
    ConnectGuarded(ButtonAdd, &QToolButton::clicked, this, &TFormConfDevices::ButtonAddClick);
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
    firstFocus = StringGridAll;

    FormCreate();
}

void TFormConfDevices::FormCreate()
{
    StringGridAll->setHorizontalHeaderLabels({QStringLiteral("Доступные устройства"), QStringLiteral("Описание")});
    StringGridUsed->setHorizontalHeaderLabels({QStringLiteral("Используемые устройства"), QStringLiteral("Состояние")});
    StringGridUsed->setRowCount(1);

    const int count = catalogue_ ? catalogue_->Count() : 0;
    StringGridAll->setRowCount(count);
    for (int i = 0; i < count; ++i) {
        const TRecDevInfo& info = *catalogue_->ItemAt(i);
        SetCell(StringGridAll, i, 0, QString::fromStdString(info.name));
        SetCell(StringGridAll, i, 1, QString::fromStdString(info.description));
        // Long names and descriptions are cut at the column's edge.
        const QString whole = QString::fromStdString(
            info.description.empty() ? info.name : info.name + "\n" + info.description);
        StringGridAll->item(i, 0)->setToolTip(whole);
        StringGridAll->item(i, 1)->setToolTip(whole);
    }
    if (count > 0)
        StringGridAll->setCurrentCell(0, 0);
}

bool TFormConfDevices::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonDblClick) {
        if (watched == StringGridAll->viewport() || watched == StringGridAll->horizontalHeader()->viewport())
            Guarded([this] { StringGridAllDblClick(); });
        else if (watched == StringGridUsed->viewport() || watched == StringGridUsed->horizontalHeader()->viewport())
            Guarded([this] { StringGridUsedDblClick(); });
    }
    return QDialog::eventFilter(watched, event);
}

void TFormConfDevices::keyPressEvent(QKeyEvent* event)
{
    // Enter is OK everywhere else; on the arrow it adds, as Space does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && ButtonAdd->hasFocus()) {
        event->accept();
        ButtonAdd->click();
        return;
    }
    TDialogForm::keyPressEvent(event);
}

void TFormConfDevices::ButtonAddClick()
{
    if (!StringGridAll->selectionModel()->hasSelection())
        return;
    StringGridAllDblClick();
}

void TFormConfDevices::FormShow()
{
    RefreshUsedGrid();
}

void TFormConfDevices::RefreshUsedGrid()
{
    const int n = workConf ? static_cast<int>(workConf->devices.size()) : 0;
    const int keepRow = StringGridUsed->currentRow();
    StringGridUsed->setRowCount(n > 0 ? n : 1);
    SetCell(StringGridUsed, 0, 0, QString());
    SetCell(StringGridUsed, 0, 1, QString());
    StringGridUsed->item(0, 0)->setToolTip(QString());
    for (int i = 0; i < n; ++i) {
        const std::string& name = workConf->DeviceAt(i)->name;
        // Matched as the capture set will open it: a stored ALSA name whose
        // card number moved still names its card. The name stays as stored.
        const int32_t listed = CataloguePosition(catalogue_, name);
        SetCell(StringGridUsed, i, 0, QString::fromStdString(name));
        SetCell(StringGridUsed, i, 1, listed >= 0 ? QStringLiteral("OK") : QStringLiteral("Ошибка!"));
        QString hint;
        if (listed >= 0) {
            const TRecDevInfo& info = *catalogue_->ItemAt(listed);
            hint = QString::fromStdString(info.description);
            if (info.name != name)
                hint += (hint.isEmpty() ? "" : "\n") + QStringLiteral("В системе: ") + QString::fromStdString(info.name);
        }
        StringGridUsed->item(i, 0)->setToolTip(hint);
    }
    // Like a string grid, the selection stays on its row and falls back to
    // the last row when that row has gone.
    const int rows = StringGridUsed->rowCount();
    StringGridUsed->setCurrentCell(keepRow < 0 ? 0 : std::min(keepRow, rows - 1), 0);
}

void TFormConfDevices::StringGridAllDblClick()
{
    if (!workConf)
        return;
    const int row = StringGridAll->currentRow();
    if (row < 0 || row >= StringGridAll->rowCount())
        return;
    const QString text = CellText(StringGridAll, row, 0);
    for (int i = 0; i < StringGridUsed->rowCount(); ++i) {
        if (CellText(StringGridUsed, i, 0) == text)
            return; // in use already
    }
    // In use under a stored name that finds this entry all the same.
    for (int i = 0; i < static_cast<int>(workConf->devices.size()); ++i)
        if (CataloguePosition(catalogue_, workConf->DeviceAt(i)->name) == row)
            return;
    auto device = std::make_unique<TConfDevice>();
    device->name = text.toStdString();
    workConf->devices.push_back(std::move(device));
    RefreshUsedGrid();
}

int TFormConfDevices::SelectedDevice() const
{
    if (!workConf)
        return -1;
    const int position = StringGridUsed->currentRow();
    return position < static_cast<int>(workConf->devices.size()) ? position : -1;
}

void TFormConfDevices::StringGridUsedDblClick()
{
    const int position = SelectedDevice();
    if (position < 0)
        return;
    TFormDeviceParams params(this);
    params.confDevice = workConf->DeviceAt(position);
    params.exec();
}

void TFormConfDevices::ButtonDelClick()
{
    const int position = SelectedDevice();
    if (position < 0)
        return;
    workConf->devices.erase(workConf->devices.begin() + position);
    RefreshUsedGrid();
}

void TFormConfDevices::ButtonOkClick()
{
    accept();
}
